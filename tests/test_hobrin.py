"""Hobrin, the HTTP(S) client: what reaches the wire, every outcome as a
HttpResponse, TLS, and blocking behaviour.

Every exchange runs against the loopback HTTP(S) broker (tests/sim/http.py).
Expected bytes and texts come from the interpreter's own json, urllib.parse
and exception messages, not from the client."""

import dataclasses
import datetime
import gzip
import json
import os
import signal
import socket
import threading
import time
import urllib.parse

import pytest

from korvane.core import hobrin
from korvane.core.hobrin import Hobrin, HttpResponse, SystemCodeMapping, map_return_code_to_contents
from conftest import run_fresh, run_threads
from sim.certs import TestCA
from sim.http import HttpBroker, Reply

SHORT = 0.3        # client time-out in the time-out tests
SLOW = 3.0         # server delay well past it


@pytest.fixture(autouse=True)
def no_proxy(no_proxy):
    """Every test here talks to the loopback web server."""
    return no_proxy


def client(web, path="", **kw):
    return Hobrin(web.url, path, **kw)


def error_text(fn):
    """The message of the error that `fn` raises, as the interpreter words it."""
    try:
        fn()
    except Exception as exc:       # noqa: BLE001 - any error is the point
        return str(exc)
    raise AssertionError("no error raised")


def generic(resp):
    """Assert the generic-failure shape; return the message."""
    assert resp.ok is False
    assert resp.statuscode == ""
    assert resp.data is None
    return resp.errormessage


def envelope(code=None, body=..., **root_extra):
    head = {} if code is None else {"RETURNCODE": code}
    root = {"HEAD": head, **root_extra}
    if body is not ...:
        root["BODY"] = body
    return {"ROOT": root}


def wire_envelope(function, systemcode, request, time_text):
    return {"ROOT": {"HEAD": {"TIME": time_text, "FUNCTION": function, "SYSTEMCODE": systemcode,
                              "RETURECODE": ""}, "BODY": request}}


def form_json(req):
    """The JSON text inside a recorded query body (data=<form-encoded JSON>)."""
    assert req.body.startswith(b"data=")
    return urllib.parse.unquote_plus(req.body[5:].decode("ascii"))


# ---------------------------------------------------------------------------
# Module contents: the return-code table, the reply record, the constructor.

CODES = [
    ("0", "成功"), ("1", "查無資料"), ("2", "輸入格式錯誤"), ("3", "日期超過區間範圍"),
    ("700", "訊息平台錯誤"), ("701", "智慧單錯誤"), ("881", "AS400 連線失敗"), ("991", "驗章失敗"),
    ("992", "後臺連線失敗"), ("993", "DB連線錯誤"), ("998", "系統錯誤"), ("999", "WEB系統錯誤"),
]


def test_system_code_mapping_is_the_ordered_table():
    assert type(SystemCodeMapping) is list
    assert SystemCodeMapping == [{"SYSTEMCODE": c, "CONTENTS": t} for c, t in CODES]
    assert all(list(e) == ["SYSTEMCODE", "CONTENTS"] for e in SystemCodeMapping)


@pytest.mark.parametrize("code, expected", CODES + [
    ("404", "錯誤代碼404"),
    ("", "錯誤代碼"),
    ("00", "錯誤代碼00"),
    (" 1", "錯誤代碼 1"),
    # A number never equals a text; it is written as the interpreter prints it.
    (0, "錯誤代碼0"),
    (1, "錯誤代碼1"),
    (None, "錯誤代碼None"),
])
def test_map_return_code_to_contents(code, expected):
    assert map_return_code_to_contents(code) == expected
    assert map_return_code_to_contents(return_code=code) == expected


def test_http_response_is_a_plain_data_class():
    assert dataclasses.is_dataclass(HttpResponse)
    assert [f.name for f in dataclasses.fields(HttpResponse)] == ["ok", "statuscode", "errormessage", "data"]
    assert HttpResponse.__module__ == "korvane.core.hobrin"
    r = HttpResponse(False, "", "Timeout", None)
    assert repr(r) == "HttpResponse(ok=False, statuscode='', errormessage='Timeout', data=None)"
    assert r == HttpResponse(False, "", "Timeout", None)
    assert r != HttpResponse(False, 0, "Timeout", None)
    assert HttpResponse.__hash__ is None
    r.ok = True
    assert r.ok is True
    with pytest.raises(TypeError):
        HttpResponse(True, 200, "")       # no defaults


def test_constructor_stores_four_plain_attributes():
    c = Hobrin("http://h:1/pre", "/p")
    assert vars(c) == {"url": "http://h:1/pre", "path": "/p", "systemcode": "API", "timeout": 30}
    assert list(vars(c)) == ["url", "path", "systemcode", "timeout"]
    c = Hobrin(path=None, url=5, timeout=1.5, systemcode="X")   # no validation, no I/O
    assert (c.url, c.path, c.systemcode, c.timeout) == (5, None, "X", 1.5)
    c.timeout = 2
    c.path = "/q"
    assert (c.timeout, c.path) == (2, "/q")


