// The shared life cycle of the TCP services; see service.hpp.
//
// Every step reads and writes the instance's attributes through the
// interpreter, so values a script stored (a replaced list, a callback, a
// stand-in settings object) are what the service uses.  Names the service
// uses from other modules (Gavrel, BackgroundLogger, the frame classes, ...)
// are looked up in the service module's own name space at each use, as the
// module had imported them.
#include "service/service.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/guard.hpp"
#include "support/outcome.hpp"
#include "support/untrusted.hpp"
#include "support/wait.hpp"

#include <string>
#include <vector>

namespace kv::service {
namespace {

// ------------------------------------------------------------------ plumbing

// A callback's name and record: its own, or its stream's.
const char *name_of(const Profile &p, const Callback &cb) {
    return cb.kind >= 0 ? p.streams[cb.kind].callback : cb.name;
}
const char *record_of(const Profile &p, const Callback &cb) {
    return cb.kind >= 0 ? p.streams[cb.kind].record : cb.record;
}

// The initial value of one constructor attribute.
enum class Init { none, false_, number, queue, list, made };

struct Attr {
    const char *name;
    Init init;
    int number = 0;               // Init::number
    const char *made = nullptr;   // Init::made: the class of the module to build
};

// The constructor attributes, in the order a script sees them: the shared
// state, the callbacks, the made object, then each kind's queue, slot and
// list, the one subscription list, and the disconnect bookkeeping.
std::vector<Attr> attributes(const Profile &p) {
    std::vector<Attr> out = {
        {"_usersettings", Init::none}, {"_gavrel", Init::none}, {"logger", Init::none}, {"_enabled", Init::false_}};
    for (const Callback &cb : p.callbacks)
        if (cb.on_instance) out.push_back({name_of(p, cb), Init::none});
    if (p.made.name) out.push_back({p.made.name, Init::made, 0, p.made.cls});
    for (const Stream &k : p.streams)
        if (k.queue) out.push_back({k.queue, Init::queue});
    for (const Stream &k : p.streams)
        if (k.temp) out.push_back({k.temp, Init::none});
    for (const Stream &k : p.streams)
        if (k.subscribes) out.push_back({k.subscribes, Init::list});
    if (p.subscribes) out.push_back({p.subscribes, Init::list});
    if (p.timeoutinterval >= 0) out.push_back({"timeoutinterval", Init::number, p.timeoutinterval});
    out.push_back({"last_disconnect_seconds", Init::number, 0});
    out.push_back({"last_disconnect_status", Init::false_});
    return out;
}

struct Runtime {
    const Profile *p;
    std::vector<Attr> attrs;
    // The names of the service module's namespace the core reads.
    mutable kv::ModuleGlobals globals;
};

nb::object msg011(const Runtime &rt) { return rt.globals.error_text("MSG011"); }

// time.time(), looked up at each call.
nb::object clock() {
    static PyObject *time_module = nullptr;
    return call(get(kv::imported(time_module, "time"), "time"), {});
}

// Seconds since the reference time, more than the settings' interval?  The
// interval is taken as a number also when the settings give it as text; a
// value that is no number fails with a short text naming it.
bool past_interval(nb::handle self, nb::handle settings) {
    nb::object diff = nb::steal(PyNumber_Subtract(clock().ptr(), get(self, "last_disconnect_seconds").ptr()));
    if (!diff.ptr()) kv::throw_python();
    kv::Owned interval = get(settings, "intervalSeconds");
    if (!PyFloat_Check(interval.ptr()) && !PyLong_Check(interval.ptr()))
        interval = kv::setting_number(interval, "intervalSeconds", kv::SettingRule::non_negative);
    return compare(diff, interval, Py_GT);
}

// A failure of on_error while a handler reports: it leaves the handler as it
// is, without being reported again.
struct ReportFailed {
    nb::python_error error;
};

void report_from_handler(nb::handle self, nb::handle value) {
    try {
        report(self, value);
    } catch (nb::python_error &e) {
        throw ReportFailed{std::move(e)};
    }
}

// A failure inside a connection handler (called by the client's own threads)
// goes to the service's on_error like every other service failure, and to
// its log; only a failure of on_error itself leaves the handler.
template <class F>
void handled(nb::handle self, const char *label, F &&body) {
    try {
        body();
    } catch (ReportFailed &f) {
        throw std::move(f.error);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        kv::report_line(self, concat({nb::str(label), text(e.value())}));
        kv::let_go(e);
    }
}

// Closes a client for good.  The handlers it holds (bound methods of the
// service) make a cycle with the service that the collector breaks.
void retire(nb::handle client) { call(get(client, "close"), {}); }

// ------------------------------------------------------------------ construction

nb::object init_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    static PyObject *queue_cls = nullptr;
    for (const Attr &at : rt.attrs) {
        nb::object v;
        switch (at.init) {
            case Init::none: v = nb::none(); break;
            case Init::false_: v = nb::borrow(Py_False); break;
            case Init::number: v = nb::int_(at.number); break;
            case Init::queue: v = call(kv::imported(queue_cls, "queue", "Queue"), {}); break;
            case Init::list: v = nb::steal(PyList_New(0)); break;
            case Init::made: v = call(rt.globals.get(at.made), {}); break;
        }
        set(self, at.name, v);
    }
    return nb::none();
}

// ------------------------------------------------------------------ start and server functions

nb::object start_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    const Profile &p = *rt.p;

