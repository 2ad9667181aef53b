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

// The strict Big5 codec's reading of every byte pair it defines, as one
// table (lead 0x81..0xFE by trail byte; 0 where it defines none), asked of
// the codec itself once, the first time a text holds a byte pair.
constexpr unsigned kLeadFirst = 0x81, kLeadLast = 0xFE, kTrailFirst = 0x40, kTrailLast = 0xFE;

const Py_UCS4 *pair_table() {
    static const Py_UCS4 *table = nullptr;
    static bool made = false;
    if (made) return table;
    made = true;
    // One decode of every pair, each followed by a line end: a pair the
    // codec defines reads as one character before it; any other reads as
    // replacement characters (and a trail byte below 0x80 as itself), and
    // the line end always as itself, so each pair's reading stands alone.
    std::string all;
    for (unsigned lead = kLeadFirst; lead <= kLeadLast; ++lead)
        for (unsigned trail = kTrailFirst; trail <= kTrailLast; ++trail) {
            all += (char) lead;
            all += (char) trail;
            all += '\n';
        }
    PyObject *read = PyUnicode_Decode(all.data(), (Py_ssize_t) all.size(), "big5", "replace");
    if (!read) {
        PyErr_Clear();   // no table: every text with a pair goes to the codec
        return nullptr;
    }
    auto *t = new Py_UCS4[(kLeadLast - kLeadFirst + 1) * 256]();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(read);
    Py_ssize_t pos = 0;
    for (unsigned lead = kLeadFirst; lead <= kLeadLast; ++lead)
        for (unsigned trail = kTrailFirst; trail <= kTrailLast; ++trail) {
            Py_ssize_t end = pos;
            while (end < n && PyUnicode_READ_CHAR(read, end) != '\n') ++end;
            if (end - pos == 1) {
                const Py_UCS4 c = PyUnicode_READ_CHAR(read, pos);
                if (c != 0xFFFD) t[(lead - kLeadFirst) * 256 + trail] = c;
            }
            pos = end + 1;
        }
    Py_DECREF(read);
    table = t;
    return table;
}

// The text of `raw` when every byte pair in it is one the Big5 codec
// defines (bytes below 0x80 are ASCII); null (no error set) otherwise.
PyObject *table_read(std::string_view raw) {
    const auto *b = reinterpret_cast<const unsigned char *>(raw.data());
    const std::size_t size = raw.size();
    std::size_t i = 0;
    while (i < size && b[i] < 0x80) ++i;
    if (i == size) return PyUnicode_DecodeASCII(raw.data(), (Py_ssize_t) size, "strict");
    const Py_UCS4 *table = pair_table();
    if (!table) return nullptr;
    Py_ssize_t count = (Py_ssize_t) i;
    Py_UCS4 widest = 0x7F;
    for (std::size_t j = i; j < size;) {
        if (b[j] < 0x80) {
            ++count;
            ++j;
            continue;
        }
        if (b[j] < kLeadFirst || b[j] > kLeadLast || j + 1 >= size) return nullptr;
        const Py_UCS4 c = table[(b[j] - kLeadFirst) * 256 + b[j + 1]];
        if (!c) return nullptr;
        if (c > widest) widest = c;
        ++count;
        j += 2;
    }
    PyObject *out = PyUnicode_New(count, widest);
    if (!out) return nullptr;
    const int kind = PyUnicode_KIND(out);
    void *data = PyUnicode_DATA(out);
    Py_ssize_t k = 0;
    for (std::size_t j = 0; j < size;) {
        if (b[j] < 0x80) {
            PyUnicode_WRITE(kind, data, k++, b[j]);
            ++j;
        } else {
            PyUnicode_WRITE(kind, data, k++, table[(b[j] - kLeadFirst) * 256 + b[j + 1]]);
            j += 2;
        }
    }
    return out;
}

}  // namespace

bool big5_pair(unsigned char lead, unsigned char trail) {
    if (lead < kLeadFirst || lead > kLeadLast || trail < kTrailFirst || trail > kTrailLast) return false;
    const std::size_t at = (lead - kLeadFirst) * 256 + trail;
    const Py_UCS4 *table = pair_table();
    if (table && table[at]) return true;
    // Any other pair is asked of the codecs, once: 1 defined, -1 not.
    static signed char known[(kLeadLast - kLeadFirst + 1) * 256] = {};
    if (!known[at]) {
        const char two[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        bool defined = false;
        for (const char *codec : {"big5", "cp950"}) {
            PyObject *read = PyUnicode_Decode(two, 2, codec, "strict");
            if (!read) {
                PyErr_Clear();
                continue;
            }
            defined = PyUnicode_GET_LENGTH(read) == 1;
            Py_DECREF(read);
            if (defined) break;
        }
        known[at] = defined ? 1 : -1;
    }
    return known[at] > 0;
}

nb::object big5(std::string_view raw) {
    if (PyObject *read = table_read(raw)) return nb::steal(read);
    if (PyErr_Occurred()) throw_python();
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
            PyObject *e =
                PyUnicodeDecodeError_Create("big5", raw.data(), (Py_ssize_t) raw.size(), (Py_ssize_t) at,
                                            (Py_ssize_t) (pos + (std::size_t) end), PyUnicode_AsUTF8(reason.ptr()));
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
