// The HTTP(S) client of the package: login, master data, order and account
// queries and bar history all go through `Hobrin`, and every outcome comes
// back as a `HttpResponse`, never as an exception.
//
// `Hobrin` is a plain class: its four attributes live in the instance and are
// read at every request.  The JSON text that goes out is written by the
// interpreter's own json module, replies are read by it too, so numbers, key
// order and escapes are exactly the interpreter's.  The transfer itself is
// libcurl, run without the GIL:
//   - TLS peers are always verified (certificate and host name) against the
//     system's authorities, or the file named by SSL_CERT_FILE or
//     CURL_CA_BUNDLE;
//   - only http and https are spoken, redirects are not followed;
//   - idle easy handles are kept in a small pool, each with its own
//     connections, so later requests to the same server reuse a connection
//     while concurrent requests never share one connection cache;
//   - on the main thread a pending Ctrl-C ends the transfer and the
//     KeyboardInterrupt reaches the caller;
//   - a reply body is read up to kMaxReplyBytes once any gzip encoding is
//     undone; a larger one, or one that memory cannot hold, ends the
//     request as the generic failure.  No C++ exception ever crosses
//     libcurl's frames: every callback catches its own.
// Nothing here writes a log line or prints, and no text form made here holds
// a request body, a header value or a token.
#include "support/globals.hpp"
#include "support/args.hpp"
#include "support/support.hpp"
#include "support/untrusted.hpp"

#include <curl/curl.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace nb = nanobind;

namespace {

// ---------------------------------------------------------------- libcurl

// Idle handles, most recently used first.  A transfer runs in a multi
// handle of its own, which keeps the connection cache, so an easy handle
// stays paired with its multi handle: a later request through the pair
// reuses the connection, while concurrent requests never share one
// connection cache (libcurl does not support that across threads).  The
// multi handle also lets another thread wake a transfer that is cancelled.
// The lock guards the list only and is never held across a transfer or
// while waiting for the GIL.
struct Handles {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
};
constexpr std::size_t kIdleHandles = 8;
std::mutex g_idle_mu;
std::vector<Handles> g_idle;
pid_t g_idle_pid = 0;  // the process whose handles are in the list

// Handles inherited across fork() hold the parent's sockets: using them
// would mix the two processes' requests on one connection.  A child forgets
// them (cleaning them up would close the parent's TLS sessions).  Call with
// the lock held.
void forget_inherited() {
    const pid_t pid = getpid();
    if (g_idle_pid != pid) {
        g_idle.clear();
        g_idle_pid = pid;
    }
}

void clean_up(Handles hs) noexcept {
    if (hs.easy) curl_easy_cleanup(hs.easy);
    if (hs.multi) curl_multi_cleanup(hs.multi);
}

// A pair, or one with null handles when libcurl could not make them.
Handles take_handles() {
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (!g_idle.empty()) {
            Handles hs = g_idle.back();
            g_idle.pop_back();
            return hs;
        }
    }
    Handles hs{curl_easy_init(), curl_multi_init()};
    if (!hs.easy || !hs.multi) {
        clean_up(hs);
        return {};
    }
    return hs;
}