    // A login retried after a failure starts again on a service whose client
    // may still run: that client and its log end first, so there are never
    // two connections and two sets of handlers.
    kv::Owned previous = get_or_none(self, "_gavrel");
    if (!previous.is_none()) retire(previous);
    kv::Owned previous_log = get_or_none(self, "logger");
    if (!previous_log.is_none()) call(get(previous_log, "close"), {});
    if (p.hooks.restarting) p.hooks.restarting(p, self);

    set(self, "logger", kv::open_log(rt.globals.get("BackgroundLogger"), p.log_file));

    const Channel &ch = *p.channel;
    nb::object spec = rt.globals.get(ch.spec);
    nb::object alive = ch.alive_names_api ? call(get(spec, "alive"), {nb::str("API")}) : call(get(spec, "alive"), {});
    nb::object heads = nb::steal(PySet_New(nullptr));
    nb::object head_cls = ch.head_class ? rt.globals.get(ch.head_class) : spec;
    for (const char *h : p.heads)
        if (PySet_Add(heads.ptr(), get(head_cls, h).ptr()) < 0) kv::throw_python();

    kv::Owned settings = get(self, "_usersettings");
    kv::Owned host = get(settings, p.host_key), port = get(settings, p.port_key);
    nb::object gkw = nb::make_tuple("on_connected", "on_disonnected", "on_alive", "on_message", "on_error");
    kv::Owned h1 = get(self, "_gavrel_on_connected"), h2 = get(self, "_gavrel_on_disconnected"),
              h3 = get(self, "_gavrel_on_alive"), h4 = get(self, "_gavrel_on_message"),
              h5 = get(self, "_gavrel_on_error");
    PyObject *gargs[] = {host.ptr(), port.ptr(), alive.ptr(), heads.ptr(), h1.ptr(),
                         h2.ptr(),   h3.ptr(),   h4.ptr(),    h5.ptr()};
    kv::Owned client = kv::call_array(rt.globals.get("Gavrel"), gargs, 4, gkw.ptr());
    // A connection the client ends itself (a server switch) is told to the
    // service only.
    if (p.hooks.disconnected) set(client, "_on_ended", get(self, "_gavrel_on_ended"));
    set(self, "_gavrel", client);

    kv::Owned enabled = get(settings, p.auth);
    set(self, "_enabled", enabled);

    if (p.hooks.prepared) p.hooks.prepared(p, self, settings);
    if (equals_false(enabled)) return nb::none();

    if (get(client, "host").is_none()) {
        nb::str refusal("不允許連線");
        kv::report_line(self, refusal);
        return nb::none();
    }
    if (p.hooks.connecting) p.hooks.connecting(p, self, settings);
    call(get(self, "_connect"), {});
    if (p.hooks.started) p.hooks.started(p, self);
    return nb::none();
}

