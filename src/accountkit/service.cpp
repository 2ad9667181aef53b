// Life cycle and queries of the account services (see account.hpp).
#include "accountkit/account.hpp"
#include "support/outcome.hpp"
#include "support/interp.hpp"
#include "support/wait.hpp"

#include <cstring>

namespace kv::accountkit {

namespace {

// ---------------------------------------------------------------- objects

// A line of texts and str() of values, joined with nothing between.
class Line {
public:
    Line &text(const char *t) {
        parts_.append(nb::str(t));
        return *this;
    }
    Line &value(nb::handle v) {
        parts_.append(kv::text(v));
        return *this;
    }
    nb::object done() const {
        nb::str empty("");
        return own(PyUnicode_Join(empty.ptr(), parts_.ptr()));
    }

private:
    nb::list parts_;
};

// The keyword names of the calls made here, made once.
struct Keywords {
    PyObject *error = Py_BuildValue("(s)", "error");
};

const Keywords &keywords() {
    static const Keywords k;
    if (!k.error) raise(PyExc_MemoryError, "");
    return k;
}

// ---------------------------------------------------------------- reports

nb::object settings(nb::handle self) { return get(self, "_usersettings"); }

// self.logger.log(line)
void log(nb::handle self, nb::handle line) { call_method(get(self, "logger"), "log", {line}); }

void log(nb::handle self, const char *line) { log(self, nb::str(line)); }

// on_error(value) when set, positionally or as the keyword `error`.  What
// the callback raises goes on to the caller.  The callback is held as an
// Owned: one that sets another in its place leaves this the last reference.
void report(nb::handle self, nb::handle value, bool by_keyword = false) {
    Owned cb = get(self, "on_error");
    if (is_unset(cb)) return;
    if (!by_keyword) {
        call(cb, {value});
        return;
    }
    PyObject *argv[2] = {nullptr, value.ptr()};
    call_array(cb, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords().error);
}

void report(nb::handle self, const char *text) { report(self, nb::str(text)); }

// A callback without arguments, when set.
void notify(nb::handle self, const char *name) {
    Owned cb = get(self, name);
    if (!is_unset(cb)) call(cb, {});
}

// on_connected() after a good test; else on_error("連線失敗") and
// on_disconnected().
void tell_outcome(nb::handle self, nb::handle reply) {
    if (equals(get(reply, "ok"), Py_True)) {
        notify(self, "on_connected");
        return;
    }
    report(self, "連線失敗");
    notify(self, "on_disconnected");
}

// ---------------------------------------------------------------- queries

// The reply record: cls(ok=..., error=..., data=...), `data` left out when
// `with_data` is false.
nb::object make_reply(Service &s, const Query &q, bool ok, nb::handle error, nb::handle data, bool with_data = true) {
    return reply_record(s.globals.get(q.reply), ok, error, with_data ? data : nb::handle());
}

// A refusal before any request: reported, answered, nothing logged.
nb::object refuse(Service &s, const Query &q, nb::handle self, nb::handle text) {
    report(self, text);
    return make_reply(s, q, false, text, nb::none(), q.answer != Answer::Verdict);
}

nb::object build_body(const Query &q, const nb::handle *args, nb::handle account,
                      const std::vector<nb::object> &strikes) {
    nb::dict body;
    for (const BodyKey &k : q.body) {
        nb::object v;
        switch (k.src) {
            case Src::Arg: v = nb::borrow(args[k.index]); break;
            case Src::Company: v = get(account, "company"); break;
            case Src::Groupno: v = get(account, "groupno"); break;
            case Src::Text: v = nb::str(k.text); break;
            case Src::Strike: v = strikes[(std::size_t) k.index]; break;
        }
        body[k.key] = v;
    }
    return body;
}

// The rows of an accepted answer: a list, or a TypeError.
void require_rows(nb::handle data) {
    if (!PyList_Check(data.ptr()))
        raise(PyExc_TypeError, "the answer's data is not a list of rows but " + type_name_of(data));
}

nb::object accepted(Service &s, const Query &q, nb::handle self, nb::handle data) {
    nb::str empty("");
    switch (q.answer) {
        case Answer::First: {
            require_rows(data);
            if (PyList_GET_SIZE(data.ptr()) == 0) raise(PyExc_IndexError, "the answer holds no row");
            nb::object row = nb::borrow(PyList_GET_ITEM(data.ptr(), 0));
            kv::Owned record = call(s.globals.get(q.row), {row});
            return make_reply(s, q, true, empty, record);
        }
        case Answer::Rows: {
            require_rows(data);
            nb::object cls = s.globals.get(q.row);
            nb::list records;
            // Index by index: a row record may not change the list, but a
            // replaced class could.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
                nb::object row = nb::borrow(PyList_GET_ITEM(data.ptr(), i));
                records.append(call(cls, {row}));
            }
            return make_reply(s, q, true, empty, records);
        }
        case Answer::Verdict: {
            if (data.is_none() || (PyList_Check(data.ptr()) && PyList_GET_SIZE(data.ptr()) == 0)) {
                nb::str none_text("沒有資料");
                report(self, none_text);
                return make_reply(s, q, false, none_text, nb::none(), false);
            }
            require_rows(data);
            nb::object first = nb::borrow(PyList_GET_ITEM(data.ptr(), 0));
            nb::object verdict = own(PyObject_GetItem(first.ptr(), nb::str("TAG2").ptr()));
            int yes = PyObject_RichCompareBool(verdict.ptr(), nb::str("00").ptr(), Py_EQ);
            if (yes < 0) throw_python();
            if (yes) return make_reply(s, q, true, empty, nb::none(), false);
            nb::object why = own(PyObject_GetItem(first.ptr(), nb::str("TAG3").ptr()));
            return make_reply(s, q, false, why, nb::none(), false);
        }
    }
    return nb::none();
}

// The steps up to the answer; any error of the Exception family raised in
// them is the caller's to handle.
nb::object query_steps(Service &s, const Query &q, nb::handle self, const nb::handle *args) {
    if (equals_false(get(self, "_enabled"))) return refuse(s, q, self, s.globals.error_text("MSG011"));

    Line begin;
    for (const Piece &p : q.begin) {
        begin.text(p.text);
        if (p.arg >= 0) begin.value(args[p.arg]);
    }
    log(self, begin.done());

    if (!truth(call_method(get(self, "_limmiter"), "check_count_by_minute", {})))
        return refuse(s, q, self, s.globals.error_text("MSG012"));

    kv::Owned account = call_method(get(settings(self), "accounts"), "get", {args[q.actno]});
    if (account.is_none()) return refuse(s, q, self, s.globals.error_text("MSG005"));

    std::vector<nb::object> strikes;
    for (const StrikeCheck &c : q.strikes) {
        nb::object t = strike_text(args[c.arg]);
        if (!t.is_valid()) return refuse(s, q, self, nb::str(c.refusal));
        strikes.push_back(std::move(t));
    }

    nb::object body = build_body(q, args, account, strikes);
    log(self, Line().text(q.label).text(" -send ").value(body).done());

    kv::Owned reply = call_method(get(self, "hobrin"), "query", {nb::str(q.code), body});
    // Closed while the request ran: close cancelled it, or its late reply is
    // dropped; the query answers as one made after the close.
    if (equals_false(get(self, "_enabled"))) return refuse(s, q, self, s.globals.error_text("MSG011"));
    log(self, Line().text(q.label).text(" -response ").value(reply).done());

    if (truth(get(reply, "ok"))) return accepted(s, q, self, get(reply, "data"));
    kv::Owned why = get(reply, "errormessage");
    report(self, why, q.error_by_keyword);
    return make_reply(s, q, false, why, nb::none(), q.answer != Answer::Verdict);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

const char *op_name(Op op) {
    switch (op) {
        case Op::Init: return "__init__";
        case Op::Start: return "start";
        case Op::CurrentServer: return "get_current_server";
        case Op::ServerList: return "get_server_list";
        case Op::Switch: return "set_sever_by_name";
        case Op::Close: return "close";
    }
    return "";
}

namespace {

void init(Service &, nb::handle self) {
    for (const char *name : {"on_error", "on_connected", "on_disconnected", "_usersettings", "logger"})
        set(self, name, nb::none());
    set(self, "_enabled", nb::bool_(false));
}

void start(Service &s, nb::handle self) {
    nb::object us = settings(self);
    kv::Owned address = get(us, "rindal_default_serverip");
    nb::str path("/WS_GetJson");
    set(self, "hobrin", call(s.globals.get("Hobrin"), {address, path}));

    // A log still open from an earlier start (a login tried again without a
    // logout) is closed first, so its writer does not linger.
    kv::Owned previous = get(self, "logger");
    if (truth(previous)) call_method(previous, "close", {});
    set(self, "logger", open_log(s.globals.get("BackgroundLogger"), s.log_file));

    set(self, "_enabled", get(us, s.auth));
    set(self, "_limmiter", call(s.globals.get("Limiter"), {get(us, s.limit), nb::int_(60000)}));

    nb::str refused("不允許連線");
    if (equals_false(get(self, "_enabled"))) {
        report(self, refused);
        return;
    }
    if (get(us, "rindal_default_serverip").is_none()) {
        if (s.report_then_log) {
            report(self, refused);
            log(self, refused);
        } else {
            log(self, refused);
            report(self, refused);
        }
        return;
    }
    kv::Owned reply = call_method(get(self, "hobrin"), "connect_test", {});
    tell_outcome(self, reply);
    log(self, Line()
                  .text("connect server -")
                  .value(get(settings(self), "rindal_default_serverip"))
                  .text(" ")
                  .value(reply)
                  .done());
}

// (False, Error.MSG011), reported, when the service is not entitled; else
// null.
nb::object not_entitled(Service &s, nb::handle self) {
    if (!equals_false(get(self, "_enabled"))) return nb::object();
    nb::object text = s.globals.error_text("MSG011");
    report(self, text);
    return kv::result(false, text);
}

nb::object current_server(Service &s, nb::handle self) {
    if (nb::object refused = not_entitled(s, self); refused.is_valid()) return refused;
    return get(get(self, "hobrin"), "url");
}

nb::object server_list(Service &s, nb::handle self) {
    if (nb::object refused = not_entitled(s, self); refused.is_valid()) return refused;
    return get(settings(self), s.servers);
}

nb::object switch_server(Service &s, nb::handle self, nb::handle name) {
    // Before the first start there is no log yet: the line is skipped and
    // the service answers as one that is not entitled.
    kv::Owned logger = get(self, "logger");
    if (!logger.is_none()) log(self, Line().text("set_severbyname ").value(name).text(" begin").done());
    if (equals_false(get(self, "_enabled"))) {
        report(self, "不允許連線");
        return nb::none();
    }
    kv::Owned server = call_method(get(settings(self), s.servers), "get", {name});
    if (server.is_none()) {
        report(self, s.unknown_server);
        return nb::bool_(false);
    }
    kv::Owned hobrin = get(self, "hobrin");
    call_method(hobrin, "change_url", {get(server, "ip")});
    tell_outcome(self, call_method(hobrin, "connect_test", {}));
    log(self, "set_severbyname OK");
    return call_method(get(self, "hobrin"), "connect_test", {});
}

void close(Service &, nb::handle self) {
    set(self, "_enabled", nb::bool_(false));
    // A query waiting on the server answers now, as one made after the close.
    PyObject *client = PyObject_GetAttrString(self.ptr(), "hobrin");
    if (!client) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python();
        PyErr_Clear();   // never started
    } else {
        kv::cancel_requests(nb::steal(client));
    }
    kv::Owned logger = get(self, "logger");
    if (truth(logger)) call_method(logger, "close", {});
}

}  // namespace

nb::object run_op(Service &s, Op op, const nb::handle *a) {
    switch (op) {
        case Op::Init: init(s, a[0]); return nb::none();
        case Op::Start: start(s, a[0]); return nb::none();
        case Op::CurrentServer: return current_server(s, a[0]);
        case Op::ServerList: return server_list(s, a[0]);
        case Op::Switch: return switch_server(s, a[0], a[1]);
        case Op::Close: close(s, a[0]); return nb::none();
    }
    return nb::none();
}

nb::object run_query(Service &s, const Query &q, nb::handle self, const nb::handle *args) {
    try {
        return query_steps(s, q, self, args);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object failure = nb::borrow(e.value());
        nb::object text = Line().text(q.label).text(" -Exception ").value(failure).done();
        report(self, text);
        log(self, text);
        return make_reply(s, q, false, failure, nb::none());
    }
}

// ---------------------------------------------------------------- binding

const char *doc_of(const char *method) {
    static const char *const docs[][2] = {
        {"start", "啟動服務"},
        {"get_current_server", "目前連結主機"},
        {"get_server_list", "透過可連結主機"},
        {"set_sever_by_name", "透過主機名稱切換連結主機"},
        {"close", "關閉物件"},
        {"get_margin", "查詢保證金"},
        {"get_position", "查詢即時部位"},
        {"get_unliquidation", "查詢未平倉彙總"},
        {"get_combine", "申請組拆功能"},
        {"get_net", "申請買賣並存沖銷"},
    };
    for (const auto &d : docs)
        if (std::strcmp(d[0], method) == 0) return d[1];
    return nullptr;
}

namespace {

template <Op O>
nb::object op_body(Service &s, Args a) {
    const nb::handle h[2] = {a[0], O == Op::Switch ? a[1] : nb::handle()};
    return run_op(s, O, h);
}

template <Op O>
Def op(Service &s) {
    const char *name = op_name(O);
    Decl d{name, {"self"}, 1, Wording::Python, Kind::Method, doc_of(name)};
    if (O == Op::Switch) {
        d.params.push("servername");
        d.required = 2;
    }
    return {d, {s, op_body<O>}};
}

// The class, with the names its engine reads bound to the module.
void define_class(nb::module_ m, Service &s, nb::dict methods) {
    nb::object hobrin = nb::module_::import_("korvane.core.hobrin");
    m.attr("Hobrin") = hobrin.attr("Hobrin");
    m.attr("HttpResponse") = hobrin.attr("HttpResponse");
    m.attr("Limiter") = nb::module_::import_("korvane.core.limiter").attr("Limiter");
    m.attr("BackgroundLogger") = nb::module_::import_("korvane.core.logger").attr("BackgroundLogger");
    m.attr("Error") = nb::module_::import_("korvane.core.error").attr("Error");
    reexport(m, s.records);
    m.attr(s.name) = make_class(m, s.name, methods);
    s.globals.bind(m, {"Hobrin", "Limiter", "BackgroundLogger", "Error"});
    for (const Query &q : s.queries) {
        if (q.row) s.globals.bind(m, {q.row});
        s.globals.bind(m, {q.reply});
    }
}

// A query's parameters after the instance come from its table; one left
// out is given its fallback text.
nb::object query_body(const Query &q, Args a) {
    const std::size_t n = q.params.size() + 1;
    nb::handle h[kMaxParams];
    std::vector<nb::object> fallbacks;
    fallbacks.reserve(q.params.size());
    for (std::size_t i = 0; i < n; ++i) {
        h[i] = a[i];
        if (!a.given(i)) {
            fallbacks.emplace_back(nb::str(q.params[i - 1].fallback));
            h[i] = fallbacks.back();
        }
    }
    return run_query(*q.service, q, h[0], h + 1);
}

// The query's declaration, worded as the interpreter words its argument
// errors ("Pexolm.get_margin() missing 1 required positional argument:
// 'currency'").
Decl query_decl(const Query &q) {
    Decl d{q.name, {"self"}, 1, Wording::Python, Kind::Method, doc_of(q.name)};
    for (const Param &p : q.params) {
        d.params.push(p.name);
        if (!p.fallback) ++d.required;
    }
    return d;
}

}  // namespace

void define_service(nb::module_ m, Service &s) {
    nb::dict methods;
    define_all(m, s.name, methods,
               {op<Op::Init>(s), op<Op::Start>(s), op<Op::CurrentServer>(s), op<Op::ServerList>(s), op<Op::Switch>(s),
                op<Op::Close>(s)});
    for (Query &q : s.queries) {
        q.service = &s;
        methods[q.name] = define(m, s.name, query_decl(q), {q, query_body});
    }
    define_class(m, s, methods);
}

}  // namespace kv::accountkit
