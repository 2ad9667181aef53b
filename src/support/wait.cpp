#include "support/wait.hpp"

#include "support/support.hpp"

#include <cmath>
#include <ctime>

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

Wait::Wait() {
    // The main thread of the main interpreter is the one that runs signal
    // handlers; the threading module knows it (after fork() too).
    static PyObject *main_thread = nullptr;
    PyObject *main = nullptr, *ident = nullptr;
    try {
        main = PyObject_CallNoArgs(imported(main_thread, "threading", "main_thread").ptr());
    } catch (nb::python_error &) {
        // No threading module (the interpreter is going away).
    }
    if (main) ident = PyObject_GetAttrString(main, "ident");
    main_ = ident && PyLong_Check(ident) && PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident();
    Py_XDECREF(ident);
    Py_XDECREF(main);
    // Without the threading module signals are not looked at; the wait
    // itself still works.
    if (PyErr_Occurred()) PyErr_Clear();
}

int Wait::slice_ms(double left) const noexcept {
    const int cap = main_ ? kMainSliceMs : kOtherSliceMs;
    if (!(left > 0)) return 0;
    const double ms = std::ceil(left * 1000.0);
    return ms < cap ? int(ms) : cap;
}

bool Wait::signalled() {
    PyGILState_STATE st = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(st);
    return raised;
}

}  // namespace kv
