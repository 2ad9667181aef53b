#include "quotekit/packages.hpp"

#include <cstdint>
#include <cstring>

namespace kv::quotekit {

std::string_view body_of(std::string_view frame, std::size_t header, char end) {
    if (frame.size() <= header) return {};
    std::string_view body = frame.substr(header);
    if (body.back() == end) body.remove_suffix(1);
    return body;
}

namespace {
// Eight bytes at a time: a body is tested whole, once per frame.
bool ascii(std::string_view s) {
    const char *p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) & 0x80) return false;
    return true;
}
}  // namespace

void check_utf8(std::string_view text) {
    if (ascii(text)) return;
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
    if (ascii(bytes)) {
        s = PyUnicode_New(Py_ssize_t(bytes.size()), 127);
        if (s) std::memcpy(PyUnicode_DATA(s), bytes.data(), bytes.size());
    } else {
        s = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "strict");
    }
    if (!s) throw_python();
    return nb::steal(s);
}

nb::object field_list(std::string_view detail, char sep) {
    Py_ssize_t n = 1;
    for (char c : detail) n += c == sep;
    nb::object list = nb::steal(PyList_New(n));
    if (!list.ptr()) throw_python();
    std::size_t from = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::size_t to = detail.find(sep, from);
        if (to == std::string_view::npos) to = detail.size();
        PyList_SET_ITEM(list.ptr(), i, text_of(detail.substr(from, to - from)).release().ptr());
        from = to + 1;
    }
    return list;
}

}  // namespace kv::quotekit
