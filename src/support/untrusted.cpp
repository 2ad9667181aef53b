// See untrusted.hpp.
#include "support/untrusted.hpp"
#include "support/wait.hpp"
#include "support/support.hpp"

#include <cmath>
#include <string>

namespace kv {

nb::object read_json(nb::handle text) {
    static PyObject *loads = nullptr;
    nb::handle fn = imported(loads, "json", "loads");
    PyObject *r = parked_on_exit([&] { return PyObject_CallOneArg(fn.ptr(), text.ptr()); });
    if (r) return nb::steal(r);
    // Just this one error is turned into a ValueError; any other is passed on as the reader raised
    // it.
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
        PyErr_Clear();
        raise(PyExc_ValueError, "the JSON text is nested too deeply to be read");
    }
    throw_python();
}

// Shortens in two steps: reprlib bounds the work on large containers, then the text is cut to
// `limit` code points. The three dots come on top, so a cut text has limit + 3 characters, 43 by
// default.
nb::str short_repr(nb::handle value, Py_ssize_t limit) {
    // One reprlib.Repr for the process, its bounds set once.
    static PyObject *shortener = nullptr;
    if (!shortener) {
        static PyObject *repr_cls = nullptr;
        nb::handle cls = imported(repr_cls, "reprlib", "Repr");
        PyObject *made = parked_on_exit([&] { return PyObject_CallNoArgs(cls.ptr()); });
        if (!made) throw_python();
        const std::pair<const char *, long> bounds[] = {{"maxlevel", 2},  {"maxlist", 4}, {"maxtuple", 4},
                                                        {"maxdict", 3},   {"maxset", 4},  {"maxstring", 40},
                                                        {"maxother", 40}, {"maxlong", 40}};
        for (const auto &[name, n] : bounds) {
            PyObject *v = PyLong_FromLong(n);
            const int rc = v ? PyObject_SetAttrString(made, name, v) : -1;
            // The attribute holds its own reference, so this one is released whether or not the
            // call succeeded; v may be null here.
            Py_XDECREF(v);
            if (rc < 0) {
                Py_DECREF(made);
                throw_python();
            }
        }
        // The Python calls above can let another thread run, so the pointer is tested again before
        // it is set. It is set after all the bounds are in place, so no caller sees a half
        // configured object.
        if (shortener)
            Py_DECREF(made);   // another thread was first
        else
            shortener = made;
    }
    PyObject *r = parked_on_exit([&] { return PyObject_CallMethod(shortener, "repr", "O", value.ptr()); });
    if (!r) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on
        // instead of being swallowed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
        // A value whose repr fails is named by its type.
        PyErr_Clear();
        r = PyUnicode_FromFormat("<%s>", Py_TYPE(value.ptr())->tp_name);
        if (!r) throw_python();
    }
    nb::str text = nb::steal<nb::str>(r);
    if (PyUnicode_GET_LENGTH(text.ptr()) <= limit) return text;
    PyObject *head = PyUnicode_Substring(text.ptr(), 0, limit);
    if (!head) throw_python();
    PyObject *cut = PyUnicode_FromFormat("%U...", head);
    Py_DECREF(head);
    if (!cut) throw_python();
    return nb::steal<nb::str>(cut);
}

namespace {

// Texts longer than this are not read as numbers.
constexpr Py_ssize_t kLongestNumberText = 64;

// The value as an int or a float, or null (no error set) when it is no
// number at all.
nb::object as_number(nb::handle value) {
    PyObject *v = value.ptr();
    // Tested first because bool is a subclass of int and would pass the next check.
    if (PyBool_Check(v)) return nb::object();
    if (PyLong_Check(v) || PyFloat_Check(v)) return nb::borrow(value);
    if (!PyUnicode_Check(v) || PyUnicode_GET_LENGTH(v) > kLongestNumberText) return nb::object();
    // int is tried before float, so "8080" stays an int, while "8080.0" and "1e3" fail here and
    // are read as floats.
    PyObject *n = PyLong_FromUnicodeObject(v, 10);
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
        PyErr_Clear();
        n = PyFloat_FromString(v);
        if (!n) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
            PyErr_Clear();
            return nb::object();
        }
    }
    return nb::steal(n);
}

[[noreturn]] void refuse(nb::handle value, const char *key, SettingRule rule) {
    const char *wanted =
        rule == SettingRule::port ? "a port (a whole number from 1 to 65535)" : "a finite number not below 0";
    nb::str shown = short_repr(value);
    PyErr_Format(PyExc_ValueError, "the setting \"%s\" is not %s: %U", key, wanted, shown.ptr());
    throw_python();
}

}  // namespace

// The converted number is what gets checked and returned, but a refusal shows the value as it was
// given.
nb::object setting_number(nb::handle value, const char *key, SettingRule rule) {
    nb::object n = as_number(value);
    if (!n.is_valid()) refuse(value, key, rule);
    if (PyFloat_Check(n.ptr())) {
        const double d = PyFloat_AS_DOUBLE(n.ptr());
        // Texts such as "nan" and "inf" do read as floats, so they are stopped here; NaN would
        // also slip through the d < 0 test below.
        if (!std::isfinite(d)) refuse(value, key, rule);
        if (rule == SettingRule::port) {
            // 8080.0 passes and comes back as the int 8080, while 8080.5 differs from its floor
            // and is refused.
            if (d != std::floor(d) || d < 1 || d > 65535) refuse(value, key, rule);
            return nb::steal(PyLong_FromDouble(d));
        }
        if (d < 0) refuse(value, key, rule);
        return n;
    }
    // An int: compared by the interpreter, so a huge one needs no care.
    int overflow = 0;
    // An int beyond 64 bits gives -1 with overflow set to its sign and no exception, so i means
    // something only while overflow is 0.
    const long long i = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw_python();
    if (rule == SettingRule::port) {
        if (overflow || i < 1 || i > 65535) refuse(value, key, rule);
        // An instance of an int subclass is replaced by a plain int of the same value.
        if (!PyLong_CheckExact(n.ptr())) return nb::steal(PyLong_FromLongLong(i));
        return n;
    }
    // A huge positive int is accepted: 2**70 gives overflow 1 and i -1, so the sign of i must not
    // be looked at then.
    if (overflow < 0 || (!overflow && i < 0)) refuse(value, key, rule);
    return n;
}

}  // namespace kv