nb::object connect_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    if (equals_false(get(self, "_enabled"))) return nb::none();
    kv::Owned client = get(self, "_gavrel");
    log(self,
        concat({nb::str("connecting to server "), text(get(client, "host")), nb::str(" "), text(get(client, "port"))}));
    call(get(client, "connect"), {});
    return nb::none();
}

// Whether a server function refuses: not entitled, or not started at all
// (no client or no settings to answer from).
bool server_refused(const Profile &p, nb::handle self, bool needs_settings) {
    if (get_or_none(self, "_gavrel").is_none()) return true;
    if (needs_settings && get_or_none(self, "_usersettings").is_none()) return true;
    if (!equals_false(get(self, "_enabled"))) return false;
    return p.getters_refuse_always || !get(self, "on_error").is_none();
}

nb::object refusal_pair(const Runtime &rt, nb::handle self) {
    nb::object text = msg011(rt);
    report(self, text);
    return kv::result(false, text);
}

nb::object current_server_op(const Runtime &rt, kv::Args a) {
    if (server_refused(*rt.p, a[0], false)) return refusal_pair(rt, a[0]);
    kv::Owned client = get(a[0], "_gavrel");
    return nb::make_tuple(get(client, "host"), get(client, "port"));
}

nb::object server_list_op(const Runtime &rt, kv::Args a) {
    if (server_refused(*rt.p, a[0], true)) return refusal_pair(rt, a[0]);
    return get(get(a[0], "_usersettings"), rt.p->servers_key);
}

nb::object switch_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0], name = a[1];
    const Switch &sw = rt.p->switch_;

    auto not_entitled = [&] {
        return get_or_none(self, "_gavrel").is_none() || get_or_none(self, "_usersettings").is_none() ||
               equals_false(get(self, "_enabled"));
    };
    if (sw.checks_first && not_entitled()) return refusal_pair(rt, self);
    log(self, concat({nb::str("set_severbyname "), text(name), nb::str(" begin")}));
    if (!sw.checks_first && not_entitled()) {
        report(self, sw.refusal ? nb::object(nb::str(sw.refusal)) : msg011(rt));
        return nb::none();
    }

    kv::Owned table = get(get(self, "_usersettings"), rt.p->servers_key);
    PyObject *entry = PyObject_GetItem(table.ptr(), name.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) kv::throw_python();
        PyErr_Clear();
        nb::str unknown(sw.unknown);
        report(self, unknown);
        if (sw.pairs) return kv::result(false, unknown);
        return nb::borrow(Py_False);
    }
    nb::object server = nb::steal(entry);
    kv::Owned client = get(self, "_gavrel");
    set(client, "host", get(server, "ip"));
    set(client, "port", get(server, "port"));
    call(get(self, "_connect"), {});
    log(self, nb::str("set_severbyname OK"));
    if (sw.pairs) return kv::result(true, nb::str(""));
    return nb::borrow(Py_True);
}

nb::object getter_op(const ListGetter &lg, kv::Args a) {
    nb::handle self = a[0];
    if (equals_false(get(self, "_enabled"))) {
        if (lg.refusal_is_list) return nb::steal(PyList_New(0));
        return nb::none();
    }
    log(self, nb::str(lg.first_line));
    kv::Owned list = get(self, lg.list);
    Py_ssize_t n = PyObject_Length(list.ptr());
    if (n < 0) kv::throw_python();
    log(self, concat({nb::str(lg.count_label), nb::str(" "), text(nb::int_(n))}));
    return list;
}

// ------------------------------------------------------------------ handlers

// callback(*args) under the callback guard: an ordinary exception goes to
// on_error as the exception itself; a failure of on_error leaves.
void guarded_callback(nb::handle self, nb::handle callback, PyObject *const *args, std::size_t n) {
    if (!truth(callback)) return;
    const kv::CallbackGuard guard(self, kv::CallbackGuard::on_error_attr, kv::CallbackGuard::HandlerFailure::propagate);
    guard.call(callback, args, n);
}

// _callback(callback, *args)
nb::object callback_op(const Runtime &, kv::Args a) {
    guarded_callback(a[0], a[1], a.rest(), a.rest_count());
    return nb::none();
}

void sendall(nb::handle sock, nb::handle frame) { call(get(sock, "sendall"), {frame}); }

