#include "support/values.hpp"
#include "support/wait.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace kv {

// ---------------------------------------------------------------- numbers

namespace {

bool ascii_view(PyObject *s, const char *&p, Py_ssize_t &n) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    p = static_cast<const char *>(PyUnicode_DATA(s));
    n = PyUnicode_GET_LENGTH(s);
    return true;
}

// True when the text is empty or holds only white space (the interpreter's
// own notion of white space, as str.isspace() has it).
bool is_blank(PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

PyObject *type_error(const char *fn, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, int, float or None, not '%s'", fn,
                 Py_TYPE(value)->tp_name);
    return nullptr;
}

PyObject *not_whole(PyObject *value) {
    PyErr_Format(PyExc_ValueError, "parse_number(): not a whole number: %R", value);
    return nullptr;
}

// Text that int() refused: a plain decimal whose fraction is all zeros
// ("5.0000", "-3.", ".0") gives its whole part.  Returns 1 with `out` set,
// 0 when the text is no plain decimal at all, -1 with the error set (a
// decimal with a non-zero fraction).
int whole_decimal(PyObject *s, PyObject *&out) {
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t lo = 0, hi = PyUnicode_GET_LENGTH(s);
    while (lo < hi && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, lo))) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, hi - 1))) --hi;

    Py_ssize_t i = lo;
    const Py_UCS4 first = i < hi ? PyUnicode_READ(kind, data, i) : 0;
    if (first == '+' || first == '-') ++i;
    const Py_ssize_t int_begin = i;
    for (; i < hi; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') break;
    }
    const Py_ssize_t int_end = i;
    if (i >= hi || PyUnicode_READ(kind, data, i) != '.') return 0;
    ++i;
    bool zero_fraction = true;
    const Py_ssize_t frac_begin = i;
    for (; i < hi; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < '0' || c > '9') return 0;
        if (c != '0') zero_fraction = false;
    }
    if (int_end == int_begin && i == frac_begin) return 0;  // "." or "-."
    if (!zero_fraction) {
        not_whole(s);
        return -1;
    }
    if (int_end == int_begin) {
        out = PyLong_FromLong(0);
        return out ? 1 : -1;
    }
    PyObject *digits = PyUnicode_Substring(s, lo, int_end);
    if (!digits) return -1;
    out = PyLong_FromUnicodeObject(digits, 10);
    Py_DECREF(digits);
    return out ? 1 : -1;
}

}  // namespace

PyObject *parse_float(PyObject *v) {
    if (PyUnicode_Check(v)) {
        const char *p;
        Py_ssize_t n;
        double d;
        if (ascii_view(v, p, n) && read_decimal({p, std::size_t(n)}, d)) return PyFloat_FromDouble(d);
        if (is_blank(v)) return PyFloat_FromDouble(0.0);
        // The interpreter's own reader: strips white space (the frame's end
        // byte included) and rounds exactly as float() does.
        return PyFloat_FromString(v);
    }
    if (v == Py_None) return PyFloat_FromDouble(0.0);
    if (PyBool_Check(v)) return type_error("parse_float", v);
    if (PyFloat_Check(v) || PyLong_Check(v)) return PyNumber_Float(v);
    return type_error("parse_float", v);
}

PyObject *parse_number(PyObject *v) {
    if (PyUnicode_Check(v)) {
        const char *p;
        Py_ssize_t n;
        long long x;
        if (ascii_view(v, p, n) && read_whole({p, std::size_t(n)}, x)) return PyLong_FromLongLong(x);
        if (is_blank(v)) return PyLong_FromLong(0);
        if (PyObject *r = PyLong_FromUnicodeObject(v, 10)) return r;
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        nb::object int_error = take_exception();
        PyObject *r = nullptr;
        const int got = whole_decimal(v, r);
        if (got != 0) return got > 0 ? r : nullptr;
        restore_exception(int_error);
        return nullptr;
    }
    if (v == Py_None) return PyLong_FromLong(0);
    if (PyBool_Check(v)) return type_error("parse_number", v);
    if (PyLong_CheckExact(v)) return Py_NewRef(v);
    if (PyLong_Check(v)) return PyNumber_Long(v);
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d) || std::floor(d) != d) return not_whole(v);
        return PyLong_FromDouble(d);
    }
    return type_error("parse_number", v);
}

