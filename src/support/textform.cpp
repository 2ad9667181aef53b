/*
 * Builds text forms by appending to a string the caller owns, without touching what it already
 * holds. The free functions each turn one plain value into text; RecordText copies its values
 * first and calls those functions later. One of its take functions fills data_, and for a record
 * fields_ and shape_ too, while mode_ records which kind of snapshot it is. append() then picks
 * its branch by mode_ and reads just those copies, so no Python object is touched at that point.
 * It has to follow a take that succeeded, since a failed one leaves the copies half filled.
 */
#include "support/textform.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kv {

// Takes the digits and the exponent from to_chars and lays them out anew. For 0.0001 to_chars
// writes "1e-04": digits "1", exp -4, point -3, so "0.", three zeros and "1" follow. For 150.0 it
// writes "1.5e+02": digits "15", point 3, so one zero and ".0" are added.
void append_float_repr(std::string &out, double x) {
    // NaN and the infinities have to leave here, because the digit loop below would collect their
    // letters as if they were digits.
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits that read back as x, as d.ddde±XX.
    char buf[48];
    // The longest result, such as -2.2250738585072014e-308, has 24 characters and 17 digits, so
    // both buffers have room and the error code needs no look.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char *p = buf, *end = res.ptr;
    // The sign is written by itself, so negative zero keeps it: "-0e+00" becomes "-0.0".
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    // from_chars accepts a minus but no plus, so "e+16" is read from behind its plus and "e-05"
    // from its minus.
    if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exp);
    // The decimal point sits after `point` digits (0.d1d2... x 10^point).
    const int point = exp + 1;
    // The exponent form starts at 1e16 (point 17) and at values below 0.0001 (1e-05 has point -4);
    // 1e15 has point 16 and is still written out in full.
    if (point > 16 || point <= -4) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, (std::size_t) n - 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        // The exponent has at least two digits: 5 is written as "05", while 16 and 308 stay as
        // they are.
        if (a < 10) out += '0';
        char e[8];
        const auto er = std::to_chars(e, e + sizeof e, a);
        out.append(e, er.ptr);
    } else if (point <= 0) {
        out += "0.";
        out.append((std::size_t) -point, '0');
        out.append(digits, (std::size_t) n);
    } else if (point >= n) {
        out.append(digits, (std::size_t) n);
        out.append((std::size_t) (point - n), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 12.5 has digits "125" and point 2, which gives "12",
        // "." and "5".
        out.append(digits, (std::size_t) point);
        out += '.';
        out.append(digits + point, (std::size_t) (n - point));
    }
}

