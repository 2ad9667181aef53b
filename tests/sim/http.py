"""Loopback broker: the HTTP(S) side (login, master data, queries, bar history).

Plain standard-library Python (http.server, ssl), written apart from the
korvane package, so that what it records is an independent check of what the
client sends.

    with HttpBroker() as web:                       # http://127.0.0.1:<port>
        web.route("/login", Reply.json({"ok": 1}), method="POST")
        ... client talks to web.url ...
        req = web.requests[0]                       # method, path, headers, body

    HttpBroker(tls=(cert_file, key_file))           # https://127.0.0.1:<port>

Routes are matched on the path without its query string, and on the method
when one is given; the latest matching route wins.  A route answers with a
`Reply` or a callable that takes the `Request` and returns one.  A request no
route matches gets 404.  Reply knobs: status, body (bytes, text or a JSON
value), gzip, a delay before anything is written, a dropped connection
(`drop`) or a body cut short after some bytes (`cut`); `Reply.gzip_bomb`
sends a small gzip body that inflates to a huge one.

The server speaks HTTP/1.1 with keep-alive, one thread per connection; each
connection gets a number (1 = first accepted) so that tests can see reuse.
TLS handshakes run on the connection's thread; a failed one is counted in
`tls_failures`.  close() ends every connection and cuts pending delays short.
"""

import gzip as _gzip
import http.server
import json
import socket
import socketserver
import ssl
import struct
import threading
import time
import urllib.parse
import zlib

__all__ = ["Reply", "Request", "HttpBroker"]


class Reply:
    """What a route answers.

    status        HTTP status code
    body          bytes; text is sent as UTF-8
    content_type  the Content-Type header (None: no such header)
    headers       further (name, value) headers
    gzip          compress the body and send Content-Encoding: gzip
    delay         seconds to wait before writing anything
    drop          close the connection instead of answering
    cut           send the headers (with the full Content-Length) and only
                  this many body bytes, then close
    encoded       bytes already gzip-compressed, sent as the body with
                  Content-Encoding: gzip (instead of `body`)
    """

    def __init__(self, status=200, body=b"", *, content_type="text/plain; charset=utf-8",
                 headers=(), gzip=False, delay=0.0, drop=False, cut=None, encoded=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.encoded = encoded
        self.content_type = content_type
        self.headers = list(headers)
        self.gzip = gzip
        self.delay = delay
        self.drop = drop
        self.cut = cut

    @classmethod
    def json(cls, value, status=200, **kw):
        """A JSON body as the server writes it (UTF-8, non-ASCII unescaped)."""
        kw.setdefault("content_type", "application/json; charset=utf-8")
        return cls(status, json.dumps(value, ensure_ascii=False).encode("utf-8"), **kw)

    @classmethod
    def gzip_bomb(cls, inflated_size, status=200, **kw):
        """A gzip body of zero bytes that inflates to `inflated_size` bytes
        (about a thousandth of that on the wire), made without holding it.
        Each MiB of zeros is deflated once, as a block that starts and ends
        on a full flush (no reference before it), and repeated."""
        mib = 1 << 20
        whole, rest = divmod(inflated_size, mib)
        z = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = z.compress(bytes(mib)) + z.flush(zlib.Z_FULL_FLUSH) if whole else b""
        tail = z.compress(bytes(rest)) + z.flush()
        crc = 0
        zeros = bytes(mib)
        for _ in range(whole):
            crc = zlib.crc32(zeros, crc)
        crc = zlib.crc32(bytes(rest), crc)
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"     # gzip, deflate, no name, no time
        trailer = struct.pack("<II", crc, inflated_size & 0xFFFFFFFF)
        return cls(status, encoded=header + block * whole + tail + trailer, **kw)

    def __repr__(self):
        return f"Reply(status={self.status}, body={self.body[:40]!r}, gzip={self.gzip}, delay={self.delay})"


class Request:
    """One recorded request."""

    __slots__ = ("method", "path", "headers", "body", "conn", "at")

    def __init__(self, method, path, headers, body, conn, at):
        self.method = method      # "GET", "POST", "HEAD", ...
        self.path = path          # as on the request line, query string included
        self.headers = headers    # [(name, value)] in wire order
        self.body = body          # bytes
        self.conn = conn          # connection number
        self.at = at              # time.monotonic() when the request was read

    @property
    def route(self):
        return self.path.split("?", 1)[0]

    @property
    def query(self):
        return self.path.split("?", 1)[1] if "?" in self.path else ""

    def header(self, name, default=None):
        """The first header of that name (any case)."""
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def header_names(self):
        return [k for k, _ in self.headers]

    def json(self):
        return json.loads(self.body)

    def form(self):
        """The body as a form: {name: [values]}."""
        return urllib.parse.parse_qs(self.body.decode("ascii"), keep_blank_values=True)

    def __repr__(self):
        return f"Request({self.method} {self.path}, conn={self.conn}, body={self.body[:60]!r})"


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim"
    sys_version = ""

    def setup(self):
        super().setup()
        # The headers and the body go out in two writes: without this the
        # body waits for the client's delayed acknowledgement (40 ms).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn_id = self.server.broker._connected()

    def log_message(self, *args):
        pass

    def _serve(self):
        broker = self.server.broker
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        # The target as on the request line (http.server folds a leading "//").
        words = self.requestline.split()
        target = words[1] if len(words) == 3 else self.path
        req = Request(self.command, target, list(self.headers.items()), body,
                      self.conn_id, time.monotonic())
        reply = broker._answer(req)
        if reply.delay and broker._closing.wait(reply.delay):
            self.close_connection = True
            return
        if reply.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if reply.encoded is not None:
            payload = reply.encoded
        else:
            payload = _gzip.compress(reply.body) if reply.gzip else reply.body
        self.send_response(reply.status)
        if reply.content_type is not None:
            self.send_header("Content-Type", reply.content_type)
        if reply.gzip or reply.encoded is not None:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(payload)))
        for k, v in reply.headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.cut is not None:
            self.wfile.write(payload[:reply.cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _serve


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, broker, context):
        self.broker = broker
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def finish_request(self, request, client_address):
        sock = request
        try:
            if self.context is not None:
                request.settimeout(10)
                try:
                    sock = self.context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    self.broker._tls_failed()
                    return
                sock.settimeout(None)
            if not self.broker._track(sock):
                return
            try:
                self.RequestHandlerClass(sock, client_address, self)
            finally:
                self.broker._untrack(sock)
        finally:
            if sock is not request:
                try:
                    sock.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        import sys
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)):   # the peer went away, or we closed it
            return
        self.broker.errors.append(exc)