// Returns a pair to the idle list with the easy handle's options cleared
// (they point at the finished transfer); the live connections stay.  A pair
// the list cannot take (full, or no memory to grow it) is cleaned up.
void give_back(Handles hs) noexcept {
    curl_easy_reset(hs.easy);
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (g_idle.size() < kIdleHandles) {
            try {
                g_idle.push_back(hs);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    clean_up(hs);
}

unsigned long g_main_thread = 0;  // ident of the interpreter's main thread

// The largest reply body read, after gzip decoding.  Product tables, the
// largest replies the broker sends, are a few megabytes; a small gzip body
// that inflates without end must not take all memory.
constexpr std::size_t kMaxReplyBytes = std::size_t(256) << 20;

double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One request and what came of it.  Filled with the GIL held, performed
// without it, read with it again.
struct Transfer {
    enum Method { GET, POST, HEAD } method = GET;
    std::string url;
    std::string body;                  // POST only
    std::size_t body_sent = 0;         // bytes of `body` handed to libcurl
    std::vector<std::string> headers;  // "Name: value" lines in wire order
    bool gzip = false;                 // undo a gzip content encoding
    long timeout_ms = 0;               // 0: no bound
    std::string cainfo;                // empty: libcurl's default authorities
    bool watch_signals = false;        // on the main thread: honour Ctrl-C

    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string reply;
    enum Refused { NONE, TOO_LARGE, NO_MEMORY } refused = NONE;  // why on_data stopped
    std::string content_type;
    char errbuf[CURL_ERROR_SIZE] = {0};
    PyObject *interrupt = nullptr;     // raised by a signal handler, owned
    double next_check = 0;

    // Cancellation (see cancel_requests).  `client` is the Hobrin making the
    // request; the other two are guarded by g_live_mu.
    PyObject *client = nullptr;
    bool cancelled = false;            // its client was cancelled
    CURLM *multi = nullptr;            // running in this multi handle
    bool abandoned = false;            // ended unfinished by the cancellation
};

// Requests in flight, and the clients whose requests are cancelled for good
// (a service that closes cancels the clients it made; a new start makes new
// ones).  A cancelled client is remembered through a weak reference, which
// forgets it when the client goes.  The lock is held for a few steps only,
// never across a transfer or while waiting for the GIL.
std::mutex g_live_mu;
std::vector<Transfer *> g_live;
std::vector<std::pair<PyObject *, PyObject *>> g_cancelled;   // (client, weak reference to it)

bool is_cancelled(PyObject *client) {  // g_live_mu held
    for (const auto &c : g_cancelled)
        if (c.first == client) return true;
    return false;
}

// Keeps the body up to kMaxReplyBytes.  Answering fewer bytes than given
// ends the transfer (CURLE_WRITE_ERROR).
std::size_t on_data(char *p, std::size_t size, std::size_t n, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    const std::size_t len = size * n;
    try {
        const std::size_t need = t->reply.size() + len;
        if (need > kMaxReplyBytes) {
            t->refused = Transfer::TOO_LARGE;
            return 0;
        }
        // Grow by doubling, but never past the bound.
        if (need > t->reply.capacity())
            t->reply.reserve(std::min(kMaxReplyBytes, std::max(need, 2 * t->reply.capacity())));
        t->reply.append(p, len);
        return len;
    } catch (...) {
        t->refused = Transfer::NO_MEMORY;
        return 0;
    }
}

// Hands the POST body to libcurl.  There is deliberately no way to rewind
// it: when a kept connection dies after the body went out, libcurl would
// send the whole request again on a fresh connection, and the server could
// act on one POST twice.  Without a rewind that second send fails instead.
std::size_t on_read(char *p, std::size_t size, std::size_t n, void *user) noexcept {
    auto *t = static_cast<Transfer *>(user);
    std::size_t k = std::min(size * n, t->body.size() - t->body_sent);
    std::memcpy(p, t->body.data() + t->body_sent, k);
    t->body_sent += k;
    return k;
}

// Called by libcurl while the transfer runs (at least once a second, more
// often while data moves).  On the main thread it lets the interpreter run
// its signal handlers; one that raised ends the transfer.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto *t = static_cast<Transfer *>(user);
    double now = now_mono();
    if (now < t->next_check) return 0;
    t->next_check = now + 0.05;
    PyGILState_STATE st = PyGILState_Ensure();
    int stop = 0;
    if (PyErr_CheckSignals() < 0) {
        t->interrupt = kv::take_exception().release().ptr();
        stop = 1;
    }
    PyGILState_Release(st);
    return stop;
}

// The handles and header list of one transfer, given back however it ends.
struct Held {
    Handles hs = take_handles();
    curl_slist *headers = nullptr;
    ~Held() {
        if (hs.easy) give_back(hs);
        curl_slist_free_all(headers);
    }
};

CURLcode code_of(CURLMcode mc) { return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; }

// Runs the transfer in its multi handle until it ends, or until its client
// is cancelled: cancel_requests wakes the wait at once.
void run(Transfer &t, CURL *h, CURLM *m) {
    CURLMcode mc = curl_multi_add_handle(m, h);
    if (mc != CURLM_OK) {
        t.rc = code_of(mc);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        t.multi = m;
    }
    bool finished = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_live_mu);
            if (t.cancelled) {
                t.abandoned = true;
                t.rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        int running = 0;
        mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            t.rc = code_of(mc);
            break;
        }
        if (running == 0) {
            finished = true;
            break;
        }
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            t.rc = code_of(mc);
            break;
        }
    }
    if (finished) {
        t.rc = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) t.rc = msg->data.result;
    }
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        t.multi = nullptr;
    }
    curl_multi_remove_handle(m, h);
}

