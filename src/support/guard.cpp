#include "support/guard.hpp"
#include "support/owned.hpp"
#include "support/wait.hpp"

#include "support/support.hpp"

namespace kv {

Owned CallbackGuard::on_error_attr(nb::handle owner) {
    PyObject *h = parked_on_exit([&] { return PyObject_GetAttrString(owner.ptr(), "on_error"); });
    if (h) return nb::steal(h);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

bool CallbackGuard::call(nb::handle fn, PyObject *const *args, std::size_t nargs) const {
    if (is_unset(fn)) return true;
    // Keep the callable alive while it runs, whatever replaces its slot.
    // What it returns, the error it raised (whose traceback holds its
    // frames) and the callable itself may be let go of last here.
    Owned keep = nb::borrow(fn);
    PyObject *res = parked_on_exit([&] { return PyObject_Vectorcall(keep.ptr(), args, nargs, nullptr); });
    if (res) {
        Owned(nb::steal(res)).reset();
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    Owned error = take_exception();
    report(error);
    return false;
}

bool CallbackGuard::call(nb::handle fn, std::initializer_list<nb::handle> args) const {
    PyObject *argv[8];
    if (args.size() > 8) raise(PyExc_SystemError, "CallbackGuard::call: more than 8 arguments");
    std::size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    return call(fn, argv, n);
}

void CallbackGuard::report(nb::handle error) const {
    Owned handler = route_(owner_);
    if (is_unset(handler)) return;
    PyObject *arg = error.ptr();
    PyObject *res = parked_on_exit([&] { return PyObject_Vectorcall(handler.ptr(), &arg, 1, nullptr); });
    if (res) {
        Owned(nb::steal(res)).reset();
        return;
    }
    if (on_failure_ == HandlerFailure::propagate || !PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    // The handler cannot be told about its own failure.
    parked_on_exit([&] { PyErr_WriteUnraisable(handler.ptr()); });
}

}  // namespace kv