PyObject *int_of(PyObject *v) {
    if (PyLong_CheckExact(v)) return Py_NewRef(v);
    if (PyUnicode_CheckExact(v)) {
        const char *p;
        Py_ssize_t n;
        long long x;
        if (ascii_view(v, p, n) && read_whole({p, std::size_t(n)}, x)) return PyLong_FromLongLong(x);
    }
    return PyNumber_Long(v);
}

PyObject *float_of(PyObject *v) {
    if (PyFloat_CheckExact(v)) return Py_NewRef(v);
    if (PyUnicode_CheckExact(v)) {
        const char *p;
        Py_ssize_t n;
        double d;
        if (ascii_view(v, p, n) && read_decimal({p, std::size_t(n)}, d)) return PyFloat_FromDouble(d);
    }
    return PyNumber_Float(v);
}

// ---------------------------------------------------------------- Common

namespace {

// True when `fn` is the reader that korvane.core.common defined under
// `qualname` (and not a replacement put there before this module loaded).
bool is_common_reader(PyObject *fn, const char *qualname) {
    bool ok = false;
    PyObject *mod = PyObject_GetAttrString(fn, "__module__");
    PyObject *qual = PyObject_GetAttrString(fn, "__qualname__");
    if (mod && qual && PyUnicode_Check(mod) && PyUnicode_Check(qual))
        ok = PyUnicode_CompareWithASCIIString(mod, "korvane.core.common") == 0 &&
             PyUnicode_CompareWithASCIIString(qual, qualname) == 0;
    Py_XDECREF(mod);
    Py_XDECREF(qual);
    PyErr_Clear();
    return ok;
}

}  // namespace

void CommonRef::bind(nb::module_ m) {
    common_.bind(m, "Common");
    float_name_ = PyUnicode_InternFromString("parse_float");
    number_name_ = PyUnicode_InternFromString("parse_number");
    if (!float_name_ || !number_name_) throw_python();

    PyObject *common = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), common_.name());
    if (!common) {
        if (PyErr_Occurred()) throw_python();
        return;  // no Common to remember: every call goes by name
    }
    original_ = Py_NewRef(common);
    if (!PyType_Check(common)) return;
    PyObject *f = PyObject_GetAttr(common, float_name_);
    PyObject *n = f ? PyObject_GetAttr(common, number_name_) : nullptr;
    if (f && n && is_common_reader(f, "Common.parse_float") && is_common_reader(n, "Common.parse_number")) {
        float_fn_ = f;
        number_fn_ = n;
        tag_ = reinterpret_cast<PyTypeObject *>(common)->tp_version_tag;
        return;
    }
    PyErr_Clear();
    Py_XDECREF(f);
    Py_XDECREF(n);
}

// `common` is the module's original Common and its two readers are the
// originals.  The type version of the class changes with every assignment to
// one of its attributes, so the common case costs one comparison; after a
// change the readers are looked at once more, and a class whose readers were
// put back is trusted again.
bool CommonRef::intact(PyObject *common) {
    if (common != original_ || !float_fn_) return false;
    auto *tp = reinterpret_cast<PyTypeObject *>(common);
    if (tp->tp_version_tag != 0 && tp->tp_version_tag == tag_) return true;
    PyObject *f = PyObject_GetAttr(common, float_name_);
    PyObject *n = f ? PyObject_GetAttr(common, number_name_) : nullptr;
    const bool same = f == float_fn_ && n == number_fn_;
    Py_XDECREF(f);
    Py_XDECREF(n);
    PyErr_Clear();
    if (same) tag_ = tp->tp_version_tag;
    return same;
}

PyObject *CommonRef::convert(PyObject *value, bool number) {
    PyObject *common = common_.get();
    if (!common) return nullptr;
    if (intact(common)) return number ? kv::parse_number(value) : kv::parse_float(value);
    Py_INCREF(common);
    PyObject *fn = PyObject_GetAttr(common, number ? number_name_ : float_name_);
    Py_DECREF(common);
    if (!fn) return nullptr;
    PyObject *r = parked_on_exit([&] { return PyObject_CallOneArg(fn, value); });
    Py_DECREF(fn);
    return r;
}

}  // namespace kv
