/*
 * Supplies the clock, the slicing, the signal checks and the retaking of the GIL for the blocking
 * waits. A Wait learns at construction whether it is on the main thread; its loop then asks
 * slice_ms how long each step may block and, on the main thread, calls signalled between steps.
 * The queue and lock helpers make one timed Python call each, which wait_unless_closed repeats
 * until success, time-out or close.
 */
#include "support/wait.hpp"
#include "support/names.hpp"

#include "support/interp.hpp"
#include "support/support.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <pthread.h>
#include <ctime>
#include <unistd.h>

namespace kv {

namespace {

constexpr int kMainSliceMs = 50;           // signal handlers run at least this often
constexpr int kOtherSliceMs = 3'600'000;   // an hour: far from any int limit

}  // namespace

double wait_seconds(double seconds) noexcept {
    if (!(seconds > 0)) return 0;  // NaN too
    return seconds < kMaxWaitSeconds ? seconds : kMaxWaitSeconds;
}

double monotonic_seconds() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

namespace {

// The ident of the thread that runs signal handlers: the main thread of the
// main interpreter, and in a child made by fork() the thread that forked.
std::atomic<unsigned long> main_ident{0};

void after_fork_in_child() { main_ident.store(PyThread_get_thread_ident()); }

unsigned long main_thread_ident() {  // GIL held
    // 0 means not looked up yet, so a failed look-up is tried again by the next Wait.
    unsigned long id = main_ident.load();
    if (id) return id;
    static PyObject *main_thread = nullptr;
    try {
        kv::Owned main = call(imported(main_thread, "threading", "main_thread"), {});
        id = nb::cast<unsigned long>(main.attr("ident"));
    } catch (nb::python_error &) {
        return 0;  // no threading module (the interpreter is going away)
    }
    static std::once_flag registered;
    // Handlers given to pthread_atfork add up, hence the once flag.
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    unsigned long unset = 0;
    // The look-up runs Python code, so another thread may have stored an ident meanwhile; that one
    // is kept.
    main_ident.compare_exchange_strong(unset, id);
    return main_ident.load();
}

}  // namespace

Wait::Wait() : main_(main_thread_ident() == PyThread_get_thread_ident()) {}

// The cap is compared as a double, before the cast, so a huge wait cannot overflow int. With
// 0.0123 s left, 12.3 ms rounds up to 13; with 0.2 s left, the main thread gets 50 and others 200.
int Wait::slice_ms(double left) const noexcept {
    const int cap = main_ ? kMainSliceMs : kOtherSliceMs;
    if (!(left > 0)) return 0;
    const double ms = std::ceil(left * 1000.0);
    return ms < cap ? int(ms) : cap;
}

void park() noexcept {
    // pause() returns whenever a signal handler has run, hence the loop.
    for (;;) pause();
}

void restore_thread(PyThreadState *state) noexcept {
    parked_on_exit([&] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_gil() noexcept {
    return parked_on_exit([&] { return PyGILState_Ensure(); });
}

bool Wait::signalled() {
    PyGILState_STATE st = ensure_gil();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(st);
    return raised;
}

namespace {

// `obj.<name>(True, seconds)`, `name` interned.
nb::object call_blocking(nb::handle obj, PyObject *name, double seconds) {
    nb::object s = nb::steal(PyFloat_FromDouble(seconds));
    if (!s.is_valid()) throw nb::python_error();
    return nb::steal(try_call_method(obj, name, {Py_True, s}));
}

}  // namespace

bool queue_get_once(nb::handle queue, double seconds, nb::object &item) {
    static PyObject *empty = nullptr;
    // Looked up before the blocking call, so that no import runs while that call's exception is
    // pending.
    nb::handle empty_cls = imported(empty, "queue", "Empty");
    nb::object r = call_blocking(queue, names().get, seconds);
    if (r.is_valid()) {
        item = std::move(r);
        return true;
    }
    // Empty is the time-out and becomes false, leaving `item` untouched; other exceptions go on to
    // the caller.
    if (!PyErr_ExceptionMatches(empty_cls.ptr())) throw nb::python_error();
    PyErr_Clear();
    return false;
}

bool acquire_once(nb::handle lock, double seconds) {
    nb::object got = call_blocking(lock, names().acquire, seconds);
    if (!got.is_valid()) throw nb::python_error();
    return truth(got);
}

void cancel_requests(nb::handle client) {
    if (client.is_none()) return;
    static PyObject *cancel = nullptr;
    nb::handle fn = imported(cancel, "korvane.core.hobrin", "_cancel_requests");
    call(fn, {client});
}

}  // namespace kv
