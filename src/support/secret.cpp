/*
 * Rebuilds a pending UnicodeEncodeError around a masked copy of its text. The original is first
 * taken off the error indicator, its parts are read through the getters, and a new exception made
 * from them becomes the pending error.
 */
#include "support/secret.hpp"

namespace kv {

void mask_encode_error() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
    nb::object err = take_exception();
    PyObject *enc = PyUnicodeEncodeError_GetEncoding(err.ptr());
    PyObject *obj = PyUnicodeEncodeError_GetObject(err.ptr());
    PyObject *reason = PyUnicodeEncodeError_GetReason(err.ptr());
    Py_ssize_t start = 0, end = 0;
    PyObject *masked = nullptr, *fresh = nullptr;
    if (enc && obj && reason && PyUnicodeEncodeError_GetStart(err.ptr(), &start) == 0 &&
        PyUnicodeEncodeError_GetEnd(err.ptr(), &end) == 0) {
        // The getters clamp the positions to the text.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
        // Same length as the original, so start and end still fit, and the same maximum character,
        // so a kept one can be stored. For "abéd" failing at 2 to 3 the copy becomes "**é*".
        masked = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(obj));
        if (masked) {
            for (Py_ssize_t i = 0; i < n; ++i)
                PyUnicode_WRITE(PyUnicode_KIND(masked), PyUnicode_DATA(masked), i,
                                i >= start && i < end ? PyUnicode_READ_CHAR(obj, i) : Py_UCS4('*'));
            fresh = PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", enc, masked, start, end, reason);
        }
    }
    Py_XDECREF(enc);
    Py_XDECREF(obj);
    Py_XDECREF(reason);
    Py_XDECREF(masked);
    if (!fresh) {
        // Making the copy failed (memory): that error, which holds no text,
        // stands in for the original.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the text cannot be encoded");
        return;
    }
    PyErr_SetObject(PyExc_UnicodeEncodeError, fresh);
    Py_DECREF(fresh);
}

}  // namespace kv