// Runs the transfer.  Call without the GIL.
void perform(Transfer &t) {
    Held held;
    CURL *h = held.hs.easy;
    if (!h) {
        t.rc = CURLE_OUT_OF_MEMORY;
        return;
    }
    for (const std::string &line : t.headers) {
        curl_slist *next = curl_slist_append(held.headers, line.c_str());
        if (!next) {
            t.rc = CURLE_OUT_OF_MEMORY;
            return;
        }
        held.headers = next;
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller wrote it
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!t.cainfo.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.cainfo.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, t.timeout_ms);
    if (t.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (t.watch_signals) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    switch (t.method) {
        case Transfer::GET:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Transfer::HEAD:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Transfer::POST:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) t.body.size());
            break;
    }
    if (held.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, held.headers);

    run(t, h, held.hs.multi);
    if (t.rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
        const char *ct = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.content_type = ct;
    }
}

// ---------------------------------------------------------------- raw reply

// The server's reply as the callers read it: the status, the body bytes with
// any gzip encoding undone, and the body as text.
struct RawReply {
    long status;
    nb::object content;     // bytes
    std::string charset;    // from Content-Type; empty: UTF-8
    nb::object text_cache;  // str, made at the first read

    nb::object text() {
        if (text_cache.is_valid()) return text_cache;
        char *p = nullptr;
        Py_ssize_t n = 0;
        PyBytes_AsStringAndSize(content.ptr(), &p, &n);
        PyObject *s = nullptr;
        if (!charset.empty()) {
            // A charset that names no text codec here is read as UTF-8.
            s = PyUnicode_Decode(p, n, charset.c_str(), "replace");
            if (!s) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
                PyErr_Clear();
            }
        }
        if (!s) s = PyUnicode_DecodeUTF8(p, n, "replace");
        if (!s) kv::throw_python();
        text_cache = nb::steal(s);
        return text_cache;
    }
};

