#include "support/lock.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

#include <utility>

namespace kv {
namespace {

// The method names, interned once (with the GIL held, no C++ guard).
PyObject *method_name(PyObject *&slot, const char *name) {
    if (!slot) {
        slot = PyUnicode_InternFromString(name);
        if (!slot) throw_python();
    }
    return slot;
}

PyObject *g_acquire = nullptr;
PyObject *g_release = nullptr;

}  // namespace

Held::Held(nb::object lock) : lock_(std::move(lock)) {
    PyObject *r = parked_on_exit([&] { return PyObject_CallMethodNoArgs(lock_.ptr(), method_name(g_acquire, "acquire")); });
    if (!r) {
        lock_ = nb::object();   // not held: nothing to release
        throw_python();
    }
    Py_DECREF(r);
}

Held Held::adopt(nb::object acquired) {
    Held h;
    h.lock_ = std::move(acquired);
    return h;
}

Held::~Held() {
    if (!lock_.is_valid()) return;
    nb::object pending = PyErr_Occurred() ? take_exception() : nb::object();
    if (!g_release) g_release = PyUnicode_InternFromString("release");
    PyObject *r = g_release ? parked_on_exit([&] { return PyObject_CallMethodNoArgs(lock_.ptr(), g_release); }) : nullptr;
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    if (pending.ptr()) restore_exception(pending);
}

}  // namespace kv
