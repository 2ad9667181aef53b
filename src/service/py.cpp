// Attribute, call and text helpers of the services, in the interpreter's terms.
#include "service/py.hpp"

namespace kv::service::py {

nb::object get(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

// The attribute, or None when the instance has none.
nb::object get_or_none(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kv::throw_python();
    PyErr_Clear();
    return nb::none();
}

void set(nb::handle obj, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) kv::throw_python();
}

bool truth(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) kv::throw_python();
    return t != 0;
}

bool compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) kv::throw_python();
    nb::object keep = nb::steal(r);
    return truth(keep);
}

// `value == False`, the services' entitlement test.
bool equals_false(nb::handle v) { return compare(v, Py_False, Py_EQ); }

nb::str text(nb::handle v) {
    PyObject *s = PyObject_Str(v.ptr());
    if (!s) kv::throw_python();
    return nb::steal<nb::str>(s);
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle part : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), part.ptr());
        if (!r) kv::throw_python();
        out = nb::steal(r);
    }
    return out;
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args) {
    PyObject *argv[8];
    std::size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, n, nullptr);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

// self.logger.log(value) when the service has a logger.
void log(nb::handle self, nb::handle value) {
    nb::object logger = get(self, "logger");
    if (logger.is_none()) return;
    call(get(logger, "log"), {value});
}

// self.on_error(value) when it is set.
void report(nb::handle self, nb::handle value) {
    nb::object handler = get(self, "on_error");
    if (handler.is_none()) return;
    call(handler, {value});
}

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

}  // namespace kv::service::py
