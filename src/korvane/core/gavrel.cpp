// korvane.core.gavrel: the TCP client `Gavrel` as the interpreter sees it.
// The client itself is described in gavrel.hpp.
#include "gavrel.hpp"

#include "support/args.hpp"
#include "support/exitcount.hpp"

#include <nanobind/stl/string.h>

#include <pthread.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace kv::gavrel {

ModuleState &state() {
    static ModuleState st;
    return st;
}

// ------------------------------------------------------------------ threads

namespace {

// The entry of a client thread.  A thread that the interpreter ends at exit
// is parked where it meets the interpreter (support/wait.hpp); should a road
// reach here unwinding, it is parked here, never unwound further.
template <void (*Body)(nb::handle self, PyObject *const *args, Py_ssize_t nargs)>
PyObject *thread_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    kv::ParkOnUnwind at_exit;
    PyObject *r = nullptr;
    try {
        Body(self, args, nargs);
        r = Py_NewRef(Py_None);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &) {
        kv::set_error_from_current();
    }
    at_exit.passed();
    return r;
}
void receive_body(nb::handle self, PyObject *const *args, Py_ssize_t) {
    const uint64_t gen = PyLong_AsUnsignedLongLong(args[0]);
    std::shared_ptr<Socket> sock = nb::cast<SocketHandle &>(nb::handle(args[1])).s;
    receive_loop(self, gen, std::move(sock));
}

void connect_body(nb::handle self, PyObject *const *args, Py_ssize_t) {
    connect_cycle(self, PyLong_AsUnsignedLongLong(args[0]));
}

