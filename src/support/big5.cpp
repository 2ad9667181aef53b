#include "support/big5.hpp"

#include "support/support.hpp"

#include <string>

namespace kv {
namespace nb = nanobind;

namespace {

// Where the strict codec stopped in `raw` (start and end of the refused
// bytes), with the error indicator cleared; false for any other failure.
bool refused_span(Py_ssize_t &start, Py_ssize_t &end, nb::object &reason) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return false;
    nb::object err = take_exception();
    PyObject *why = PyUnicodeDecodeError_GetReason(err.ptr());
    if (!why || PyUnicodeDecodeError_GetStart(err.ptr(), &start) < 0 ||
        PyUnicodeDecodeError_GetEnd(err.ptr(), &end) < 0) {
        Py_XDECREF(why);
        PyErr_Clear();
        restore_exception(err);
        return false;
    }
    reason = nb::steal(why);
    return true;
}

}  // namespace

nb::object big5(std::string_view raw) {
    PyObject *whole = PyUnicode_Decode(raw.data(), (Py_ssize_t) raw.size(), "big5", "strict");
    if (whole) return nb::steal(whole);

    // Piece by piece: the strict reading up to the refused pair, the pair
    // from the code page, and on.
    nb::object parts = nb::steal(PyList_New(0));
    std::size_t pos = 0;
    for (;;) {
        Py_ssize_t start = 0, end = 0;
        nb::object reason;
        if (!refused_span(start, end, reason)) throw_python();
        const std::size_t at = pos + (std::size_t) start;
        if (start > 0) {
            PyObject *ok = PyUnicode_Decode(raw.data() + pos, start, "big5", "strict");
            if (!ok) throw_python();
            nb::object keep = nb::steal(ok);
            if (PyList_Append(parts.ptr(), ok) < 0) throw_python();
        }
        PyObject *pair = nullptr;
        if (at + 2 <= raw.size()) {
            pair = PyUnicode_Decode(raw.data() + at, 2, "cp950", "strict");
            if (pair && PyUnicode_GET_LENGTH(pair) != 1) Py_CLEAR(pair);
            if (!pair) PyErr_Clear();
        }
        if (!pair) {
            // Neither defines it: the Big5 error, placed in the whole text.
            PyObject *e = PyUnicodeDecodeError_Create("big5", raw.data(), (Py_ssize_t) raw.size(), (Py_ssize_t) at,
                                                      (Py_ssize_t) (pos + (std::size_t) end),
                                                      PyUnicode_AsUTF8(reason.ptr()));
            if (!e) throw_python();
            PyErr_SetObject(PyExc_UnicodeDecodeError, e);
            Py_DECREF(e);
            throw_python();
        }
        nb::object keep = nb::steal(pair);
        if (PyList_Append(parts.ptr(), pair) < 0) throw_python();
        pos = at + 2;
        if (pos >= raw.size()) break;
        PyObject *rest = PyUnicode_Decode(raw.data() + pos, (Py_ssize_t) (raw.size() - pos), "big5", "strict");
        if (rest) {
            nb::object keep_rest = nb::steal(rest);
            if (PyList_Append(parts.ptr(), rest) < 0) throw_python();
            break;
        }
    }
    nb::str empty("");
    PyObject *out = PyUnicode_Join(empty.ptr(), parts.ptr());
    if (!out) throw_python();
    return nb::steal(out);
}

}  // namespace kv