def test_change_url_replaces_only_the_url():
    c = Hobrin("http://a", "/p", "S", 7)
    assert c.change_url("http://b") is None
    assert vars(c) == {"url": "http://b", "path": "/p", "systemcode": "S", "timeout": 7}
    c.change_url(url="http://c")
    assert c.url == "http://c"


class _Reference:
    """The signatures as a script reads them; the argument errors must match."""

    class Hobrin:
        def __init__(self, url, path, systemcode="API", timeout=30): ...
        def query(self, fucntion, request): ...
        def post(self, route, data): ...
        def get(self, route, params=None, token=""): ...
        def connect_test(self): ...
        def change_url(self, url): ...

    @staticmethod
    def map_return_code_to_contents(return_code): ...


_Reference.Hobrin.__qualname__ = "Hobrin"
for _name in ("__init__", "query", "post", "get", "connect_test", "change_url"):
    getattr(_Reference.Hobrin, _name).__qualname__ = f"Hobrin.{_name}"
_Reference.map_return_code_to_contents.__qualname__ = "map_return_code_to_contents"

BAD_CALLS = [
    ("ctor none", lambda H, m: H()),
    ("ctor one", lambda H, m: H("u")),
    ("ctor five", lambda H, m: H("u", "p", "s", 1, 2)),
    ("ctor keyword", lambda H, m: H("u", "p", system="s")),
    ("ctor twice", lambda H, m: H("u", "p", url="v")),
    ("query one", lambda H, m: H("u", "p").query("107")),
    ("query misspelt", lambda H, m: H("u", "p").query(function="107", request={})),
    ("query three", lambda H, m: H("u", "p").query(1, 2, 3)),
    ("post none", lambda H, m: H("u", "p").post()),
    ("get none", lambda H, m: H("u", "p").get()),
    ("get four", lambda H, m: H("u", "p").get("r", None, "t", 4)),
    ("get keyword", lambda H, m: H("u", "p").get("r", headers={})),
    ("connect_test one", lambda H, m: H("u", "p").connect_test(1)),
    ("change_url none", lambda H, m: H("u", "p").change_url()),
    ("map none", lambda H, m: m()),
    ("map two", lambda H, m: m("0", "1")),
    ("map keyword", lambda H, m: m(code="0")),
]


@pytest.mark.parametrize("name, call", BAD_CALLS, ids=[b[0] for b in BAD_CALLS])
def test_argument_errors_read_like_the_interpreters(name, call):
    with pytest.raises(TypeError) as ours:
        call(Hobrin, map_return_code_to_contents)
    with pytest.raises(TypeError) as ref:
        call(_Reference.Hobrin, _Reference.map_return_code_to_contents)
    assert str(ours.value) == str(ref.value)


# ---------------------------------------------------------------------------
# What reaches the wire.

REQUESTS = {
    "plain": {"TAG0": "A123", "TAG1": "2024/01/02"},
    "key order kept": {"z": 1, "a": 2, "m": {"y": 0, "b": [3, 2, 1]}},
    "non-ASCII": {"名稱": "台指期", "emoji": "😀", "mixed": "a名b"},
    "escapes": {"q": 'a"b\\c/d\n\t\x00\x1f\x7f'},
    "numbers": {"i": 10 ** 20, "f": 0.1, "e": 1e-7, "big": 1e16, "neg": -0.0, "nan": float("nan"),
                "t": True, "n": None},
    "every ASCII byte": {"all": "".join(map(chr, range(1, 128)))},
    "empty text": "",
    "list": ["107", 1, [], {}],
}


@pytest.mark.parametrize("request_value", REQUESTS.values(), ids=REQUESTS.keys())
def test_query_body_is_the_form_encoded_envelope(web, request_value):
    web.route("/WS_GetJson", Reply.json(envelope("0", {"DATA": []})))
    c = client(web, "/WS_GetJson", systemcode="SYS")
    before = datetime.datetime.now().strftime("%H%M%S%f")[:9]
    assert c.query("107", request_value) == HttpResponse(True, 200, "", [])
    after = datetime.datetime.now().strftime("%H%M%S%f")[:9]
    req = web.last
    assert (req.method, req.path) == ("POST", "/WS_GetJson")
    stamp = json.loads(form_json(req))["ROOT"]["HEAD"]["TIME"]
    assert len(stamp) == 9 and stamp.isdigit()
    assert before <= stamp <= after or after < before    # (midnight in between)
    text = json.dumps(wire_envelope("107", "SYS", request_value, stamp))
    assert req.body == ("data=" + urllib.parse.quote_plus(text)).encode("ascii")
    assert req.body == urllib.parse.urlencode({"data": text}).encode("ascii")
    assert req.body.isascii()


def test_query_passes_function_and_request_by_keyword_unchanged(web):
    web.route("/q", Reply.json(envelope("0", {"DATA": None})))
    c = client(web, "/q")
    assert c.query(request={"b": 1, "a": 2}, fucntion=107) == HttpResponse(True, 200, "", None)
    sent = json.loads(form_json(web.last))
    assert sent["ROOT"]["HEAD"]["FUNCTION"] == 107
    assert list(sent["ROOT"]) == ["HEAD", "BODY"]
    assert list(sent["ROOT"]["HEAD"]) == ["TIME", "FUNCTION", "SYSTEMCODE", "RETURECODE"]
    assert sent["ROOT"]["HEAD"]["SYSTEMCODE"] == "API"