// A long long takes at most 20 characters with its sign, so the conversion cannot run out of room.
void append_int_repr(std::string &out, long long n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

namespace {

// The code point `i` of `width` bytes each.  A snapshot's texts lie one
// after another in one buffer, so a text of 2 or 4 bytes a code point may
// start at any byte: it is copied out, never read through a pointer of its
// type (the copy is a plain load).
Py_UCS4 code_at(const void *data, std::size_t i, int width) {
    const char *at = static_cast<const char *>(data) + i * (std::size_t) width;
    switch (width) {
        // The cast keeps a byte such as 0xE9 from becoming a negative number where char is signed.
        case 1: return (unsigned char) *at;
        case 2: {
            Py_UCS2 c;
            std::memcpy(&c, at, sizeof c);
            return c;
        }
        default: {
            Py_UCS4 c;
            std::memcpy(&c, at, sizeof c);
            return c;
        }
    }
}

// Six bits go into each byte after the first: U+20AC becomes E2 82 AC. Surrogates have no valid
// UTF-8 form; they do not get here because append_text_repr escapes them as unprintable.
void append_code_utf8(std::string &out, Py_UCS4 c) {
    if (c < 0x80) {
        out += (char) c;
    } else if (c < 0x800) {
        out += (char) (0xC0 | (c >> 6));
        out += (char) (0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char) (0xE0 | (c >> 12));
        out += (char) (0x80 | ((c >> 6) & 0x3F));
        out += (char) (0x80 | (c & 0x3F));
    } else {
        out += (char) (0xF0 | (c >> 18));
        out += (char) (0x80 | ((c >> 12) & 0x3F));
        out += (char) (0x80 | ((c >> 6) & 0x3F));
        out += (char) (0x80 | (c & 0x3F));
    }
}

// Writes exactly `digits` hex digits, highest first, and drops any bits above them, so the caller
// must choose a width that holds c: 0x1F with 2 digits gives "\x1f".
void append_hex(std::string &out, char lead, Py_UCS4 c, int digits) {
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += lead;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

}  // namespace

void append_text_repr(std::string &out, const void *data, std::size_t length, int width) {
    bool single = false, dbl = false;
    // The scan can stop once both quotes have been seen, as the choice of the outer quote is then
    // settled.
    for (std::size_t i = 0; i < length && !(single && dbl); ++i) {
        const Py_UCS4 c = code_at(data, i, width);
        single |= c == '\'';
        dbl |= c == '"';
    }
    const char quote = single && !dbl ? '"' : '\'';
    out += quote;
    for (std::size_t i = 0; i < length; ++i) {
        const Py_UCS4 c = code_at(data, i, width);
        // Just the quote chosen as the outer one is escaped; the other kind stands as it is.
        if (c == (Py_UCS4) quote || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < ' ' || c == 0x7F) {
            append_hex(out, 'x', c, 2);
        } else if (c < 0x7F) {
            out += (char) c;
        } else if (Py_UNICODE_ISPRINTABLE(c)) {
            append_code_utf8(out, c);
        } else if (c <= 0xFF) {
            append_hex(out, 'x', c, 2);
        } else if (c <= 0xFFFF) {
            append_hex(out, 'u', c, 4);
        } else {
            append_hex(out, 'U', c, 8);
        }
    }
    out += quote;
}

void append_fields_text(std::string &out, std::string_view text) {
    out.reserve(out.size() + text.size() + 8);
    // Runs of plain bytes are copied whole; only the separator and the
    // bytes that need an escape are looked at one by one.
    const auto plain = [](unsigned char c) { return c >= ' ' && c != 0x7F && c != '|' && c != '\\'; };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && plain((unsigned char) text[j])) ++j;
        out.append(text.data() + i, j - i);
        if (j == text.size()) break;
        const auto c = (unsigned char) text[j];
        // A separator becomes a bare "|", while a "|" inside a field gets a backslash, so the two
        // stay apart: a|b, 0x01, c is written as "a\|b|c". UTF-8 bytes from 0x80 up count as plain
        // and pass through whole.
        if (c == 0x01) {
            out += '|';
        } else if (c == '|' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else {
            append_hex(out, 'x', c, 2);
        }
        i = j + 1;
    }
}

// Works byte by byte, so a character outside ASCII shows as one "\xNN" for each of its UTF-8
// bytes, and a tab shows as "\x09" rather than "\t".
void append_code_text(std::string &out, std::string_view code) {
    for (const char ch : code) {
        const auto c = (unsigned char) ch;
        if (c == '\\')
            out += "\\\\";
        else if (c < ' ' || c >= 0x7F)
            append_hex(out, 'x', c, 2);
        else
            out += ch;
    }
}

void append_bytes_repr(std::string &out, std::string_view bytes) {
    const bool single = bytes.find('\'') != std::string_view::npos;
    const bool dbl = bytes.find('"') != std::string_view::npos;
    const char quote = single && !dbl ? '"' : '\'';
    // The 3 covers the b and the two quotes; escapes make the string grow further.
    out.reserve(out.size() + bytes.size() + 3);
    out += 'b';
    out += quote;
    for (const char ch : bytes) {
        const auto c = (unsigned char) ch;
        if (c == (unsigned char) quote || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < ' ' || c >= 0x7F) {
            append_hex(out, 'x', c, 2);
        } else {
            out += ch;
        }
    }
    out += quote;
}

bool RecordText::take(std::shared_ptr<const RecordShape> shape, PyObject *obj, PyObject *const *names) {
    const std::size_t count = shape->names.size();
    // Entries from an earlier take are reused. That is harmless because kind is set anew for each
    // field and append() reads just the members belonging to that kind.
    fields_.resize(count);
    data_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        Field &f = fields_[i];
        PyObject *v = PyObject_GenericGetAttr(obj, names[i]);
        if (!v) {
            // The error is cleared so that false comes back with no exception pending.
            PyErr_Clear();
            return false;
        }
        bool ok = true;
        if (v == Py_None) {
            f.kind = Kind::None;
        } else if (PyUnicode_CheckExact(v)) {
            f.kind = Kind::Text;
            // The kind of a Python string is also its number of bytes per code point: 1, 2 or 4.
            f.width = (std::uint8_t) PyUnicode_KIND(v);
            f.length = (std::size_t) PyUnicode_GET_LENGTH(v);
            f.offset = data_.size();
            data_.append(static_cast<const char *>(PyUnicode_DATA(v)), f.length * f.width);
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            f.whole = PyLong_AsLongLongAndOverflow(v, &overflow);
            // -1 is both a valid value and the error mark, so the error indicator decides between
            // them.
            if (overflow || (f.whole == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                ok = false;
            }
            f.kind = Kind::Int;
        } else if (PyFloat_CheckExact(v)) {
            f.kind = Kind::Float;
            f.real = PyFloat_AS_DOUBLE(v);
        } else {
            ok = false;
        }
        // Released on success and failure alike; by now the number or the characters have been
        // copied.
        Py_DECREF(v);
        if (!ok) return false;
    }
    // Set last, once every field has been copied. The shape is moved from, so it must not be used
    // after this.
    shape_ = std::move(shape);
    mode_ = Mode::Record;
    return true;
}

void RecordText::take_bytes(std::string_view bytes) {
    mode_ = Mode::Bytes;
    data_.assign(bytes.data(), bytes.size());
}

void RecordText::take_fields(PyObject *text) {
    mode_ = Mode::Fields;
    // The width has to be stored before the copy, whose byte count is the code points times
    // width_.
    width_ = (std::uint8_t) PyUnicode_KIND(text);
    data_.assign(static_cast<const char *>(PyUnicode_DATA(text)), (std::size_t) PyUnicode_GET_LENGTH(text) * width_);
}

void RecordText::append(std::string &out) const {
    out += head;
    if (mode_ == Mode::Bytes) {
        append_bytes_repr(out, data_);
        out += tail;
        return;
    }
    if (mode_ == Mode::Fields) {
        // Each field between the separators 0x01, as repr() shows a text.
        const std::size_t count = data_.size() / width_;
        out.reserve(out.size() + data_.size() + tail.size() + 64);
        out += '[';
        std::size_t from = 0;
        // The loop runs one step past the last code point, so the end of the text closes a field
        // as a separator does. An empty text thus gives [''], and a, 0x01, 0x01, b gives ['a', '',
        // 'b'].
        for (std::size_t i = 0; i <= count; ++i) {
            if (i < count && code_at(data_.data(), i, width_) != 0x01) continue;
            // `from` is 0 for the first field alone, as each later one starts behind a separator.
            if (from) out += ", ";
            append_text_repr(out, data_.data() + from * width_, i - from, width_);
            from = i + 1;
        }
        out += ']';
        out += tail;
        return;
    }
    out += shape_->qualname;
    out += '(';
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const Field &f = fields_[i];
        if (i) out += ", ";
        out += shape_->names[i];
        out += '=';
        switch (f.kind) {
            case Kind::None: out += "None"; break;
            case Kind::Int: append_int_repr(out, f.whole); break;
            case Kind::Float: append_float_repr(out, f.real); break;
            case Kind::Text: append_text_repr(out, data_.data() + f.offset, f.length, f.width); break;
        }
    }
    out += ')';
    out += tail;
}

}  // namespace kv