class HttpBroker:
    """Threaded HTTP or HTTPS server on 127.0.0.1 with scripted routes."""

    def __init__(self, *, tls=None):
        """`tls`: None for plain HTTP, a (cert_file, key_file) pair or an
        ssl.SSLContext for HTTPS."""
        context = None
        if tls is not None:
            if isinstance(tls, ssl.SSLContext):
                context = tls
            else:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(*tls)
        self.scheme = "https" if context is not None else "http"
        self._cond = threading.Condition()
        self._routes = []
        self._requests = []
        self._socks = set()
        self._connections = 0
        self._tls_failures = 0
        self._closing = threading.Event()
        self._closed = False
        self.errors = []
        self._server = _Server(self, context)
        self.port = self._server.server_address[1]
        self.host = "127.0.0.1"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"sim-http-{self.port}", daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    # -- lifecycle ---------------------------------------------------------

    def close(self):
        with self._cond:
            if self._closed:
                return
            self._closed = True
            socks = list(self._socks)
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- script ------------------------------------------------------------

    def route(self, path, reply, method=None):
        """Answer requests for `path` (no query string) with `reply`: a Reply
        or a callable taking the Request and returning one."""
        with self._cond:
            self._routes.append((method.upper() if method else None, path, reply))

    # -- what was received -------------------------------------------------

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    @property
    def last(self):
        with self._cond:
            if not self._requests:
                raise AssertionError("no request recorded")
            return self._requests[-1]

    def clear(self):
        with self._cond:
            self._requests.clear()

    @property
    def connections(self):
        with self._cond:
            return self._connections

    @property
    def tls_failures(self):
        with self._cond:
            return self._tls_failures

    def wait_requests(self, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._requests) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} requests within {timeout} s, got {self._requests}")
                self._cond.wait(left)
            return list(self._requests)

    def wait_tls_failures(self, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._tls_failures < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} failed handshakes within {timeout} s")
                self._cond.wait(left)

    # -- internals (connection threads) ------------------------------------

    def _connected(self):
        with self._cond:
            self._connections += 1
            self._cond.notify_all()
            return self._connections

    def _tls_failed(self):
        with self._cond:
            self._tls_failures += 1
            self._cond.notify_all()

    def _track(self, sock):
        with self._cond:
            if self._closed:
                return False
            self._socks.add(sock)
            return True

    def _untrack(self, sock):
        with self._cond:
            self._socks.discard(sock)

    def _answer(self, req):
        with self._cond:
            self._requests.append(req)
            self._cond.notify_all()
            routes = list(self._routes)
        for method, path, reply in reversed(routes):
            if path == req.route and (method is None or method == req.method):
                return reply(req) if callable(reply) else reply
        return Reply(404, f"no route for {req.method} {req.route}")


