#include "support/exitcount.hpp"

#include <nanobind/nanobind.h>

#include <mutex>

#include <pthread.h>

namespace nb = nanobind;

namespace kv {

namespace {

PyObject *at_exit(PyObject *, PyObject *) noexcept {
    exit_count_check();
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_exit_count_check", at_exit, METH_NOARGS, nullptr};

void in_child() { nb::set_leak_warnings(false); }

}  // namespace

void exit_count_check() noexcept {
    // threading.enumerate() holds the main thread and every other thread
    // still running; a failure to tell leaves the report as it is.
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *threads = threading ? PyObject_CallMethod(threading, "enumerate", nullptr) : nullptr;
    const Py_ssize_t n = threads ? PyObject_Length(threads) : -1;
    Py_XDECREF(threads);
    Py_XDECREF(threading);
    if (n < 0) PyErr_Clear();
    if (n > 1) nb::set_leak_warnings(false);
}

void keep_exit_count_for_real_leaks() {
    static std::once_flag forks;
    std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, in_child); });
    nb::object fn = nb::steal(PyCFunction_New(&g_at_exit_def, nullptr));
    if (!fn.is_valid()) throw nb::python_error();
    nb::module_::import_("atexit").attr("register")(fn);
}

}  // namespace kv
