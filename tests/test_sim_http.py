"""The loopback HTTP(S) broker itself, checked with the standard library's
http.client and ssl, so that a later failure against it is the client's."""

import gzip
import http.client
import json
import ssl
import threading
import time

import pytest

from sim.certs import TestCA
from sim.http import HttpBroker, Reply


def conn(broker, **kw):
    return http.client.HTTPConnection("127.0.0.1", broker.port, timeout=5, **kw)


def exchange(c, method, target, body=None, headers=()):
    c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    for k, v in [("Host", "sim")] + list(headers):
        c.putheader(k, v)
    if body is not None:
        c.putheader("Content-Length", str(len(body)))
    c.endheaders(body)
    r = c.getresponse()
    return r.status, dict(r.getheaders()), r.read()


def test_records_requests_as_sent(web):
    c = conn(web)
    status, _, body = exchange(c, "POST", "//a/b?x=%7C&y=1", b'{"k": 1}',
                               [("Z-Last", "1"), ("Content-Type", "application/json"), ("X-API-KEY", "")])
    assert (status, body) == (404, b"no route for POST //a/b")
    req = web.last
    assert (req.method, req.path, req.route, req.query) == ("POST", "//a/b?x=%7C&y=1", "//a/b", "x=%7C&y=1")
    assert req.headers == [("Host", "sim"), ("Z-Last", "1"), ("Content-Type", "application/json"),
                           ("X-API-KEY", ""), ("Content-Length", "8")]
    assert req.header("x-api-key") == "" and req.header("missing") is None
    assert req.body == b'{"k": 1}' and req.json() == {"k": 1}


def test_routes_by_path_and_method_latest_first(web):
    web.route("/r", Reply(200, "any"))
    web.route("/r", Reply(201, "head"), method="HEAD")
    web.route("/r", lambda req: Reply(202, req.query.encode()), method="GET")
    c = conn(web)
    assert exchange(c, "POST", "/r", b"")[::2] == (200, b"any")
    assert exchange(c, "GET", "/r?q=1")[::2] == (202, b"q=1")
    status, headers, body = exchange(c, "HEAD", "/r")
    assert (status, body, headers["Content-Length"]) == (201, b"", "4")
    web.route("/r", Reply(203, "newer"))
    assert exchange(c, "GET", "/r")[::2] == (203, b"newer")


def test_reply_knobs(web):
    payload = json.dumps({"名": list(range(100))}, ensure_ascii=False).encode()
    web.route("/gz", Reply(200, payload, gzip=True, content_type="application/json"))
    web.route("/json", Reply.json({"名": 1.50}, status=500))
    web.route("/drop", Reply(200, "x", drop=True))
    web.route("/cut", Reply(200, b"0123456789", cut=4))
    status, headers, body = exchange(conn(web), "GET", "/gz")
    assert headers["Content-Encoding"] == "gzip" and gzip.decompress(body) == payload
    status, headers, body = exchange(conn(web), "GET", "/json")
    assert (status, body.decode()) == (500, '{"名": 1.5}')
    assert headers["Content-Type"] == "application/json; charset=utf-8"
    with pytest.raises(http.client.RemoteDisconnected):
        exchange(conn(web), "GET", "/drop")
    with pytest.raises(http.client.IncompleteRead) as cut:
        exchange(conn(web), "GET", "/cut")
    assert cut.value.partial == b"0123"


def test_keep_alive_connections_are_numbered(web):
    web.route("/r", Reply(200, "x"))
    a, b = conn(web), conn(web)
    exchange(a, "GET", "/r")
    exchange(a, "GET", "/r")
    exchange(b, "GET", "/r")
    assert [r.conn for r in web.requests] == [1, 1, 2]
    assert web.connections == 2


def test_delay_and_close_cuts_it_short():
    broker = HttpBroker()
    broker.route("/slow", Reply(200, "late", delay=0.3))
    t0 = time.monotonic()
    assert exchange(conn(broker), "GET", "/slow")[::2] == (200, b"late")
    assert time.monotonic() - t0 >= 0.3
    broker.route("/slow", Reply(200, "never", delay=60))
    failed = []

    def waiting():
        try:
            exchange(conn(broker), "GET", "/slow")
        except (OSError, http.client.HTTPException) as exc:
            failed.append(exc)

    t = threading.Thread(target=waiting)
    t.start()
    broker.wait_requests(2)
    t0 = time.monotonic()
    broker.close()
    t.join(5)
    assert not t.is_alive() and failed
    assert time.monotonic() - t0 < 3
    assert broker.errors == []


def test_https_with_the_test_ca(tmp_path):
    ca = TestCA()
    files = ca.server_files(str(tmp_path))
    with HttpBroker(tls=(files.cert_file, files.key_file)) as broker:
        assert broker.url.startswith("https://127.0.0.1:")
        broker.route("/r", Reply(200, "secure"))
        good = ssl.create_default_context(cafile=files.ca_file)
        for host in ("127.0.0.1", "localhost"):
            c = http.client.HTTPSConnection(host, broker.port, context=good, timeout=5)
            assert exchange(c, "GET", "/r")[::2] == (200, b"secure")
        other = ssl.create_default_context(cafile=TestCA().write_ca(str(tmp_path), "other.pem"))
        c = http.client.HTTPSConnection("127.0.0.1", broker.port, context=other, timeout=5)
        with pytest.raises(ssl.SSLCertVerificationError):
            exchange(c, "GET", "/r")
        broker.wait_tls_failures(1)
        assert len(broker.requests) == 2
