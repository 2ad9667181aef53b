// The HTTP(S) client of the package: login, master data, order and account
// queries and bar history all go through `Hobrin`, and every outcome comes
// back as a `HttpResponse`, never as an exception.
//
// `Hobrin` is a plain class: its four attributes live in the instance and are
// read at every request.  The JSON text that goes out is written by the
// interpreter's own json module, replies are read by it too, so numbers, key
// order and escapes are exactly the interpreter's.  The transfer itself is
// the libcurl layer of src/http/ (TLS always verified, http and https only,
// no redirects, connections reused, reply bodies bounded), run without the
// GIL; on the main thread a pending Ctrl-C ends the transfer and the
// KeyboardInterrupt reaches the caller.
//
// Everything handed to a script is an interpreter object (the reply record,
// the raw reply, texts, bytes): a script may keep any of them for as long as
// it likes, including in a global that a thread still running at exit keeps
// alive for ever, and the exit stays silent.
// Nothing here writes a log line or prints, and no text form made here holds
// a request body, a header value or a token.
#include "http/text.hpp"
#include "http/transfer.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"
#include "support/args.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"
#include "support/untrusted.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

unsigned long g_main_thread = 0;  // ident of the interpreter's main thread

// ---------------------------------------------------------------- module state

struct Globals {
    PyObject *dumps = nullptr;       // json.dumps
    PyObject *urlencode = nullptr;   // urllib.parse.urlencode
    PyObject *response = nullptr;    // HttpResponse
    PyObject *raw_reply = nullptr;   // RawReply
    kv::GlobalName code_table;       // SystemCodeMapping, read at every call
    // The slots of a RawReply, interned once.
    PyObject *s_status = nullptr;
    PyObject *s_content = nullptr;
    PyObject *s_charset = nullptr;
    PyObject *s_text = nullptr;
};
Globals g;

nb::object item(nb::handle obj, const char *key) {
    nb::str k(key);
    return kv::own(PyObject_GetItem(obj.ptr(), k.ptr()));
}

nb::object txt(const char *s) { return nb::str(s); }

nb::object response(bool ok, nb::handle status, nb::handle message, nb::handle data) {
    PyObject *args[4] = {ok ? Py_True : Py_False, status.ptr(), message.ptr(), data.ptr()};
    return kv::call_array(g.response, args, 4);
}

nb::object status_of(long status) { return nb::int_(status); }

// The JSON text of `value` in the interpreter's default form, as bytes.
std::string json_text(nb::handle value) {
    kv::Owned s = kv::call(g.dumps, {value});
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) kv::throw_python();
    return std::string(p, (std::size_t) n);
}

// ---------------------------------------------------------------- raw reply

// A reply body as text: in the charset its Content-Type names, else (none
// named, or one that names no text codec here) as UTF-8; bytes that do not
// decode become U+FFFD.
nb::object decode_text(const char *p, Py_ssize_t n, const char *charset) {
    PyObject *s = nullptr;
    if (*charset) {
        s = PyUnicode_Decode(p, n, charset, "replace");
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
            PyErr_Clear();
        }
    }
    if (!s) s = PyUnicode_DecodeUTF8(p, n, "replace");
    return kv::own(s);
}

// The text of a finished transfer's body.
nb::object reply_text(const kv::http::Result &res) {
    return decode_text(res.body.data(), (Py_ssize_t) res.body.size(), kv::http::charset_of(res.content_type).c_str());
}

// The server's reply as the callers of `post` and `get` read it: the status,
// the body bytes with any gzip encoding undone, and the body as text.  An
// ordinary class of the interpreter with four slots: the status, the body
// bytes, the charset's name as the server sent it (bytes, empty: none) and
// the text, made at the first read.

