#include "support/lock.hpp"
#include "support/names.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

#include <utility>

namespace kv {
namespace {

// `release`, from the table of names: made by the time a lock is held, as
// every road to a held lock (Held's constructor, kv::acquire) reads the table.
PyObject *release_name() noexcept {
    try {
        return names().release;
    } catch (nb::python_error &) {
        return nullptr;
    }
}

}  // namespace

Held::Held(nb::object lock) : lock_(std::move(lock)) {
    PyObject *acquire = names().acquire;
    PyObject *r = parked_on_exit([&] { return PyObject_CallMethodNoArgs(lock_.ptr(), acquire); });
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
    // Unwound by the interpreter ending the thread: nothing may be touched.
    if (!PyGILState_Check()) park();
    nb::object pending = PyErr_Occurred() ? take_exception() : nb::object();
    PyObject *release = release_name();
    PyObject *r = release ? parked_on_exit([&] { return PyObject_CallMethodNoArgs(lock_.ptr(), release); }) : nullptr;
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    if (pending.ptr()) restore_exception(pending);
}

}  // namespace kv