POST_BODIES = {
    "empty text": "",
    "mapping": {"userid": "A123", "password": "cGFzcw=="},
    "non-ASCII": {"名": "值", "😀": ["ü"]},
    "numbers": [1, 2.5, 1e100, 10 ** 30, -1, None, False],
    "nested order": {"z": {"y": 1, "x": 2}, "a": []},
    "zero": 0,
}


@pytest.mark.parametrize("data", POST_BODIES.values(), ids=POST_BODIES.keys())
def test_post_body_is_the_interpreters_json_text(web, data):
    web.route("/api/login", Reply(200, "{}"))
    resp = client(web, "/api").post("/login", data)
    assert resp.ok
    assert web.last.method == "POST"
    assert web.last.body == json.dumps(data).encode("ascii")


def test_empty_text_post_sends_two_quotes(web):
    client(web).post("/r", "")
    assert web.last.body == b'""'


def own_headers(req):
    ours = ("content-type", "accept-encoding", "x-api-key")
    return [(k, v) for k, v in req.headers if k.lower() in ours]


def test_headers_in_order(web):
    c = client(web)
    c.query("1", {})
    assert own_headers(web.last) == [("Content-Type", "application/x-www-form-urlencoded"),
                                     ("Accept-Encoding", "gzip")]
    c.post("/r", {})
    assert own_headers(web.last) == [("Content-Type", "application/json"), ("Accept-Encoding", "gzip")]
    c.get("/r", None, "tok-1")
    assert own_headers(web.last) == [("Content-Type", "application/json"), ("Accept-Encoding", "gzip"),
                                     ("X-API-KEY", "tok-1")]
    assert web.last.body == b""
    c.connect_test()
    assert web.last.method == "HEAD"
    assert [k for k, _ in own_headers(web.last)] == []
    for req in web.requests:
        assert req.header("Expect") is None


def test_get_default_token_is_an_empty_header(web):
    client(web).get("/bar")
    assert ("X-API-KEY", "") in web.last.headers
    client(web).get(route="/bar", token="")
    assert ("X-API-KEY", "") in web.last.headers


@pytest.mark.parametrize("token", [" ", "   ", "\t", " \t "])
def test_get_blank_token_still_sends_the_header(web, token):
    # A field value has no surrounding blanks: the server sees it empty.
    client(web).get("/bar", None, token)
    assert [(k, v) for k, v in web.last.headers if k.lower() == "x-api-key"] == [("X-API-KEY", "")]


def test_urls_are_concatenated_as_written(web):
    c = Hobrin(web.url + "/", "/Bar")
    c.get("?a=1")
    assert web.last.path == "//Bar?a=1"
    c = Hobrin(web.url + "/pre", "")
    c.post("x/../y/./z", {})
    assert web.last.path == "/prex/../y/./z"


def test_route_characters_a_url_cannot_carry_are_percent_encoded(web):
    c = client(web, "/Bar_fmarket")
    c.get("?symbol=CME|ES|202412&name=台 指&pct=50%&esc=%7C&q=a\"b<c>{d}^`\\")
    assert web.last.path == ("/Bar_fmarket?symbol=CME%7CES%7C202412&name=%E5%8F%B0%20%E6%8C%87"
                             "&pct=50%25&esc=%7C&q=a%22b%3Cc%3E%7Bd%7D%5E%60%5C")
    assert urllib.parse.unquote(web.last.query) == ("symbol=CME|ES|202412&name=台 指&pct=50%&esc=|"
                                                    "&q=a\"b<c>{d}^`\\")


def test_get_params_are_form_encoded_onto_the_url(web):
    c = client(web, "/Bar")
    params = {"a": "x y", "b": "名", "c": ["1", "2"]}
    c.get("", params)
    assert web.last.path == "/Bar?" + urllib.parse.urlencode(params, doseq=True)
    c.get("?k=v", params)
    assert web.last.path == "/Bar?k=v&" + urllib.parse.urlencode(params, doseq=True)
    c.get("", {})
    assert web.last.path == "/Bar"


# ---------------------------------------------------------------------------
# query: the outcome table.

ROWS = [f'{{"z": {i}, "a": {i}.50, "big": 123456789012345678901234567890, "f": 1e-3, "t": "名"}}'
        for i in range(3)]
SUCCESS_TEXT = '{"ROOT": {"HEAD": {"RETURNCODE": "0"}, "BODY": {"DATA": [' + ", ".join(ROWS) + "]}}}"