// Lets the script's threads write on a new connection: until then their
// frames wait, so that the connection's own frames go first.  A socket
// without a gate (a stand-in) has nothing to open.
void open_gate(nb::handle sock) {
    kv::Owned open = get_or_none(sock, "_open_gate");
    if (!open.is_none()) call(open, {});
}

nb::object connecting_frame(const Runtime &rt, nb::handle userid) {
    const Channel &ch = *rt.p->channel;
    nb::object spec = rt.globals.get(ch.spec);
    if (ch.userid_bytes) {
        return call(get(spec, "connecting"), {call_method(userid, "encode", {nb::str("utf-8")})});
    }
    return call(get(spec, "connecting"), {userid});
}

nb::object on_connected_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    // A connection that completes while close is under way (the settings
    // already dropped) is left alone: the client is about to be closed.
    kv::Owned settings = get(self, "_usersettings");
    if (settings.is_none()) return nb::none();
    if (rt.p->hooks.connected) rt.p->hooks.connected(*rt.p, self);
    kv::Owned sock;
    try {
        log(self, a[1]);
        set(self, "last_disconnect_status", Py_False);
        kv::Owned userid = get(settings, "userid");
        sock = get(get(self, "_gavrel"), "socket");
        sendall(sock, connecting_frame(rt, userid));
        if (rt.p->hooks.registering) rt.p->hooks.registering(*rt.p, self, userid, sock);
        open_gate(sock);  // before the script's callback, which may wait for other threads
        kv::Owned cb = get(self, "on_connected");
        guarded_callback(self, cb, nullptr, 0);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (sock.is_valid()) open_gate(sock);  // nothing more of its own goes out; on_error may wait for others
        kv::report_line(self, concat({nb::str("gavrel_on_connected -Exception "), text(e.value())}));
        kv::let_go(e);
    }
    return nb::none();
}

nb::object on_disconnected_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    kv::Owned settings = get(self, "_usersettings");
    if (settings.is_none()) return nb::none();   // close under way
    handled(self, "gavrel_on_disconnected -Exception ", [&] {
        log(self, a[1]);
        if (compare(get(self, "last_disconnect_seconds"), nb::int_(0), Py_EQ))
            set(self, "last_disconnect_seconds", clock());
        if (past_interval(self, settings) && !truth(get(self, "last_disconnect_status"))) {
            report_from_handler(self, nb::str("disconnected"));
            set(self, "last_disconnect_seconds", clock());
            set(self, "last_disconnect_status", Py_True);
        }
    });
    if (rt.p->hooks.disconnected)
        handled(self, "gavrel_on_disconnected -Exception ", [&] { rt.p->hooks.disconnected(*rt.p, self); });
    kv::Owned cb = get(self, "on_disonnected");
    guarded_callback(self, cb, nullptr, 0);
    return nb::none();
}

// The client ended its connection to make another (a server switch): to
// the service as a drop, to the script nothing.
nb::object on_ended_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    if (get(self, "_usersettings").is_none()) return nb::none();   // close under way
    handled(self, "gavrel_on_ended -Exception ", [&] { rt.p->hooks.disconnected(*rt.p, self); });
    return nb::none();
}

nb::object on_error_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0], error = a[1];
    const Profile &p = *rt.p;
    kv::Owned settings = get(self, "_usersettings");
    if (settings.is_none()) return nb::none();   // close under way
    handled(self, "gavrel_on_error -Exception ", [&] {
        if (p.error_logs_first) log(self, error);
        if (past_interval(self, settings) && !truth(get(self, "last_disconnect_status")) &&
            !get(self, "on_error").is_none())
            report_from_handler(self, concat({nb::str(p.error_label), text(error)}));
        if (!p.error_logs_first) log(self, error);
    });
    return nb::none();
}

nb::object on_alive_op(const Runtime &, kv::Args a) {
    handled(a[0], "gavrel_on_alive -Exception ", [&] { log(a[0], a[1]); });
    return nb::none();
}

// Frames are dropped until the service can decode them.
nb::object on_message_op(const Runtime &rt, kv::Args a) { return nb::none(); }

// ------------------------------------------------------------------ close