nb::object raw_reply(const kv::http::Result &res) {
    auto *type = (PyTypeObject *) g.raw_reply;
    nb::object r = kv::own(type->tp_alloc(type, 0));
    nb::object content = kv::own(PyBytes_FromStringAndSize(res.body.data(), (Py_ssize_t) res.body.size()));
    const std::string cs = kv::http::charset_of(res.content_type);
    nb::object charset = kv::own(PyBytes_FromStringAndSize(cs.data(), (Py_ssize_t) cs.size()));
    nb::object status = status_of(res.status);
    for (auto [name, value] : {std::pair<PyObject *, nb::handle>{g.s_status, status},
                               {g.s_content, content},
                               {g.s_charset, charset},
                               {g.s_text, Py_None}})
        if (PyObject_SetAttr(r.ptr(), name, value.ptr()) < 0) kv::throw_python();
    return r;
}

// Replies come from requests only.
nb::object raw_new(kv::Args) { kv::raise(PyExc_TypeError, "cannot create 'korvane.core.hobrin.RawReply' instances"); }

// A reply holds no state worth keeping past its request.
nb::object raw_reduce(kv::Args) { kv::raise(PyExc_TypeError, "cannot pickle 'korvane.core.hobrin.RawReply' object"); }

nb::object raw_status_code(kv::Args a) { return kv::get(a[0], g.s_status); }

nb::object raw_content(kv::Args a) { return kv::get(a[0], g.s_content); }

nb::object raw_text(kv::Args a) {
    kv::Owned cached = kv::get(a[0], g.s_text);
    if (!cached.is_none()) return cached;
    kv::Owned content = kv::get(a[0], g.s_content);
    char *p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(content.ptr(), &p, &n) < 0) kv::throw_python();
    kv::Owned charset = kv::get(a[0], g.s_charset);
    const char *cs = PyBytes_AsString(charset.ptr());
    if (!cs) kv::throw_python();
    nb::object text = decode_text(p, n, cs);
    if (PyObject_SetAttr(a[0].ptr(), g.s_text, text.ptr()) < 0) kv::throw_python();
    return text;
}

nb::object raw_repr(kv::Args a) {
    kv::Owned status = kv::get(a[0], g.s_status);
    return kv::own(PyUnicode_FromFormat("<RawReply [%S]>", status.ptr()));
}

// ---------------------------------------------------------------- encodings

// A URL text ready for the wire (the rules are kv::http::wire_url's).
std::string wire_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) kv::raise(PyExc_TypeError, "the URL must be text, not " + kv::type_name_of(url));
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(url.ptr(), &n);
    if (!p) kv::throw_python();
    std::string out;
    std::string why = kv::http::wire_url(std::string_view(p, (std::size_t) n), out);
    if (!why.empty()) kv::raise(PyExc_ValueError, why);
    return out;
}

// `value` as the bytes of a header value: text only, Latin-1, no line
// breaks.  Messages never quote the value.
std::string header_value(const char *name, nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        kv::raise(PyExc_TypeError,
                  std::string("the ") + name + " header value must be text, not " + kv::type_name_of(value));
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

// One request as the client makes it: the transfer, and whether it runs on
// the main thread, where a pending Ctrl-C must end it.
struct Outgoing {
    kv::http::Request req;
    bool watch_signals = false;
};

// What every request takes from the client and the environment.
void prepare(Outgoing &o, nb::handle self, nb::handle url) {
    o.req.url = wire_url(url);
    o.req.timeout_ms = timeout_ms(kv::get(self, "timeout"));
    // Read here, with the GIL held: the interpreter changes the environment
    // only while it holds the GIL.
    o.req.ca_file = kv::http::ca_file_from_env();
    o.watch_signals = PyThread_get_thread_ident() == g_main_thread;
    o.req.owner = self.ptr();
}

// Sends `o` and fills `res` with the complete reply; false on a time-out.
// Another failure of the transfer raises ConnectionError (ValueError for a
// URL libcurl cannot use or a reply too large to read, MemoryError when
// memory ran out); an error raised by a signal handler during the transfer
// is raised again here.
bool send(Outgoing &o, kv::http::Result &res) {
    PyObject *interrupt = nullptr;  // owned
    if (o.watch_signals) {
        // Runs on this thread without the GIL: lets the interpreter run its
        // signal handlers; one that raised ends the transfer.
        o.req.stop = [&interrupt]() {
            PyGILState_STATE st = kv::ensure_gil();
            bool stop = false;
            if (PyErr_CheckSignals() < 0) {
                interrupt = kv::take_exception().release().ptr();
                stop = true;
            }
            PyGILState_Release(st);
            return stop;
        };
    }
    {
        kv::NoGil nogil;
        res = kv::http::perform(o.req);
    }
    o.req.stop = nullptr;
    if (interrupt) {
        kv::restore_exception(interrupt);
        Py_DECREF(interrupt);
        kv::throw_python();
    }
    using kv::http::Failure;
    switch (res.failure) {
        case Failure::None: return true;
        case Failure::TimedOut: return false;
        case Failure::TooLarge:
        case Failure::BadUrl: kv::raise(PyExc_ValueError, res.message);
        case Failure::NoMemory: kv::raise(PyExc_MemoryError, "not enough memory for the reply");
        case Failure::Stopped: kv::raise(PyExc_ConnectionError, "the request was ended before its reply came");
        case Failure::Cancelled: kv::raise(PyExc_ConnectionError, "the request was cancelled: its client was closed");
        case Failure::NoResend:
        case Failure::Transfer: break;
    }
    kv::raise(PyExc_ConnectionError, res.message);
}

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
        kv::Owned err = kv::take_exception();
        if (keep_error) return response(false, txt(""), err, nb::none());
        PyObject *s = kv::parked_on_exit([&] { return PyObject_Str(err.ptr()); });
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
            PyErr_Clear();
            s = PyUnicode_FromString(kv::type_name_of(err).c_str());
            if (!s) kv::throw_python();
        }
        return response(false, txt(""), nb::steal(s), nb::none());
    }
}