QUERY_CASES = {
    "success": (Reply(200, SUCCESS_TEXT), (True, 200, "", json.loads(SUCCESS_TEXT)["ROOT"]["BODY"]["DATA"])),
    "success gzip": (Reply(200, SUCCESS_TEXT, gzip=True), (True, 200, "", json.loads(SUCCESS_TEXT)["ROOT"]["BODY"]["DATA"])),
    "success, DATA null": (Reply.json(envelope("0", {"DATA": None})), (True, 200, "", None)),
    "code 1 without BODY": (Reply.json(envelope("1")), (False, 200, "查無資料", None)),
    "code 404 without BODY": (Reply.json(envelope("404")), (False, 200, "錯誤代碼404", None)),
    "code 999 without BODY": (Reply.json(envelope("999")), (False, 200, "WEB系統錯誤", None)),
    "code 2 with BODY text": (Reply.json(envelope("2", "欄位錯誤")), (False, 200, "欄位錯誤", None)),
    "code 9 with BODY mapping": (Reply.json(envelope("9", {"MSG": "x", "DATA": [1]})),
                                 (False, 200, {"MSG": "x", "DATA": [1]}, None)),
    "code 1 with BODY null": (Reply.json(envelope("1", None)), (False, 200, None, None)),
    "number 0 with BODY": (Reply.json(envelope(0, "not a success")), (False, 200, "not a success", None)),
    "number 0 without BODY": (Reply.json(envelope(0)), (False, 200, "錯誤代碼0", None)),
    "status 500 with an envelope": (Reply.json(envelope("0", {"DATA": [1]}), status=500),
                                    (False, 500, json.dumps(envelope("0", {"DATA": [1]}), ensure_ascii=False), None)),
    "status 404 text": (Reply(404, "找不到"), (False, 404, "找不到", None)),
    "status 201": (Reply.json(envelope("0", {"DATA": []}), status=201),
                   (False, 201, json.dumps(envelope("0", {"DATA": []})), None)),
}


@pytest.mark.parametrize("reply, expected", QUERY_CASES.values(), ids=QUERY_CASES.keys())
def test_query_outcomes(web, reply, expected):
    web.route("/WS_GetJson", reply)
    resp = client(web, "/WS_GetJson").query("107", {"TAG0": "x"})
    assert resp == HttpResponse(*expected)
    if expected[0]:
        assert type(resp.statuscode) is int


def test_query_reply_values_are_read_as_the_interpreter_reads_them(web):
    web.route("/q", Reply(200, SUCCESS_TEXT))
    data = client(web, "/q").query("1", {}).data
    ref = json.loads(SUCCESS_TEXT)["ROOT"]["BODY"]["DATA"]
    assert data == ref
    for got, want in zip(data, ref):
        assert list(got) == list(want) == ["z", "a", "big", "f", "t"]
        assert [type(v) for v in got.values()] == [int, float, int, float, str]


GENERIC_QUERY_BODIES = {
    "not JSON": "<html>busy</html>",
    "empty body": "",
    "no ROOT": '{"root": {}}',
    "no HEAD": '{"ROOT": {"BODY": {"DATA": 1}}}',
    "no RETURNCODE": '{"ROOT": {"HEAD": {"RETURECODE": "0"}}}',
    "ROOT a list": '{"ROOT": [1]}',
    "top level a list": "[1, 2]",
    "code 0 without BODY": '{"ROOT": {"HEAD": {"RETURNCODE": "0"}}}',
    "code 0 without DATA": '{"ROOT": {"HEAD": {"RETURNCODE": "0"}, "BODY": {"data": 1}}}',
}


def _unwrap(text):
    root = json.loads(text)["ROOT"]
    if root["HEAD"]["RETURNCODE"] == "0":
        return root["BODY"]["DATA"]
    raise AssertionError("every case here fails before this point")


@pytest.mark.parametrize("text", GENERIC_QUERY_BODIES.values(), ids=GENERIC_QUERY_BODIES.keys())
def test_query_replies_that_cannot_be_read_are_the_generic_failure(web, text):
    web.route("/q", Reply(200, text))
    resp = client(web, "/q").query("1", {})
    assert generic(resp) == error_text(lambda: _unwrap(text))


# ---------------------------------------------------------------------------
# post and get: the raw reply.

@pytest.mark.parametrize("op", ["post", "get"])
def test_raw_reply_on_200(web, op):
    web.route("/api/r", Reply(200, '{"x": "名"}', content_type="application/json"))
    c = client(web, "/api")
    resp = c.post("/r", {}) if op == "post" else c.get("/r")
    assert (resp.ok, resp.statuscode, resp.errormessage) == (True, 200, "")
    assert type(resp.statuscode) is int
    raw = resp.data
    assert raw.status_code == 200
    assert raw.content == '{"x": "名"}'.encode("utf-8")
    assert raw.text == '{"x": "名"}'
    assert repr(raw) == "<RawReply [200]>"
    assert repr(resp) == "HttpResponse(ok=True, statuscode=200, errormessage='', data=<RawReply [200]>)"


