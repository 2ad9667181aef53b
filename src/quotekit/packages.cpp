/*
 * Cuts frames and records into views of the caller's bytes, which must outlive them, and makes
 * Python texts only in text_of and field_list; ASCII input skips the UTF-8 decoder.
 */
#include "quotekit/packages.hpp"

#include <cstdint>
#include <cstring>

namespace kv::quotekit {

std::string_view body_of(std::string_view frame, std::size_t header, char end) {
    if (frame.size() <= header) return {};
    std::string_view body = frame.substr(header);
    // The size test above leaves at least one byte, which back() needs.
    if (body.back() == end) body.remove_suffix(1);
    return body;
}

void check_utf8(std::string_view text) {
    if (is_ascii(text)) return;
    // Decoded only for the exception that bad bytes raise.
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
    if (!s) throw_python();
    Py_DECREF(s);
}

Record split_code(std::string_view record) {
    std::size_t n = (!record.empty() && record[0] == 'X') ? 4 : 2;
    if (n > record.size()) n = record.size();
    return {record.substr(0, n), record.substr(n)};
}

nb::object text_of(std::string_view bytes) {
    PyObject *s;
    if (is_ascii(bytes)) {
        s = PyUnicode_New(Py_ssize_t(bytes.size()), 127);
        if (s) std::memcpy(PyUnicode_DATA(s), bytes.data(), bytes.size());
    } else {
        s = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    }
    if (!s) throw_python();
    return nb::steal(s);
}

nb::object field_list(std::string_view detail, char sep) {
    // One field more than separators: "a@@b" cut at "@" gives three, an empty detail one empty
    // text.
    Py_ssize_t n = 1;
    for (char c : detail) n += c == sep;
    nb::object list = nb::steal(PyList_New(n));
    if (!list.ptr()) throw_python();
    std::size_t from = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::size_t to = detail.find(sep, from);
        if (to == std::string_view::npos) to = detail.size();
        // The list steals the reference, hence release(); if text_of throws, the slots still null
        // are fine for the list's deallocation.
        PyList_SET_ITEM(list.ptr(), i, text_of(detail.substr(from, to - from)).release().ptr());
        from = to + 1;
    }
    return list;
}

}  // namespace kv::quotekit
