#include "support/args.hpp"

#include <string>

namespace kv {

namespace {

[[noreturn]] void count_error(const char *func, bool exact, std::size_t min, std::size_t max, std::size_t found) {
    std::size_t expected;
    const char *more_or_less;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise(PyExc_TypeError, std::string(func) + "() takes " + more_or_less + " " + std::to_string(expected) +
                               " positional argument" + (expected == 1 ? "" : "s") + " (" +
                               std::to_string(found) + " given)");
}

bool same_name(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

void bind_params(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const std::size_t n = p.names.size();
    const bool exact = p.required == n;
    const std::size_t given = (std::size_t) nargs;
    if (given > n) count_error(p.func, exact, p.required, n, given);
    for (std::size_t i = 0; i < n; ++i) out[i] = i < given ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (given < p.required) count_error(p.func, exact, p.required, n, given);
        return;
    }
    std::vector<bool> used((std::size_t) nkw, false);
    for (std::size_t i = given; i < n; ++i) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!used[(std::size_t) j] && same_name(PyTuple_GET_ITEM(kwnames, j), p.names[i])) {
                out[i] = args[nargs + j];
                used[(std::size_t) j] = true;
                break;
            }
        }
        // The first required parameter still missing is reported with the
        // number of parameters bound before it.
        if (!out[i] && i < p.required) count_error(p.func, exact, p.required, n, i);
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        if (used[(std::size_t) j]) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        const char *k = PyUnicode_AsUTF8(key);
        if (!k) throw_python();
        bool positional = false;
        for (std::size_t i = 0; i < given && i < n; ++i)
            if (same_name(key, p.names[i])) positional = true;
        raise(PyExc_TypeError, std::string(p.func) +
                                       (positional ? "() got multiple values for keyword argument '"
                                                   : "() got an unexpected keyword argument '") +
                                       k + "'");
    }
}

void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no keyword arguments");
    if (nargs > 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no arguments (" + std::to_string(nargs) + " given)");
}

bool check_exact_noted(PyObject *value, PyTypeObject *type, const char *argname) {
    if (Py_TYPE(value) == type) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(value)->tp_name);
    if (PyObject_TypeCheck(value, type)) {
        nb::object exc = take_exception();
        PyObject *note = PyUnicode_FromFormat(kSubclassNote, type->tp_name);
        if (!note) return false;
        PyObject *r = PyObject_CallMethod(exc.ptr(), "add_note", "N", note);
        if (!r) return false;
        Py_DECREF(r);
        restore_exception(exc);
    }
    return false;
}

}  // namespace kv
