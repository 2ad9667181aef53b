// The X-product test of the services.
#include "service/py.hpp"

namespace kv::service {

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
