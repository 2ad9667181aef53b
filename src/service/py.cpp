// The X-product test and the scoped lock hold of the services.
#include "service/py.hpp"

namespace kv::service {

Held::Held(nb::object l) : lock(std::move(l)) { call(get(lock, "acquire"), {}); }

Held::~Held() {
    if (!lock.is_valid()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock.ptr());
    PyErr_Restore(t, v, tb);
}

Held Held::adopt(nb::object acquired) {
    Held h;
    h.lock = std::move(acquired);
    return h;
}

bool is_x_product(nb::handle id) {
    Py_ssize_t n = PyObject_Length(id.ptr());
    if (n < 0) kv::throw_python();
    if (n <= 5) return false;
    PyObject *c = PySequence_GetItem(id.ptr(), 4);
    if (!c) kv::throw_python();
    nb::object ch = nb::steal(c);
    return compare(call(get(ch, "upper"), {}), nb::str("X"), Py_EQ);
}

}  // namespace kv::service