# -- the account query service ------------------------------------------------

class AccountDesk:
    """The account query service on an HttpBroker: HEAD on the base address
    (the connection test) and the query envelope at <prefix>/WS_GetJson.

        desk = AccountDesk(web)
        desk.rows("107", [{"total_count": "1", ...}])     # success with rows
        desk.refuse("103", "1")                           # RETURNCODE "1", no BODY
        desk.refuse("102", "998", body="系統忙碌")         # RETURNCODE with a BODY
        desk.reply("009", Reply(500, "down"))             # any Reply, or a callable
        q = desk.queries[-1]                               # .function .body .envelope

    A function code nobody scripted answers RETURNCODE "0" with no rows.
    `head` is the Reply of the connection test (200 unless replaced)."""

    def __init__(self, broker, prefix=""):
        self.broker = broker
        self.prefix = prefix
        self.head = Reply(200)
        self._lock = threading.Lock()
        self._answers = {}
        broker.route("/", lambda req: self.head, method="HEAD")
        broker.route(prefix + "/WS_GetJson", self._answer, method="POST")

    @property
    def url(self):
        return self.broker.url + self.prefix

    @staticmethod
    def envelope(function, returncode="0", body=None):
        root = {"HEAD": {"TIME": time.strftime("%H%M%S") + "000", "FUNCTION": function,
                         "SYSTEMCODE": "API", "RETURNCODE": returncode}}
        if body is not None:
            root["BODY"] = body
        return {"ROOT": root}

    def reply(self, function, reply):
        """Answer queries with this function code with `reply` (a Reply, or a
        callable taking the decoded query and returning one)."""
        with self._lock:
            self._answers[function] = reply

    def rows(self, function, rows, **kw):
        """RETURNCODE "0" with BODY.DATA = rows (a list, None, or any value)."""
        self.reply(function, Reply.json(self.envelope(function, "0", {"DATA": rows}), **kw))

    def refuse(self, function, returncode, body=None, **kw):
        """Another RETURNCODE, with BODY (any value) or without one."""
        self.reply(function, Reply.json(self.envelope(function, returncode, body), **kw))

    @property
    def queries(self):
        """The envelope queries received so far, decoded."""
        return [AccountQuery(r) for r in self.broker.requests
                if r.method == "POST" and r.route == self.prefix + "/WS_GetJson"]

    @property
    def heads(self):
        return [r for r in self.broker.requests if r.method == "HEAD"]

    def _answer(self, req):
        query = AccountQuery(req)
        with self._lock:
            answer = self._answers.get(query.function)
        if answer is None:
            return Reply.json(self.envelope(query.function, "0", {"DATA": []}))
        return answer(query) if callable(answer) else answer


class AccountQuery:
    """One envelope query: the form field "data" decoded as JSON."""

    def __init__(self, request):
        self.request = request
        form = request.form()
        self.text = form["data"][0]
        self.envelope = json.loads(self.text)
        self.head = self.envelope["ROOT"]["HEAD"]
        self.function = self.head["FUNCTION"]
        self.body = self.envelope["ROOT"]["BODY"]

    def __repr__(self):
        return f"AccountQuery({self.function}, {self.body})"