// The charset parameter of a Content-Type value, or "".
std::string charset_of(std::string_view ct) {
    std::size_t pos = 0;
    while ((pos = ct.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t b = ct.find_first_not_of(" \t", pos);
        if (b == std::string_view::npos) break;
        std::size_t e = ct.find(';', b);
        std::string_view param = ct.substr(b, e == std::string_view::npos ? ct.size() - b : e - b);
        if (param.size() > 8 && strncasecmp(param.data(), "charset=", 8) == 0) {
            std::string_view v = param.substr(8);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

// ---------------------------------------------------------------- module state

struct Globals {
    PyObject *dumps = nullptr;       // json.dumps
    PyObject *loads = nullptr;       // json.loads
    PyObject *urlencode = nullptr;   // urllib.parse.urlencode
    PyObject *response = nullptr;    // HttpResponse
    kv::GlobalName code_table;       // SystemCodeMapping, read at every call
};
Globals g;

nb::object getattr_(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

nb::object checked(PyObject *r) {
    if (!r) kv::throw_python();
    return nb::steal(r);
}

nb::object item(nb::handle obj, const char *key) {
    nb::str k(key);
    return checked(PyObject_GetItem(obj.ptr(), k.ptr()));
}

nb::object txt(const char *s) { return nb::str(s); }

nb::object response(bool ok, nb::handle status, nb::handle message, nb::handle data) {
    PyObject *args[4] = {ok ? Py_True : Py_False, status.ptr(), message.ptr(), data.ptr()};
    return checked(PyObject_Vectorcall(g.response, args, 4, nullptr));
}

nb::object status_of(long status) { return nb::int_(status); }

// The JSON text of `value` in the interpreter's default form, as bytes.
std::string json_text(nb::handle value) {
    nb::object s = checked(PyObject_CallOneArg(g.dumps, value.ptr()));
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) kv::throw_python();
    return std::string(p, (std::size_t) n);
}

// ---------------------------------------------------------------- encodings

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

const char kHex[] = "0123456789ABCDEF";

void put_escape(std::string &out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

// Form encoding of one value: letters, digits and "_.-~" stay, a blank
// becomes "+", every other byte "%XX".
void form_encode(std::string &out, std::string_view s) {
    for (unsigned char c : s) {
        if (is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~') out += char(c);
        else if (c == ' ') out += '+';
        else put_escape(out, c);
    }
}

// A URL text ready for the wire.  Only http and https are accepted.  After
// the host, bytes that a URL cannot carry literally (blanks, controls,
// non-ASCII, "|", quotes, braces, ...) are percent-encoded; reserved
// characters and existing %XX escapes stay as they are.
std::string wire_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        kv::raise(PyExc_TypeError, "the URL must be text, not " + kv::type_name_of(url));
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(url.ptr(), &n);
    if (!p) kv::throw_python();
    std::string_view s(p, (std::size_t) n);

    std::size_t colon = s.find(':');
    std::string scheme(s.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (char &c : scheme) c = char(std::tolower((unsigned char) c));
    if (colon == std::string_view::npos || scheme.empty())
        kv::raise(PyExc_ValueError, "the URL has no scheme; http or https is needed");
    if (scheme != "http" && scheme != "https")
        kv::raise(PyExc_ValueError, "URL scheme '" + scheme + "' is not supported; http or https is needed");
    if (s.substr(colon, 3) != "://") kv::raise(PyExc_ValueError, "the URL has no host after its scheme");

    std::size_t path = s.find_first_of("/?#", colon + 3);
    if (path == std::string_view::npos) path = s.size();
    std::string out(s.substr(0, path));
    for (std::size_t i = path; i < s.size(); ++i) {
        unsigned char c = (unsigned char) s[i];
        if (c == '%' && i + 2 < s.size() && is_hex((unsigned char) s[i + 1]) && is_hex((unsigned char) s[i + 2]))
            out += '%';
        else if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}%", c))
            put_escape(out, c);
        else
            out += char(c);
    }
    for (unsigned char c : out.substr(0, path))
        if (c <= 0x20 || c == 0x7F) kv::raise(PyExc_ValueError, "the URL's host part holds a blank or a control character");
    return out;
}

// `value` as the bytes of a header value: text only, Latin-1, no line
// breaks.  Messages never quote the value.
std::string header_value(const char *name, nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        kv::raise(PyExc_TypeError, std::string("the ") + name + " header value must be text, not " +
                                       kv::type_name_of(value));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    const int kind = PyUnicode_KIND(value.ptr());
    const void *data = PyUnicode_DATA(value.ptr());
    std::string out;
    out.reserve((std::size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c > 0xFF)
            kv::raise(PyExc_ValueError, std::string("the ") + name + " header value holds a character outside Latin-1");
        if (c == '\r' || c == '\n' || c == '\0')
            kv::raise(PyExc_ValueError, std::string("the ") + name + " header value holds a line break or a NUL");
        out += char(c);
    }
    return out;
}

// ---------------------------------------------------------------- requests

// The bound of one request in milliseconds (0: none) from `timeout`.
long timeout_ms(nb::handle timeout) {
    if (timeout.is_none()) return 0;
    double secs = PyFloat_AsDouble(timeout.ptr());
    if (secs == -1.0 && PyErr_Occurred()) kv::throw_python();
    if (std::isinf(secs) && secs > 0) return 0;
    if (!(secs > 0)) kv::raise(PyExc_ValueError, "the time-out must be a positive number of seconds");
    double ms = std::ceil(secs * 1000.0);
    return ms >= double(LONG_MAX) ? 0 : long(ms);
}

// What every request takes from the client and the environment.
void prepare(Transfer &t, nb::handle self, nb::handle url) {
    t.url = wire_url(url);
    t.timeout_ms = timeout_ms(getattr_(self, "timeout"));
    // Read here, with the GIL held: the interpreter changes the environment
    // only while it holds the GIL.
    for (const char *var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char *v = getenv(var);
        if (v && *v) {
            t.cainfo = v;
            break;
        }
    }
    t.watch_signals = PyThread_get_thread_ident() == g_main_thread;
    t.client = self.ptr();
}

// Enters `t` among the requests in flight, unless its client is cancelled
// (then it is abandoned before it starts); leaves it there for the life of
// the object.
class Live {
public:
    explicit Live(Transfer &t) : t_(t) {
        std::lock_guard<std::mutex> lock(g_live_mu);
        if (is_cancelled(t.client)) {
            t.abandoned = true;
            return;
        }
        g_live.push_back(&t);
        entered_ = true;
    }
    ~Live() {
        if (!entered_) return;
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live.erase(std::find(g_live.begin(), g_live.end(), &t_));
    }
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

private:
    Transfer &t_;
    bool entered_ = false;
};

// Sends `t`.  A time-out gives a null object; another failure of the
// transfer raises ConnectionError (ValueError for a URL libcurl cannot use);
// an error raised by a signal handler during the transfer is raised again
// here.
nb::object send(Transfer &t) {
    bool no_memory = false;
    {
        Live live(t);
        if (!t.abandoned) {
            nb::gil_scoped_release nogil;
            try {
                perform(t);
            } catch (const std::bad_alloc &) {
                no_memory = true;
            }
        }
    }
    if (t.interrupt) {
        PyObject *exc = t.interrupt;
        t.interrupt = nullptr;
        kv::restore_exception(exc);
        Py_DECREF(exc);
        kv::throw_python();
    }
    if (t.abandoned) {
        std::string().swap(t.reply);
        kv::raise(PyExc_ConnectionError, "the request was cancelled: its client was closed");
    }
    if (t.refused != Transfer::NONE || no_memory || t.rc == CURLE_OUT_OF_MEMORY) {
        std::string().swap(t.reply);
        if (t.refused == Transfer::TOO_LARGE)
            kv::raise(PyExc_ValueError, "the reply is larger than " + std::to_string(kMaxReplyBytes >> 20) +
                                            " MiB once decoded; it was not read");
        kv::raise(PyExc_MemoryError, "not enough memory for the reply");
    }
    if (t.rc == CURLE_OPERATION_TIMEDOUT) return nb::object();
    if (t.rc == CURLE_SEND_FAIL_REWIND)
        kv::raise(PyExc_ConnectionError, std::string(curl_easy_strerror(CURLE_GOT_NOTHING)) +
                                             ": the connection closed before the reply came; the request "
                                             "is not sent a second time");
    if (t.rc != CURLE_OK) {
        std::string msg = curl_easy_strerror(t.rc);
        if (t.errbuf[0]) {
            std::string detail = t.errbuf;
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
            msg += ": " + detail;
        }
        const bool bad_url = t.rc == CURLE_URL_MALFORMAT || t.rc == CURLE_UNSUPPORTED_PROTOCOL;
        kv::raise(bad_url ? PyExc_ValueError : PyExc_ConnectionError, msg);
    }
    RawReply r;
    r.status = t.status;
    r.content = nb::steal(PyBytes_FromStringAndSize(t.reply.data(), (Py_ssize_t) t.reply.size()));
    if (!r.content.is_valid()) kv::throw_python();
    r.charset = charset_of(t.content_type);
    return nb::cast(std::move(r));
}

RawReply &raw(nb::handle reply) { return nb::cast<RawReply &>(reply); }

// The reply text of a failed status.
nb::object reply_text(nb::handle reply) { return raw(reply).text(); }

nb::object timed_out() { return response(false, txt(""), txt("Timeout"), nb::none()); }

// Runs one request operation.  An error of the Exception family becomes the
// generic failure, with the error's text, or with the error itself when
// `keep_error`; anything else (an interrupt, an exit) passes through.  Memory
// that runs out while the request is made is an error like any other.
template <class F>
nb::object outcome(F &&body, bool keep_error = false) {
    try {
        try {
            return body();
        } catch (const std::bad_alloc &) {
            PyErr_SetString(PyExc_MemoryError, "not enough memory for the request");
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        e.restore();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
        nb::object err = kv::take_exception();
        if (keep_error) return response(false, txt(""), err, nb::none());
        PyObject *s = PyObject_Str(err.ptr());
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
            PyErr_Clear();
            s = PyUnicode_FromString(kv::type_name_of(err).c_str());
            if (!s) kv::throw_python();
        }
        return response(false, txt(""), nb::steal(s), nb::none());
    }
}

nb::object concat(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// The headers every request operation but the connection check sends, in
// wire order, and the gzip decoding of the reply.
void content_headers(Transfer &t, const char *content_type) {
    t.headers.push_back(std::string("Content-Type: ") + content_type);
    t.headers.push_back("Accept-Encoding: gzip");
    t.headers.push_back("Expect:");  // no 100-continue round trip
    t.gzip = true;
}

// The lookup of a return code's text in the module's table.
nb::object contents_of(nb::handle code) {
    PyObject *table = g.code_table.get();  // borrowed
    if (!table) kv::throw_python();
    nb::object it = checked(PyObject_GetIter(table));
    while (PyObject *entry_ptr = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(entry_ptr);
        nb::object sc = item(entry, "SYSTEMCODE");
        int eq = PyObject_RichCompareBool(sc.ptr(), code.ptr(), Py_EQ);
        if (eq < 0) kv::throw_python();
        if (eq) return item(entry, "CONTENTS");
    }
    if (PyErr_Occurred()) kv::throw_python();
    // Not in the table: the fixed prefix and the code as text.
    nb::object code_text = checked(PyObject_Str(code.ptr()));
    return concat(txt("錯誤代碼"), code_text);
}

nb::object do_query(nb::handle self, nb::handle function, nb::handle request) {
    return outcome([&]() -> nb::object {
        Transfer t;
        t.method = Transfer::POST;
        prepare(t, self, concat(getattr_(self, "url"), getattr_(self, "path")));

        char stamp[9];
        kv::stamp9(stamp);
        nb::dict head;
        head["TIME"] = nb::str(stamp, 9);
        head["FUNCTION"] = function;
        head["SYSTEMCODE"] = getattr_(self, "systemcode");
        head["RETURECODE"] = nb::str("");
        nb::dict root;
        root["HEAD"] = head;
        root["BODY"] = request;
        nb::dict envelope;
        envelope["ROOT"] = root;
        t.body = "data=";
        form_encode(t.body, json_text(envelope));

        content_headers(t, "application/x-www-form-urlencoded");

        nb::object reply = send(t);
        if (!reply.is_valid()) return timed_out();
        long status = raw(reply).status;
        if (status != 200) return response(false, status_of(status), reply_text(reply), nb::none());

        nb::object parsed = kv::read_json(reply_text(reply));
        nb::object root_v = item(parsed, "ROOT");
        nb::object code = item(item(root_v, "HEAD"), "RETURNCODE");
        nb::str zero("0");
        int ok = PyObject_RichCompareBool(code.ptr(), zero.ptr(), Py_EQ);
        if (ok < 0) kv::throw_python();
        if (ok) return response(true, status_of(200), txt(""), item(item(root_v, "BODY"), "DATA"));
        nb::str body_key("BODY");
        int has_body = PySequence_Contains(root_v.ptr(), body_key.ptr());
        if (has_body < 0) kv::throw_python();
        if (has_body) return response(false, status_of(200), item(root_v, "BODY"), nb::none());
        return response(false, status_of(200), contents_of(code), nb::none());
    });
}

// The raw reply of `post` and `get`: the reply itself on 200, its text else.
nb::object raw_outcome(Transfer &t) {
    nb::object reply = send(t);
    if (!reply.is_valid()) return timed_out();
    long status = raw(reply).status;
    if (status == 200) return response(true, status_of(200), txt(""), reply);
    return response(false, status_of(status), reply_text(reply), nb::none());
}

nb::object do_post(nb::handle self, nb::handle route, nb::handle data) {
    return outcome([&]() -> nb::object {
        Transfer t;
        t.method = Transfer::POST;
        prepare(t, self, concat(concat(getattr_(self, "url"), getattr_(self, "path")), route));
        t.body = json_text(data);
        content_headers(t, "application/json");
        return raw_outcome(t);
    });
}

nb::object do_get(nb::handle self, nb::handle route, nb::handle params, nb::handle token) {
    return outcome([&]() -> nb::object {
        Transfer t;
        t.method = Transfer::GET;
        nb::object url = concat(concat(getattr_(self, "url"), getattr_(self, "path")), route);
        if (!params.is_none()) {
            nb::object query = checked(PyObject_CallFunctionObjArgs(g.urlencode, params.ptr(), Py_True, nullptr));
            if (PyObject_IsTrue(query.ptr()) == 1) {
                nb::str q("?");
                int has_query = PySequence_Contains(url.ptr(), q.ptr());
                if (has_query < 0) kv::throw_python();
                url = concat(concat(url, has_query ? txt("&") : txt("?")), query);
            }
        }
        prepare(t, self, url);
        content_headers(t, "application/json");
        std::string key = header_value("X-API-KEY", token);
        // "Name;" is how libcurl sends a header with an empty value.  A value
        // of blanks only is empty on the wire too (a field value carries no
        // surrounding blanks), and libcurl would drop "Name:  " altogether.
        const bool blank = key.find_first_not_of(" \t\v\f") == std::string::npos;
        t.headers.insert(t.headers.end() - 1, blank ? std::string("X-API-KEY;") : "X-API-KEY: " + key);
        return raw_outcome(t);
    });
}

nb::object do_connect_test(nb::handle self) {
    return outcome(
        [&]() -> nb::object {
            // Scheme and host of the base URL: pieces 0 and 2 of url.split("/").
            nb::object url = getattr_(self, "url");
            nb::object pieces = checked(PyObject_CallMethod(url.ptr(), "split", "s", "/"));
            nb::object first = checked(PySequence_GetItem(pieces.ptr(), 0));
            nb::object host = checked(PySequence_GetItem(pieces.ptr(), 2));
            nb::object target = concat(concat(first, txt("//")), host);
            Transfer t;
            t.method = Transfer::HEAD;
            prepare(t, self, target);
            nb::object reply = send(t);
            if (!reply.is_valid()) return timed_out();
            long status = raw(reply).status;
            if (status == 200) return response(true, status_of(200), txt(""), nb::none());
            return response(false, status_of(status), txt(""), nb::none());
        },
        true);
}

// ---------------------------------------------------------------- cancellation

// Called when a cancelled client goes: forgets it.
PyObject *forget_client(PyObject *, PyObject *ref) noexcept {
    PyObject *dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        for (auto it = g_cancelled.begin(); it != g_cancelled.end(); ++it)
            if (it->second == ref) {
                dropped = it->second;
                g_cancelled.erase(it);
                break;
            }
    }
    Py_XDECREF(dropped);
    Py_RETURN_NONE;
}

PyMethodDef g_forget_def = {"_forget_client", forget_client, METH_O, nullptr};
PyObject *g_forget = nullptr;

// Ends the requests that `client` is making now and refuses its later ones
// at once: each answers as a failure.  The service that made the client
// calls this as it closes, so that no query of the closed service waits on
// the server.  A client that cannot be referenced weakly is not remembered:
// only its requests in flight end.
void cancel_requests(nb::handle client) {
    bool known;
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        known = is_cancelled(client.ptr());
    }
    if (!known) {
        PyObject *ref = PyWeakref_NewRef(client.ptr(), g_forget);
        if (!ref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) kv::throw_python();
            PyErr_Clear();
        } else {
            std::lock_guard<std::mutex> lock(g_live_mu);
            try {
                g_cancelled.emplace_back(client.ptr(), ref);
            } catch (const std::bad_alloc &) {
                Py_DECREF(ref);
                throw;
            }
        }
    }
    std::lock_guard<std::mutex> lock(g_live_mu);
    for (Transfer *t : g_live) {
        if (t->client != client.ptr()) continue;
        t->cancelled = true;
        if (t->multi) curl_multi_wakeup(t->multi);
    }
}

// ---------------------------------------------------------------- bindings

nb::object init_method(kv::Args a) {
    nb::handle self = a[0];
    nb::setattr(self, "url", a[1]);
    nb::setattr(self, "path", a[2]);
    nb::setattr(self, "systemcode", a[3].ptr() ? nb::borrow(a[3]) : txt("API"));
    nb::setattr(self, "timeout", a[4].ptr() ? nb::borrow(a[4]) : nb::object(nb::int_(30)));
    return nb::none();
}

nb::object query_method(kv::Args a) {
    return do_query(a[0], a[1], a[2]);
}

nb::object post_method(kv::Args a) {
    return do_post(a[0], a[1], a[2]);
}

nb::object get_method(kv::Args a) {
    nb::object token = a[3].ptr() ? nb::borrow(a[3]) : txt("");
    return do_get(a[0], a[1], a[2].ptr() ? a[2] : nb::none(), token);
}

nb::object connect_test_method(kv::Args a) {
    return do_connect_test(a[0]);
}

nb::object change_url_method(kv::Args a) {
    nb::setattr(a[0], "url", a[1]);
    return nb::none();
}

nb::object map_method(kv::Args a) {
    return contents_of(a[0]);
}

const char *const kCodes[][2] = {
    {"0", "成功"},
    {"1", "查無資料"},
    {"2", "輸入格式錯誤"},
    {"3", "日期超過區間範圍"},
    {"700", "訊息平台錯誤"},
    {"701", "智慧單錯誤"},
    {"881", "AS400 連線失敗"},
    {"991", "驗章失敗"},
    {"992", "後臺連線失敗"},
    {"993", "DB連線錯誤"},
    {"998", "系統錯誤"},
    {"999", "WEB系統錯誤"},
};

}  // namespace

NB_MODULE(hobrin, m) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) kv::raise(PyExc_ImportError, "libcurl could not be initialised");

    nb::object threading = nb::module_::import_("threading");
    g_main_thread = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));

    nb::object json = nb::module_::import_("json");
    g.dumps = nb::object(json.attr("dumps")).release().ptr();
    g.loads = nb::object(json.attr("loads")).release().ptr();
    g.urlencode = nb::object(nb::module_::import_("urllib.parse").attr("urlencode")).release().ptr();
    g.code_table.bind(m, "SystemCodeMapping");

    nb::class_<RawReply>(m, "RawReply")
        .def_prop_ro("status_code", [](RawReply &r) { return r.status; })
        .def_prop_ro("content", [](RawReply &r) { return r.content; })
        .def_prop_ro("text", [](RawReply &r) { return r.text(); })
        .def("__repr__", [](RawReply &r) { return "<RawReply [" + std::to_string(r.status) + "]>"; });

    nb::object response_cls = kv::make_dataclass(
        m, "HttpResponse",
        {{"ok", "object"}, {"statuscode", "object"}, {"errormessage", "object"}, {"data", "object"}});
    m.attr("HttpResponse") = response_cls;
    g.response = response_cls.inc_ref().ptr();

    nb::list table;
    for (const auto &row : kCodes) {
        nb::dict entry;
        entry["SYSTEMCODE"] = nb::str(row[0]);
        entry["CONTENTS"] = nb::str(row[1]);
        table.append(entry);
    }
    m.attr("SystemCodeMapping") = table;
    using kv::Wording, kv::Kind;
    kv::define_all(m, nullptr, m,
                   {{{"map_return_code_to_contents", {"return_code"}, 1, Wording::Python, Kind::Function}, map_method}});

    g_forget = PyCFunction_New(&g_forget_def, nullptr);
    if (!g_forget) kv::throw_python();
    m.def("_cancel_requests", [](nb::handle client) { cancel_requests(client); }, nb::arg("client").none(),
          "Ends the requests that `client` makes now and refuses its later ones; for the service that made it, "
          "as it closes.");

    nb::dict attrs;
    kv::define_all(m, "Hobrin", attrs,
                   {
                       {{"__init__", {"self", "url", "path", "systemcode", "timeout"}, 3, Wording::Python}, init_method},
                       {{"query", {"self", "fucntion", "request"}, 3, Wording::Python}, query_method},
                       {{"post", {"self", "route", "data"}, 3, Wording::Python}, post_method},
                       {{"get", {"self", "route", "params", "token"}, 2, Wording::Python}, get_method},
                       {{"connect_test", {"self"}, 1, Wording::Python}, connect_test_method},
                       {{"change_url", {"self", "url"}, 2, Wording::Python}, change_url_method},
                   });
    m.attr("Hobrin") = kv::make_class(m, "Hobrin", attrs);
}
