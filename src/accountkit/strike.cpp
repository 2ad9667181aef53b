// The strike text of a combination request.
#include "accountkit/account.hpp"

#include <cmath>
#include <string>

namespace kv::accountkit {

nb::object strike_text(nb::handle value) {
    // float(value): a text as the interpreter reads it (sign, digits,
    // fraction, exponent, blanks around), a number as it is.
    PyObject *f;
    if (PyUnicode_Check(value.ptr())) {
        f = PyFloat_FromString(value.ptr());
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
            PyErr_Clear();
            return nb::object();
        }
    } else {
        f = PyNumber_Float(value.ptr());
        if (!f) throw_python();
    }
    double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    // A negative, infinite or not-a-number strike has no strike text; -0 is 0.
    if (!std::isfinite(x) || x < 0) return nb::object();
    if (x == 0) x = 0.0;

    // Fixed point with four decimals, correctly rounded as format(x, ".4f").
    char *fixed = PyOS_double_to_string(x, 'f', 4, 0, nullptr);
    if (!fixed) throw_python();
    std::string digits;
    for (const char *p = fixed; *p; ++p)
        if (*p != '.') digits += *p;
    PyMem_Free(fixed);
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
    return nb::str(digits.data(), digits.size());
}

}  // namespace kv::accountkit