nb::object close_op(const Runtime &rt, kv::Args a) {
    nb::handle self = a[0];
    const Profile &p = *rt.p;
    set(self, "_enabled", Py_False);
    // Queries waiting on the server answer now, as ones made after the close.
    if (p.hooks.closing) p.hooks.closing(p, self);
    for (const Stream &k : p.streams)
        if (k.temp) set(self, k.temp, nb::none());
    set(self, "_usersettings", nb::none());
    kv::Owned client = get(self, "_gavrel");
    if (truth(client)) retire(client);
    kv::Owned logger = get(self, "logger");
    if (truth(logger)) call(get(logger, "close"), {});
    if (p.hooks.closed) p.hooks.closed(p, self);
    return nb::none();
}

// ------------------------------------------------------------------ class

}  // namespace

void define_service(nb::module_ m, const Profile &p) {
    // Lives as long as the process, as the class's methods do.
    auto *runtime = new Runtime{&p, attributes(p), {}};
    runtime->globals.bind(m, {"Error", "BackgroundLogger", p.channel->spec, "Gavrel"});
    if (p.channel->head_class) runtime->globals.bind(m, {p.channel->head_class});
    if (p.made.cls) runtime->globals.bind(m, {p.made.cls});
    const Runtime &rt = *runtime;

    nb::dict attrs;
    nb::dict annotations;
    for (const Callback &cb : p.callbacks) {
        const char *name = name_of(p, cb), *rec = record_of(p, cb);
        const std::string record = rec ? rec : "Any";
        annotations[name] = nb::str(("Optional[Callable[[Any, " + record + "], None]]").c_str());
        if (cb.on_class) attrs[name] = nb::none();
    }
    attrs["__annotations__"] = annotations;

    using kv::Wording;
    const char *event = p.channel->event;
    kv::define_all(m, p.cls, attrs,
                   {
                       {{"__init__", {"self"}, 1, Wording::Python}, {rt, init_op}},
                       {{"start", {"self"}, 1, Wording::Python}, {rt, start_op}},
                       {{"_connect", {"self"}, 1, Wording::Python}, {rt, connect_op}},
                       {{"get_current_server", {"self"}, 1, Wording::Python, kv::Kind::Method, "目前連結主機"},
                        {rt, current_server_op}},
                       {{"get_server_list", {"self"}, 1, Wording::Python, kv::Kind::Method, "透過可連結主機"},
                        {rt, server_list_op}},
                       {{"set_sever_by_name",
                         {"self", "servername"},
                         2,
                         Wording::Python,
                         kv::Kind::Method,
                         "透過主機名稱切換連結主機"},
                        {rt, switch_op}},
                       {{"_gavrel_on_message", {"self", "message"}, 2, Wording::Python}, {rt, on_message_op}},
                       {{"_gavrel_on_connected", {"self", event}, 2, Wording::Python}, {rt, on_connected_op}},
                       {{"_gavrel_on_disconnected", {"self", event}, 2, Wording::Python}, {rt, on_disconnected_op}},
                       {{"_gavrel_on_alive", {"self", "error"}, 2, Wording::Python}, {rt, on_alive_op}},
                       {{"_gavrel_on_error", {"self", "error"}, 2, Wording::Python}, {rt, on_error_op}},
                       {{"_callback",
                         {"self", "callback"},
                         2,
                         Wording::Python,
                         kv::Kind::Method,
                         kv::kCallbackDoc,
                         /*rest=*/true},
                        {rt, callback_op}},
                       {{"close", {"self"}, 1, Wording::Python, kv::Kind::Method, "關閉物件"}, {rt, close_op}},
                   });
    for (const ListGetter &lg : p.getters)
        attrs[lg.method] =
            kv::define(m, p.cls, {lg.method, {"self"}, 1, Wording::Python, kv::Kind::Method, lg.doc}, {lg, getter_op});
    if (p.hooks.disconnected)
        attrs["_gavrel_on_ended"] =
            kv::define(m, p.cls, {"_gavrel_on_ended", {"self"}, 1, Wording::Python}, {rt, on_ended_op});
    if (p.hooks.methods) p.hooks.methods(p, m, attrs);
    m.attr(p.cls) = kv::make_class(m, p.cls, attrs, p.doc);
}

}  // namespace kv::service