// One definition each for the life of the process; every thread's target is
// a function object made from it and bound to its client.
PyMethodDef receive_def = {"_receive_loop", (PyCFunction) (void (*)(void)) thread_entry<receive_body>,
                           METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef connect_def = {"_connect", (PyCFunction) (void (*)(void)) thread_entry<connect_body>,
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

nb::object start_thread(nb::handle self, PyMethodDef *def, nb::tuple args, const char *name) {
    nb::object modname = nb::borrow(state().module).attr("__name__");
    PyObject *fn = PyCFunction_NewEx(def, self.ptr(), modname.ptr());
    if (!fn) kv::throw_python();
    nb::object target = nb::steal(fn);
    nb::object thread_class = nb::borrow(kv::imported(state().thread_class, "threading", "Thread"));
    static PyObject *const kwnames =
        PyTuple_Pack(3, nb::str("target").ptr(), nb::str("args").ptr(), nb::str("name").ptr());
    if (!kwnames) kv::throw_python();
    kv::Owned th = kv::call_kw(thread_class, {target, args, nb::str(name)}, kwnames);
    // Thread.start waits for the thread to run, letting the GIL go.
    kv::call_method(th, "start", {});
    return th;
}

}  // namespace

nb::object start_receive_thread(nb::handle self, uint64_t gen) {
    return start_thread(self, &receive_def, nb::make_tuple(gen, self_of(self).socket), "gavrel-receive");
}

nb::object start_connect_thread(nb::handle self, uint64_t gen) {
    return start_thread(self, &connect_def, nb::make_tuple(gen), "gavrel-connect");
}

// ------------------------------------------------------------------ methods

namespace {

nb::object close_method(kv::Args a) {
    do_close(a[0]);
    return nb::none();
}

nb::object connect_method(kv::Args a) {
    do_connect(a[0]);
    return nb::none();
}

nb::object attempt_method(kv::Args a) {
    connect_cycle(a[0], self_of(a[0]).generation.load());
    return nb::none();
}

nb::object receive_method(kv::Args a) {
    Gavrel &g = self_of(a[0]);
    std::shared_ptr<Socket> s = g.current_socket();
    if (s) receive_loop(a[0], g.generation.load(), s);
    return nb::none();
}

nb::object exception_method(kv::Args a) {
    loss(a[0], self_of(a[0]).generation.load(), nb::borrow(a[1]));
    return nb::none();
}

kv::Owned on_error_of(nb::handle self) { return self_of(self).on_error; }

// _callback(self, callback, *args): the guard as scripts and services call
// it.  As the interface says, an error raised by on_error itself reaches the
// caller here.  Its positional rest (*args) is more than a declaration
// says, so it binds its two named parameters itself.
nb::object callback_body(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Params params{"Gavrel._callback", {"self", "callback"}, 2, kv::Wording::Python};
    PyObject *a[2];
    const Py_ssize_t rest = kv::bind_rest(params, args, nargs, kwnames, a);
    const kv::CallbackGuard guard(a[0], on_error_of, kv::CallbackGuard::HandlerFailure::propagate);
    guard.call(a[1], args + (nargs - rest), std::size_t(rest));
    return nb::none();
}

PyObject *callback_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return kv::to_python([&] { return callback_body(args, nargs, kwnames); });
}

// The frame cutter over a byte string: ([(offset, length), ...], consumed).
nb::object cut_frames_function(kv::Args a) {
    Py_buffer view;
    if (PyObject_GetBuffer(a[0].ptr(), &view, PyBUF_SIMPLE) != 0) kv::throw_python();
    std::vector<FrameCut> cuts;
    const std::size_t consumed =
        cut_frames({static_cast<const unsigned char *>(view.buf), std::size_t(view.len)}, cuts);
    PyBuffer_Release(&view);
    nb::list out;
    for (const FrameCut &c : cuts) out.append(nb::make_tuple(c.offset, c.length));
    return nb::make_tuple(out, consumed);
}

// Clients still open when the interpreter exits, after it has waited for
// every non-daemon thread (so only clients run from daemon threads, or
// whose wait was cut short by Ctrl-C): closed, so that no client thread
// runs into a finalising interpreter.
nb::object close_remaining(kv::Args) {
    std::vector<nb::object> live;
    {
        ModuleState &st = state();
        std::lock_guard<std::mutex> lk(st.live_mu);
        for (Gavrel *g : st.live) {
            if (g->stopped.load()) continue;
            nb::object o = nb::find(g);
            if (o.is_valid()) live.push_back(o);
        }
    }
    for (nb::object &o : live) do_close(o);
    // Judged once the clients' threads are ended.
    kv::exit_count_check();
    return nb::none();
}

// ------------------------------------------------------------------ garbage collector

// A client holds its owner's bound methods and its threads hold the client:
// the collector sees every object the client keeps.
int gavrel_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Gavrel &g = self_of(self);
    for (nb::object *o : {&g.host, &g.port, &g.handshakebuffer, &g.accepthead, &g.on_connected, &g.on_disonnected,
                          &g.on_alive, &g.on_message, &g.on_error, &g.on_ended, &g.alive_interval_obj,
                          &g.reconnect_interval_obj,
                          &g.socket, &g.thread, &g.receive_thread, &g.stop_event})
        Py_VISIT(o->ptr());
    return 0;
}

int gavrel_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    Gavrel &g = self_of(self);
    for (kv::Owned *o : {&g.host, &g.port, &g.handshakebuffer, &g.accepthead, &g.on_connected, &g.on_disonnected,
                         &g.on_alive, &g.on_message, &g.on_error, &g.on_ended, &g.alive_interval_obj,
                         &g.reconnect_interval_obj,
                         &g.socket, &g.thread, &g.receive_thread, &g.stop_event})
        o->reset();
    return 0;
}

PyType_Slot gavrel_slots[] = {
    {Py_tp_traverse, (void *) gavrel_traverse},
    {Py_tp_clear, (void *) gavrel_clear},
    {0, nullptr},
};

}  // namespace

}  // namespace kv::gavrel

using namespace kv::gavrel;