@pytest.mark.parametrize("op", ["post", "get"])
@pytest.mark.parametrize("reply, expected", [
    (Reply(200, "plain text, not JSON"), None),          # not parsed here
    (Reply(404, "no such route"), (False, 404, "no such route", None)),
    (Reply(500, "內部錯誤"), (False, 500, "內部錯誤", None)),
    (Reply(401, ""), (False, 401, "", None)),
    (Reply.json({"ROOT": {}}, status=503), (False, 503, '{"ROOT": {}}', None)),
], ids=["200 not JSON", "404", "500 non-ASCII", "401 empty", "503 JSON"])
def test_raw_reply_statuses(web, op, reply, expected):
    web.route("/r", reply)
    c = client(web)
    resp = c.post("/r", {}) if op == "post" else c.get("/r")
    if expected is None:
        assert resp.ok and resp.data.text == "plain text, not JSON"
    else:
        assert resp == HttpResponse(*expected)


@pytest.mark.parametrize("op", ["post", "get"])
def test_gzip_reply_is_undone(web, op):
    body = json.dumps([{"t": i, "名": "x" * 50} for i in range(200)], ensure_ascii=False).encode("utf-8")
    web.route("/r", Reply(200, body, gzip=True))
    c = client(web)
    resp = c.post("/r", {}) if op == "post" else c.get("/r")
    assert resp.data.content == body
    assert json.loads(resp.data.text) == json.loads(body)
    assert web.last.header("Accept-Encoding") == "gzip"


def test_redirects_are_not_followed(web):
    web.route("/old", Reply(302, "moved", headers=[("Location", "/new")]))
    web.route("/new", Reply(200, "new"))
    assert client(web).post("/old", {}) == HttpResponse(False, 302, "moved", None)
    assert client(web).get("/old") == HttpResponse(False, 302, "moved", None)
    assert [r.route for r in web.requests] == ["/old", "/old"]


@pytest.mark.parametrize("content_type, body, text", [
    ("text/plain; charset=big5", "台指期".encode("big5"), "台指期"),
    ('application/json; charset="UTF-8"', '"名"'.encode("utf-8"), '"名"'),
    ("application/json", "名".encode("utf-8"), "名"),
    (None, "名".encode("utf-8"), "名"),
    ("text/plain; charset=no-such-codec", "名".encode("utf-8"), "名"),
    ("application/json", b"\xff\xfeok", "\ufffd\ufffdok"),
])
def test_reply_text_decoding(web, content_type, body, text):
    web.route("/r", Reply(200, body, content_type=content_type))
    raw = client(web).get("/r").data
    assert raw.text == text
    assert raw.content == body


# ---------------------------------------------------------------------------
# connect_test.

@pytest.mark.parametrize("prefix", ["", "/", "/QZVL_webapi", "/a/b?c=d"])
def test_connect_test_heads_scheme_and_host_only(web, prefix):
    web.route("/", Reply(200, "body is never read"), method="HEAD")
    c = Hobrin(web.url + prefix, "/WS_GetJson")
    assert c.connect_test() == HttpResponse(True, 200, "", None)
    assert (web.last.method, web.last.path) == ("HEAD", "/")


def test_connect_test_other_status(web):
    web.route("/", Reply(404, "nope"), method="HEAD")
    assert client(web).connect_test() == HttpResponse(False, 404, "", None)
    web.route("/", Reply(503, "down"), method="HEAD")
    assert client(web).connect_test() == HttpResponse(False, 503, "", None)


@pytest.mark.parametrize("url", ["127.0.0.1:80", "", "http:", None, 5])
def test_connect_test_unusable_url_keeps_the_error_object(url):
    resp = Hobrin(url, "").connect_test()
    err = resp.errormessage

    def reference():
        pieces = url.split("/")
        return pieces[0] + "//" + pieces[2]

    assert generic(resp) is err
    with pytest.raises(Exception) as ref:
        reference()
    assert type(err) is type(ref.value) and str(err) == str(ref.value)


def test_connect_test_on_a_file_url_keeps_the_error_object():
    err = generic(Hobrin("file:///etc/passwd", "").connect_test())
    assert isinstance(err, Exception) and "file" in str(err)


def test_change_url_moves_the_next_request():
    with HttpBroker() as a, HttpBroker() as b:
        a.route("/", Reply(200), method="HEAD")
        b.route("/", Reply(200), method="HEAD")
        c = Hobrin(a.url, "/WS_GetJson")
        assert c.connect_test().ok
        c.change_url(b.url + "/prefix")
        assert c.connect_test().ok
        c.query("1", {})
        assert [r.method for r in a.requests] == ["HEAD"]
        assert [(r.method, r.path) for r in b.requests] == [("HEAD", "/"), ("POST", "/prefix/WS_GetJson")]


# ---------------------------------------------------------------------------
# Failures: time-out, refused and dropped connections, unusable input.

OPS = {
    "query": lambda c: c.query("107", {"TAG0": "1"}),
    "post": lambda c: c.post("/r", {"a": 1}),
    "get": lambda c: c.get("/r", None, "tok"),
    "connect_test": lambda c: c.connect_test(),
}


@pytest.mark.serial
@pytest.mark.parametrize("op", OPS.values(), ids=OPS.keys())
def test_time_out(web, op):
    for path in ("/", "/r"):
        web.route(path, Reply(200, "late", delay=SLOW))
    c = client(web, timeout=SHORT)
    t0 = time.monotonic()
    resp = op(c)
    elapsed = time.monotonic() - t0
    assert resp == HttpResponse(False, "", "Timeout", None)
    assert SHORT * 0.9 <= elapsed < SHORT + 1.5