// The headers every request operation but the connection check sends, in
// wire order, and the gzip decoding of the reply.
void content_headers(kv::http::Request &req, const char *content_type) {
    req.headers.push_back(std::string("Content-Type: ") + content_type);
    req.headers.push_back("Accept-Encoding: gzip");
    req.headers.push_back("Expect:");  // no 100-continue round trip
    req.gzip = true;
}

// The lookup of a return code's text in the module's table.
nb::object contents_of(nb::handle code) {
    PyObject *table = g.code_table.get();  // borrowed
    if (!table) kv::throw_python();
    nb::object it = kv::own(PyObject_GetIter(table));
    while (PyObject *entry_ptr = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(entry_ptr);
        nb::object sc = item(entry, "SYSTEMCODE");
        int eq = PyObject_RichCompareBool(sc.ptr(), code.ptr(), Py_EQ);
        if (eq < 0) kv::throw_python();
        if (eq) return item(entry, "CONTENTS");
    }
    if (PyErr_Occurred()) kv::throw_python();
    // Not in the table: the fixed prefix and the code as text.
    nb::object code_text = kv::own(PyObject_Str(code.ptr()));
    return kv::add(txt("錯誤代碼"), code_text);
}

nb::object do_query(nb::handle self, nb::handle function, nb::handle request) {
    return outcome([&]() -> nb::object {
        Outgoing o;
        o.req.method = kv::http::Method::Post;
        prepare(o, self, kv::add(kv::get(self, "url"), kv::get(self, "path")));

        char stamp[9];
        kv::stamp9(stamp);
        nb::dict head;
        head["TIME"] = nb::str(stamp, 9);
        head["FUNCTION"] = function;
        head["SYSTEMCODE"] = kv::get(self, "systemcode");
        head["RETURECODE"] = nb::str("");
        nb::dict root;
        root["HEAD"] = head;
        root["BODY"] = request;
        nb::dict envelope;
        envelope["ROOT"] = root;
        o.req.body = "data=";
        kv::http::form_encode(o.req.body, json_text(envelope));

        content_headers(o.req, "application/x-www-form-urlencoded");

        kv::http::Result res;
        if (!send(o, res)) return timed_out();
        if (res.status != 200) return response(false, status_of(res.status), reply_text(res), nb::none());

        nb::object parsed = kv::read_json(reply_text(res));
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
nb::object raw_outcome(Outgoing &o) {
    kv::http::Result res;
    if (!send(o, res)) return timed_out();
    if (res.status == 200) return response(true, status_of(200), txt(""), raw_reply(res));
    return response(false, status_of(res.status), reply_text(res), nb::none());
}

nb::object do_post(nb::handle self, nb::handle route, nb::handle data) {
    return outcome([&]() -> nb::object {
        Outgoing o;
        o.req.method = kv::http::Method::Post;
        prepare(o, self, kv::add(kv::add(kv::get(self, "url"), kv::get(self, "path")), route));
        o.req.body = json_text(data);
        content_headers(o.req, "application/json");
        return raw_outcome(o);
    });
}

nb::object do_get(nb::handle self, nb::handle route, nb::handle params, nb::handle token) {
    return outcome([&]() -> nb::object {
        Outgoing o;
        o.req.method = kv::http::Method::Get;
        nb::object url = kv::add(kv::add(kv::get(self, "url"), kv::get(self, "path")), route);
        if (!params.is_none()) {
            kv::Owned query = kv::call(g.urlencode, {params, Py_True});
            if (PyObject_IsTrue(query.ptr()) == 1) {
                nb::str q("?");
                int has_query = PySequence_Contains(url.ptr(), q.ptr());
                if (has_query < 0) kv::throw_python();
                url = kv::add(kv::add(url, has_query ? txt("&") : txt("?")), query);
            }
        }
        prepare(o, self, url);
        content_headers(o.req, "application/json");
        std::string key = header_value("X-API-KEY", token);
        // "Name;" is how libcurl sends a header with an empty value.  A value
        // of blanks only is empty on the wire too (a field value carries no
        // surrounding blanks), and libcurl would drop "Name:  " altogether.
        const bool blank = key.find_first_not_of(" \t\v\f") == std::string::npos;
        o.req.headers.insert(o.req.headers.end() - 1, blank ? std::string("X-API-KEY;") : "X-API-KEY: " + key);
        return raw_outcome(o);
    });
}

nb::object do_connect_test(nb::handle self) {
    return outcome(
        [&]() -> nb::object {
            // Scheme and host of the base URL: pieces 0 and 2 of url.split("/").
            kv::Owned url = kv::get(self, "url");
            kv::Owned pieces = kv::call_method(url, "split", {nb::str("/")});
            nb::object first = kv::own(PySequence_GetItem(pieces.ptr(), 0));
            nb::object host = kv::own(PySequence_GetItem(pieces.ptr(), 2));
            nb::object target = kv::add(kv::add(first, txt("//")), host);
            Outgoing o;
            o.req.method = kv::http::Method::Head;
            prepare(o, self, target);
            kv::http::Result res;
            if (!send(o, res)) return timed_out();
            const long status = res.status;
            if (status == 200) return response(true, status_of(200), txt(""), nb::none());
            return response(false, status_of(status), txt(""), nb::none());
        },
        true);
}

// ---------------------------------------------------------------- cancellation

// The clients whose requests are cancelled for good (a service that closes
// cancels the clients it made; a new start makes new ones), each with a weak
// reference to it that forgets it when the client goes, so that its address
// never stands for a later client.  Guarded by the GIL.
std::vector<std::pair<PyObject *, PyObject *>> g_cancelled;  // (client, weak reference to it)

// Called when a cancelled client goes: forgets it.
PyObject *forget_client(PyObject *, PyObject *ref) noexcept {
    for (auto it = g_cancelled.begin(); it != g_cancelled.end(); ++it)
        if (it->second == ref) {
            kv::http::forget(it->first);
            g_cancelled.erase(it);
            Py_DECREF(ref);
            break;
        }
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
    bool known = false;
    for (const auto &c : g_cancelled)
        if (c.first == client.ptr()) known = true;
    bool for_good = known;
    if (!known) {
        PyObject *ref = PyWeakref_NewRef(client.ptr(), g_forget);
        if (!ref) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) kv::throw_python();
            PyErr_Clear();
        } else {
            try {
                g_cancelled.emplace_back(client.ptr(), ref);
            } catch (const std::bad_alloc &) {
                Py_DECREF(ref);
                kv::http::cancel(client.ptr(), false);
                throw;
            }
            for_good = true;
        }
    }
    if (!kv::http::cancel(client.ptr(), for_good)) {
        // Not remembered: forget the weak reference too, so that the two
        // lists agree.
        PyObject *ref = g_cancelled.back().second;
        g_cancelled.pop_back();
        Py_DECREF(ref);
        throw std::bad_alloc();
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

nb::object query_method(kv::Args a) { return do_query(a[0], a[1], a[2]); }

nb::object post_method(kv::Args a) { return do_post(a[0], a[1], a[2]); }

nb::object get_method(kv::Args a) {
    nb::object token = a[3].ptr() ? nb::borrow(a[3]) : txt("");
    return do_get(a[0], a[1], a[2].ptr() ? a[2] : nb::none(), token);
}

nb::object connect_test_method(kv::Args a) { return do_connect_test(a[0]); }

nb::object change_url_method(kv::Args a) {
    nb::setattr(a[0], "url", a[1]);
    return nb::none();
}

nb::object map_method(kv::Args a) { return contents_of(a[0]); }

const char *const kCodes[][2] = {
    {"0", "成功"},           {"1", "查無資料"},     {"2", "輸入格式錯誤"},     {"3", "日期超過區間範圍"},
    {"700", "訊息平台錯誤"}, {"701", "智慧單錯誤"}, {"881", "AS400 連線失敗"}, {"991", "驗章失敗"},
    {"992", "後臺連線失敗"}, {"993", "DB連線錯誤"}, {"998", "系統錯誤"},       {"999", "WEB系統錯誤"},
};

}  // namespace

NB_MODULE(hobrin, m) {
    using kv::Wording, kv::Kind;
    if (!kv::http::init()) kv::raise(PyExc_ImportError, "libcurl could not be initialised");

    nb::object threading = nb::module_::import_("threading");
    g_main_thread = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));

    nb::object json = nb::module_::import_("json");
    g.dumps = nb::object(json.attr("dumps")).release().ptr();
    g.urlencode = nb::object(nb::module_::import_("urllib.parse").attr("urlencode")).release().ptr();
    g.code_table.bind(m, "SystemCodeMapping");

    g.s_status = PyUnicode_InternFromString("_status");
    g.s_content = PyUnicode_InternFromString("_content");
    g.s_charset = PyUnicode_InternFromString("_charset");
    g.s_text = PyUnicode_InternFromString("_text");
    if (!g.s_status || !g.s_content || !g.s_charset || !g.s_text) kv::throw_python();
    nb::dict raw_attrs;
    raw_attrs["__slots__"] =
        nb::make_tuple(nb::handle(g.s_status), nb::handle(g.s_content), nb::handle(g.s_charset), nb::handle(g.s_text));
    kv::define_all(m, "RawReply", raw_attrs,
                   {
                       {{"__new__", {"cls"}, 1, Wording::Python, Kind::Static}, raw_new},
                       {{"__reduce_ex__", {"self", "protocol"}, 2, Wording::Python}, raw_reduce},
                       {{"status_code", {"self"}, 1, Wording::Python}, raw_status_code},
                       {{"content", {"self"}, 1, Wording::Python}, raw_content},
                       {{"text", {"self"}, 1, Wording::Python}, raw_text},
                       {{"__repr__", {"self"}, 1, Wording::Python}, raw_repr},
                   });
    nb::handle property = (PyObject *) &PyProperty_Type;
    for (const char *name : {"status_code", "content", "text"}) raw_attrs[name] = property(raw_attrs[name]);
    nb::object raw_cls = kv::make_class(m, "RawReply", raw_attrs);
    m.attr("RawReply") = raw_cls;
    g.raw_reply = raw_cls.inc_ref().ptr();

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
    kv::define_all(
        m, nullptr, m,
        {{{"map_return_code_to_contents", {"return_code"}, 1, Wording::Python, Kind::Function}, map_method}});

    g_forget = PyCFunction_New(&g_forget_def, nullptr);
    if (!g_forget) kv::throw_python();
    m.def(
        "_cancel_requests", [](nb::handle client) { cancel_requests(client); }, nb::arg("client").none(),
        "Ends the requests that `client` makes now and refuses its later ones; for the service that made it, "
        "as it closes.");

    nb::dict attrs;
    kv::define_all(
        m, "Hobrin", attrs,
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