NB_MODULE(gavrel, m) {
    ModuleState &st = state();
    st.module = m.ptr();
    kv::register_module(m);
    // Every public name of the frame module is ours too.
    kv::reexport(m, "korvane.core.zoltem");
    for (const char *mod : {"time", "socket", "select", "threading"}) m.attr(mod) = nb::module_::import_(mod);
    nb::object typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Optional"}) m.attr(name) = typing.attr(name);

    st.default_accepthead = PyList_New(0);
    st.recv_connected = PyUnicode_InternFromString("recv connected");
    st.recv_alive = PyUnicode_InternFromString("recv alive");
    st.disonnected = PyUnicode_InternFromString("disonnected");
    if (!st.default_accepthead || !st.recv_connected || !st.recv_alive || !st.disonnected) kv::throw_python();
    st.let_others_run =
        kv::call(nb::module_::import_("builtins").attr("eval"), {nb::str("lambda: None"), nb::dict()}).release().ptr();

    // The class of the `socket` attribute; reachable through a client's
    // `socket` and kept under a private name.
    nb::class_<SocketHandle>(m, "_Socket")
        .def("sendall", &SocketHandle::sendall, "frame"_a, "Writes the whole frame or raises.")
        .def("close", [](SocketHandle &h) { h.s->close(); })
        .def("fileno", [](SocketHandle &h) { return h.s->fileno(); })
        // The gate of a new connection (see Socket): the connected handler
        // opens it once its own frames are out.
        .def("_open_gate", [](SocketHandle &h) { h.s->open_gate(); })
        .def_prop_ro("_gated", [](SocketHandle &h) { return h.s->gated(); })
        .def_prop_rw(
            "timeout", [](SocketHandle &h) { return h.s->timeout.load(); },
            [](SocketHandle &h, double t) { h.s->timeout.store(t); });

    // Attributes behave as a Python class's own: any object, None included.
#define KV_OBJ_ATTR(name)                                                                                \
    def_prop_rw(                                                                                         \
        #name, [](Gavrel &g) { return nb::object(g.name); }, [](Gavrel &g, nb::object v) { g.name = std::move(v); }, \
        nb::for_setter(nb::arg("value").none()))

    nb::class_<Gavrel> cls(m, "Gavrel", nb::is_weak_referenceable(), nb::type_slots(gavrel_slots));
    cls.def(
           "__init__",
           [](Gavrel *self, nb::args args, nb::kwargs kwargs) {
               static const kv::Params params{
                   "Gavrel.__init__",
                   {"host", "port", "handshakebuffer", "accepthead", "alive_interval", "reconnect_interval",
                    "on_connected", "on_disonnected", "on_alive", "on_message", "on_error"},
                   2,
                   kv::Wording::Python,
                   1};
               PyObject *bound[11];
               kv::bind(params, args, kwargs, bound);
               const kv::Args a(bound);
               auto val = [&](int i, nb::handle dflt) { return nb::borrow(a[i].ptr() ? a[i] : dflt); };
               Gavrel *g = new (self) Gavrel();
               ModuleState &st = state();
               g->host = val(0, nb::none());
               g->port = val(1, nb::none());
               g->handshakebuffer = val(2, nb::none());
               g->accepthead = val(3, st.default_accepthead);
               g->alive_interval_obj = a[4].ptr() ? nb::borrow(a[4]) : nb::object(nb::int_(30));
               g->reconnect_interval_obj = a[5].ptr() ? nb::borrow(a[5]) : nb::object(nb::int_(5));
               g->on_connected = val(6, nb::none());
               g->on_disonnected = val(7, nb::none());
               g->on_alive = val(8, nb::none());
               g->on_message = val(9, nb::none());
               g->on_error = val(10, nb::none());
               g->on_ended = nb::none();
               g->socket = g->thread = g->receive_thread = nb::none();
               g->refresh_intervals();
               g->stop_event = kv::call(kv::imported(state().event_class, "threading", "Event"), {});
           },
           nb::sig("def __init__(self, host, port, handshakebuffer=None, accepthead=[], alive_interval=30, "
                   "reconnect_interval=5, on_connected: Optional[Callable[[Any, Any], None]] = None, "
                   "on_disonnected: Optional[Callable[[Any, Any], None]] = None, "
                   "on_alive: Optional[Callable[[Any, Any], None]] = None, "
                   "on_message: Optional[Callable[[Any, Any], None]] = None, "
                   "on_error: Optional[Callable[[Any, Any], None]] = None) -> None"))
        .KV_OBJ_ATTR(host)
        .KV_OBJ_ATTR(port)
        .KV_OBJ_ATTR(on_connected)
        .KV_OBJ_ATTR(on_disonnected)
        .KV_OBJ_ATTR(on_alive)
        .KV_OBJ_ATTR(on_message)
        .KV_OBJ_ATTR(on_error)
        .def_prop_rw(
            "_on_ended", [](Gavrel &g) { return nb::object(g.on_ended); },
            [](Gavrel &g, nb::object v) { g.on_ended = std::move(v); }, nb::for_setter(nb::arg("value").none()))
        .KV_OBJ_ATTR(socket)
        .def_prop_rw(
            "alive", [](Gavrel &g) { return g.alive.load(); }, [](Gavrel &g, bool v) { g.alive = v; })
        .def_prop_rw(
            "connected", [](Gavrel &g) { return g.connected.load(); }, [](Gavrel &g, bool v) { g.connected = v; })
        .def_prop_rw(
            "alive_interval", [](Gavrel &g) { return nb::object(g.alive_interval_obj); },
            [](Gavrel &g, nb::object v) {
                g.alive_interval_obj = std::move(v);
                g.refresh_intervals();
            },
            nb::for_setter(nb::arg("value").none()))
        .def_prop_rw(
            "reconnect_interval", [](Gavrel &g) { return nb::object(g.reconnect_interval_obj); },
            [](Gavrel &g, nb::object v) {
                g.reconnect_interval_obj = std::move(v);
                g.refresh_intervals();
            },
            nb::for_setter(nb::arg("value").none()))
        .KV_OBJ_ATTR(handshakebuffer)
        .KV_OBJ_ATTR(accepthead)
        .def_prop_rw(
            "enabled", [](Gavrel &g) { return g.enabled.load(); }, [](Gavrel &g, bool v) { g.enabled = v; })
        .KV_OBJ_ATTR(thread)
        .KV_OBJ_ATTR(receive_thread)
        .KV_OBJ_ATTR(stop_event);
#undef KV_OBJ_ATTR

    // Methods with the interpreter's argument errors and, where the
    // interface gives them, their documentation strings.
    using kv::Wording, kv::Kind;
    kv::define_all(
        m, "Gavrel", cls,
        {
            {{"connect", {"self"}, 1, Wording::Python}, connect_method},
            {{"close", {"self"}, 1, Wording::Python, Kind::Method, "關閉連線"}, close_method},
            {{"_connect", {"self"}, 1, Wording::Python, Kind::Method, "建立連線"}, attempt_method},
            {{"_receive_loop", {"self"}, 1, Wording::Python}, receive_method},
            {{"_excetion_for_error", {"self", "exception"}, 2, Wording::Python, Kind::Method, "錯誤重連處理"},
             exception_method},
        });
    nb::setattr(cls, "_callback",
                kv::make_function(m, {"_callback", "Gavrel._callback", true, nb::dict(), nb::object()}, callback_entry,
                                  kv::kCallbackDoc));

    nb::setattr(
        m, "_cut_frames",
        kv::define(m, nullptr, {"_cut_frames", {"data"}, 1, Wording::Python, Kind::Function}, cut_frames_function));

    // The interpreter waits for the clients' non-daemon threads at exit, as
    // it does for any thread; what is still open after that is closed (exit
    // functions run last registered first).
    kv::keep_exit_count_for_real_leaks();
    nb::module_::import_("atexit").attr("register")(
        kv::define(m, nullptr, {"_close_remaining", {}, 0, Wording::Extension, Kind::Function}, close_remaining));
}