@pytest.mark.parametrize("op", OPS.values(), ids=OPS.keys())
def test_time_out_while_connecting(op):
    """A peer that takes the TCP connection but never answers the TLS
    handshake: the bound ends the connect phase too."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)          # connections complete in the backlog, never accepted
        c = Hobrin(f"https://127.0.0.1:{silent.getsockname()[1]}", "", timeout=SHORT)
        t0 = time.monotonic()
        assert op(c) == HttpResponse(False, "", "Timeout", None)
        assert time.monotonic() - t0 < SHORT + 1.5


def test_time_out_reads_the_attribute_at_each_request(web):
    web.route("/r", Reply(200, "after 0.6 s", delay=0.6))
    c = client(web, timeout=SHORT)
    assert OPS["post"](c).errormessage == "Timeout"
    c.timeout = 5
    assert OPS["post"](c).ok


@pytest.mark.parametrize("op", OPS.values(), ids=OPS.keys())
def test_connection_refused(op, refused_port):
    resp = op(Hobrin(f"http://127.0.0.1:{refused_port}", ""))
    msg = generic(resp)
    if op is OPS["connect_test"]:
        assert isinstance(msg, Exception)
        msg = str(msg)
    assert isinstance(msg, str) and msg and msg != "Timeout"


@pytest.mark.parametrize("op", OPS.values(), ids=OPS.keys())
@pytest.mark.parametrize("reply", [Reply(200, "x", drop=True), Reply(200, "x" * 5000, cut=100)],
                         ids=["dropped", "body cut short"])
def test_broken_connection_is_the_generic_failure(web, op, reply):
    for path in ("/", "/r"):
        web.route(path, reply)
    resp = op(client(web))
    if op is OPS["connect_test"] and reply.cut:
        return    # a HEAD reads no body: nothing to cut
    msg = generic(resp)
    assert str(msg) and str(msg) != "Timeout"


@pytest.mark.parametrize("op", ["query", "post", "get"])
def test_broken_gzip_is_the_generic_failure(web, op):
    for path in ("/", "/r"):
        web.route(path, Reply(200, b"not gzip at all", headers=[("Content-Encoding", "gzip")]))
    assert generic(OPS[op](client(web)))


# ---------------------------------------------------------------- reply size

BOUND = 256 << 20   # the largest reply body read, once gzip is undone


@pytest.fixture(scope="module")
def bomb():
    """About 300 KB on the wire, 300 MiB once inflated."""
    return Reply.gzip_bomb(300 << 20, content_type="application/json")


@pytest.mark.slow
@pytest.mark.parametrize("op", ["query", "post", "get"])
def test_a_reply_that_inflates_past_the_bound_is_the_generic_failure(web, bomb, op):
    for path in ("/", "/r"):
        web.route(path, bomb)
    c = client(web)
    assert "256 MiB" in generic(OPS[op](c))
    # The client is as good as before: the next request is answered.
    web.route("/r", Reply.json({"a": 1}))
    assert client(web).post("/r", {}).ok is True


def test_a_large_reply_under_the_bound_is_read_whole(web):
    web.route("/r", Reply.gzip_bomb(8 << 20))
    resp = client(web).get("/r")
    assert resp.ok is True and resp.data.content == bytes(8 << 20)


CAPPED_GET = """
import os, resource, sys
from korvane.core.hobrin import Hobrin
c = Hobrin(sys.argv[1], "")
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + (128 << 20),) * 2)
r = c.get("/bomb")
print(repr((r.ok, r.statuscode, r.errormessage, r.data)))
r = c.get("/small")
print(repr((r.ok, r.data.text)))
"""


def test_memory_running_out_during_a_transfer_is_the_generic_failure(web, bomb):
    """Under a memory cap below the bound, the reply cannot be held: the
    request answers the generic failure, nothing is raised through libcurl,
    and the next request works."""
    web.route("/bomb", bomb)
    web.route("/small", Reply(200, "fine"))
    r = run_fresh(CAPPED_GET, web.url, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [repr((False, "", "not enough memory for the reply", None)),
                                     repr((True, "fine"))]


@pytest.mark.parametrize("op", OPS.values(), ids=OPS.keys())
@pytest.mark.parametrize("url", [
    "file:///etc", "FILE:///etc", "ftp://127.0.0.1:21", "gopher://127.0.0.1:70", "dict://127.0.0.1:2628",
    "ldap://127.0.0.1", "telnet://127.0.0.1:23", "scp://127.0.0.1/x", "127.0.0.1", "//127.0.0.1",
])
def test_only_http_and_https_are_spoken(op, url):
    resp = op(Hobrin(url, ""))
    msg = generic(resp)
    assert str(msg)


def test_a_file_url_reads_no_local_file(tmp_path):
    secret = tmp_path / "passwd"
    secret.write_text("root:secret-file-content\n")
    for url, route in [("file://", str(secret)), ("file://" + str(tmp_path), "/passwd"),
                       ("file:" + str(tmp_path), "/passwd")]:
        c = Hobrin(url, "")
        for resp in (c.post(route, ""), c.get(route), c.query("1", {})):
            assert resp.ok is False and resp.data is None
            assert "secret-file-content" not in str(resp.errormessage)


def test_values_that_cannot_be_sent_are_the_generic_failure(web):
    c = client(web)
    circular = []
    circular.append(circular)
    cases = [
        (lambda: c.post("/r", {1, 2}), lambda: json.dumps({1, 2})),
        (lambda: c.post("/r", circular), lambda: json.dumps(circular)),
        (lambda: c.query("1", {"when": datetime.date(2024, 1, 2)}), lambda: json.dumps(datetime.date(2024, 1, 2))),
        (lambda: c.post(5, {}), lambda: web.url + "" + 5),
        (lambda: c.get(None), lambda: web.url + "" + None),
        (lambda: Hobrin(web.url, None).query("1", {}), lambda: web.url + None),
        (lambda: Hobrin(None, "").post("", {}), lambda: None + ""),
    ]
    for call, reference in cases:
        assert generic(call()) == error_text(reference)
    for timeout in ("30", [1]):
        assert generic(Hobrin(web.url, "", timeout=timeout).post("/r", {}))
    assert web.requests == []


@pytest.mark.parametrize("timeout", [0, -1, -0.5, float("nan")])
def test_a_time_out_that_is_no_positive_number_is_refused(web, timeout):
    assert "time-out" in generic(client(web, timeout=timeout).post("/r", {}))
    assert web.requests == []


@pytest.mark.parametrize("timeout", [None, float("inf"), 10 ** 30, 2.5, True])
def test_time_outs_without_a_usable_bound_still_send(web, timeout):
    web.route("/r", Reply(200, "x"))
    assert client(web, timeout=timeout).post("/r", {}).ok


@pytest.mark.parametrize("token", [5, b"bytes", None, "tok\r\nX-Injected: 1", "tok\nX: 1", "t\x00k", "名"])
def test_unusable_token_is_refused_before_sending(web, token):
    resp = client(web).get("/r", None, token)
    msg = generic(resp)
    assert msg
    if isinstance(token, str):
        assert token not in msg
    assert web.requests == []


def test_latin1_token_is_sent(web):
    client(web).get("/r", None, "abc-é")
    raw = web.last.header("X-API-KEY")
    assert raw.encode("latin-1") == "abc-é".encode("latin-1")


# ---------------------------------------------------------------------------
# Secrets stay out of every text form.

def test_no_request_secret_in_any_text_form(web, capfd, refused_port):
    password, token = "pw-Secret-4711", "tok-Secret-0815"
    web.route("/login", Reply(200, "{}"))
    web.route("/Bar", Reply(200, "[]"))
    web.route("/slow", Reply(200, "", delay=SLOW))
    c = client(web)
    results = [
        c.post("/login", {"userid": "A1", "password": password}),
        c.get("/Bar", None, token),
        c.query("107", {"TAG0": password}),
        Hobrin(web.url, "", timeout=SHORT).post("/slow", {"password": password}),
        Hobrin(web.url, "", timeout=SHORT).get("/slow", None, token),
        Hobrin(f"http://127.0.0.1:{refused_port}", "").post("/x", {"password": password}),
        Hobrin(f"http://127.0.0.1:{refused_port}", "").get("/x", None, token),
        c.get("/Bar", None, token + "\n"),
    ]
    texts = [repr(r) for r in results] + [str(r) for r in results]
    texts += [repr(r.data) for r in results if r.data is not None]
    for text in texts:
        assert password not in text and token not in text
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# ---------------------------------------------------------------------------
# HTTPS.

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = TestCA("korvane test CA")
    files = ca.server_files(str(d))
    stranger = TestCA("someone else's CA").write_ca(str(d), "stranger.pem")
    wrong_host = ca.server_files(str(d), hosts=("broker.example",), prefix="wronghost")
    return files, stranger, wrong_host


@pytest.fixture
def secure_web(pki):
    files = pki[0]
    with HttpBroker(tls=(files.cert_file, files.key_file)) as broker:
        broker.route("/", Reply(200), method="HEAD")
        broker.route("/r", Reply.json({"ok": True}))
        yield broker


def trust(monkeypatch, ca_file, var="SSL_CERT_FILE"):
    for v in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(v, raising=False)
    if ca_file:
        monkeypatch.setenv(var, ca_file)


@pytest.mark.parametrize("var", ["SSL_CERT_FILE", "CURL_CA_BUNDLE"])
def test_https_against_the_trusted_test_ca(secure_web, pki, monkeypatch, var):
    trust(monkeypatch, pki[0].ca_file, var)
    assert secure_web.url.startswith("https://")
    c = client(secure_web)
    resp = c.post("/r", {"a": "名"})
    assert (resp.ok, resp.data.text) == (True, '{"ok": true}')
    assert secure_web.last.body == json.dumps({"a": "名"}).encode()
    assert c.connect_test() == HttpResponse(True, 200, "", None)
    assert c.get("/r").ok
    assert generic(client(secure_web, "/r").query("1", {})) == "'ROOT'"    # no envelope


@pytest.mark.parametrize("ca", ["stranger", "system store"])
def test_https_against_an_unknown_ca_fails_as_a_reply(secure_web, pki, monkeypatch, ca):
    trust(monkeypatch, pki[1] if ca == "stranger" else None)
    c = client(secure_web)
    for op in ("query", "post", "get"):
        msg = generic(OPS[op](c))
        assert "certificate" in msg.lower()
    err = generic(c.connect_test())
    assert isinstance(err, Exception) and "certificate" in str(err).lower()
    assert secure_web.requests == []


def test_https_checks_the_host_name(pki, monkeypatch):
    _, _, wrong_host = pki
    trust(monkeypatch, wrong_host.ca_file)
    with HttpBroker(tls=(wrong_host.cert_file, wrong_host.key_file)) as broker:
        broker.route("/r", Reply(200))
        msg = generic(client(broker).post("/r", {}))
        assert "127.0.0.1" in msg or "name" in msg.lower()
        assert broker.requests == []


def test_a_verified_connection_is_not_reused_under_another_ca(secure_web, pki, monkeypatch):
    trust(monkeypatch, pki[0].ca_file)
    c = client(secure_web)
    assert c.post("/r", {}).ok
    trust(monkeypatch, pki[1])
    assert generic(c.post("/r", {}))
    assert len(secure_web.requests) == 1


# ---------------------------------------------------------------------------
# Blocking: the GIL, concurrent calls, connection reuse, Ctrl-C.

@pytest.mark.serial
def test_other_threads_run_python_while_a_request_waits(web):
    web.route("/slow", Reply(200, "done", delay=0.8))
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=counter)
    t.start()
    try:
        resp = client(web).post("/slow", {})
    finally:
        stop.set()
        t.join()
    assert resp.ok
    arrived = web.last.at
    during = [x for x in ticks if arrived + 0.1 < x < arrived + 0.7]
    assert len(during) > 50, f"only {len(during)} ticks while the request waited"


@pytest.mark.serial
def test_concurrent_calls_on_one_client_are_independent(web):
    def echo(req):
        return Reply(200, req.body, delay=0.5)

    web.route("/echo", echo)
    c = client(web)
    results = {}

    def worker(i):
        results[i] = c.post("/echo", {"n": i})

    t0 = time.monotonic()
    run_threads(6, worker)
    elapsed = time.monotonic() - t0
    assert elapsed < 2.0, f"calls were serialised: {elapsed:.2f} s"
    for i, resp in results.items():
        assert resp.ok and json.loads(resp.data.text) == {"n": i}
    assert len({r.conn for r in web.requests}) == 6


def test_many_threads_many_requests(web):
    web.route("/r", lambda req: Reply(200, req.body, gzip=len(req.body) % 2 == 0))
    c = client(web)
    bad = []

    def worker(i):
        for k in range(25):
            resp = c.post("/r", {"i": i, "k": k})
            if not (resp.ok and json.loads(resp.data.text) == {"i": i, "k": k}):
                bad.append(resp)

    run_threads(8, worker)
    assert bad == []
    assert len(web.requests) == 200
    assert web.connections <= 16    # connections are kept and reused


def test_connections_are_reused_between_requests(web):
    web.route("/r", Reply(200, "x"))
    c = client(web)
    for op in ("post", "get", "query", "post"):
        OPS[op](c)
    assert [r.conn for r in web.requests] == [1, 1, 1, 1]
    assert web.connections == 1


@pytest.mark.parametrize("op", ["query", "post"])
def test_a_post_is_never_sent_twice(web, op):
    """The kept connection dies after the server has read the second POST:
    that POST must not go out again on a fresh connection."""
    def answer(req):
        if len(web.requests) == 1:
            return Reply(200, json.dumps(envelope("0", {"DATA": []})))
        return Reply(200, "never sent", drop=True)

    web.route("/r", answer)
    c = client(web, "/r")
    assert c.post("", {"first": 1}).ok
    resp = c.query("107", {"TAG0": "x"}) if op == "query" else c.post("", {"second": 2})
    assert generic(resp)
    assert [r.conn for r in web.requests] == [1, 1]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")    # fork() with the broker's threads
def test_a_forked_child_does_not_use_the_parents_connections(web):
    web.route("/r", Reply(200, "x"))
    c = client(web)
    assert c.post("/r", {"parent": 1}).ok
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            ok = c.post("/r", {"child": 1}).ok
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert c.post("/r", {"parent": 2}).ok
    conns = {json.dumps(r.json()): r.conn for r in web.requests}
    assert conns['{"child": 1}'] != conns['{"parent": 1}'] == conns['{"parent": 2}']


def test_ctrl_c_interrupts_a_waiting_request(web):
    web.route("/slow", Reply(200, "late", delay=10))
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            client(web, timeout=30).post("/slow", {})
        elapsed = time.monotonic() - t0
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, old)
    assert elapsed < 2.5
    # The client is still usable afterwards.
    web.route("/r", Reply(200, "ok"))
    assert client(web).post("/r", {}).ok
