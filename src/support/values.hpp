// Wire numbers: the number readers of korvane.core.common (parse_float,
// parse_number) and the interpreter's own int() and float(), each with a
// short path for the plain decimal texts that market data carries and the
// interpreter's own reader for everything else, so every result and every
// error is exactly what the slow form would give.
//
// `Common`: a module's own name for korvane.core.common's class, read from
// the module's globals at every conversion, exactly as module-level Python
// code would see it (kv::GlobalName).  While it is still the class that the
// module imported and its parse_float/parse_number are the originals, the
// C++ readers are called directly; otherwise the call goes through the
// interpreter.
#pragma once

#include "support/globals.hpp"
#include "support/support.hpp"

#include <cstddef>
#include <string_view>

namespace kv {

// ---------------------------------------------------------------- exact readers
//
// The one reader of plain decimal texts, for every path that turns wire text
// into a number (the readers below, and the quote decoders, which read
// straight from the bytes of a frame).  Each reads
// [ws][+|-]digits[.digits][ws] (ws: the ASCII white space that int() and
// float() strip) within limits under which the result is exactly what the
// interpreter's own reader gives, and returns false for every other text,
// which the caller hands to that reader.

// Defined here, so that a decoder's hot loop has them inline.

namespace detail {

// The white space that the interpreter's int() and float() strip from an
// ASCII text (Py_ISSPACE: blank, \t, \n, \v, \f, \r).
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips the zeros at `p` and returns how many there were.
inline std::size_t zeros(const char *&p, const char *end) {
    const char *const from = p;
    while (p < end && *p == '0') ++p;
    return std::size_t(p - from);
}

// Reads the digits at `p` into `value` (value * 10 + digit each; past 19
// digits it wraps, so a caller refuses more) and returns how many there were.
inline std::size_t digits(const char *&p, const char *end, unsigned long long &value) {
    const char *const from = p;
    unsigned d;
    while (p < end && (d = unsigned((unsigned char) *p) - '0') <= 9) {
        value = value * 10 + d;
        ++p;
    }
    return std::size_t(p - from);
}

// The text between the white space at either end, and its sign.
inline void trim_sign(const char *&p, const char *&end, bool &neg) {
    while (p < end && ascii_space(*p)) ++p;
    while (end > p && ascii_space(end[-1])) --end;
    neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
}

}  // namespace detail

// int(text), for a value that fits in a long long (-2^63 to 2^63 - 1).
inline bool read_whole(std::string_view text, long long &out) {
    const char *p = text.data(), *end = p + text.size();
    bool neg;
    detail::trim_sign(p, end, neg);
    unsigned long long w = 0;
    const std::size_t lead = detail::zeros(p, end);
    const std::size_t significant = detail::digits(p, end, w);
    if (p != end || lead + significant == 0 || significant > 19) return false;
    constexpr unsigned long long kMax = 9223372036854775807ULL;   // 2^63 - 1
    if (w > kMax + (neg ? 1 : 0)) return false;
    out = neg ? (long long) (0ULL - w) : (long long) w;
    return true;
}

// float(text), when the digits without their leading zeros read as one
// integer of at most 2^53 and the fraction has at most 22 digits: both are
// then exact doubles, so their quotient is the correctly rounded value.  A
// digit on at least one side of the point ("5.", ".5").
inline bool read_decimal(std::string_view text, double &out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = text.data(), *end = p + text.size();
    bool neg;
    detail::trim_sign(p, end, neg);
    unsigned long long w = 0;
    const std::size_t lead = detail::zeros(p, end);
    const std::size_t whole = detail::digits(p, end, w);
    std::size_t significant = whole, frac = 0;
    if (p < end && *p == '.') {
        ++p;
        if (whole == 0) frac = detail::zeros(p, end);   // still leading zeros
        const std::size_t more = detail::digits(p, end, w);
        frac += more;
        significant += more;
    }
    // Anything left over ("1e5", "1_0", "nan"), no digit at all ("", "-",
    // "."), or a value that is no exact double: the interpreter's reader
    // decides.
    if (p != end || lead + whole + frac == 0 || significant > 19 || frac > 22 || w > (1ULL << 53)) return false;
    const double v = frac ? double(w) / kPow10[frac] : double(w);
    out = neg ? -v : v;
    return true;
}

// ---------------------------------------------------------------- numbers
//
// Each returns a new reference, or null with the error indicator set.

// Wire text to float: blank text and None give 0.0, other text is read with
// the interpreter's float reader; an int or float gives float(value).
PyObject *parse_float(PyObject *value);

// Wire text to int: blank text and None give 0, other text is read like
// int(value); a plain decimal with an all-zero fraction gives its whole part.
PyObject *parse_number(PyObject *value);

// The interpreter's int(value) and float(value), exact objects of the type
// passed through unchanged.
PyObject *int_of(PyObject *value);
PyObject *float_of(PyObject *value);

// ---------------------------------------------------------------- Common

class CommonRef {
public:
    // Reads the module's `Common` (put there by its star import of
    // korvane.core.common) and remembers it with its two readers.
    void bind(nb::module_ m);

    // Common.parse_float(value) / Common.parse_number(value) as the module
    // sees `Common` now.  New reference, or null with the error set.
    PyObject *parse_float(PyObject *value) { return direct() ? kv::parse_float(value) : convert(value, false); }
    PyObject *parse_number(PyObject *value) { return direct() ? kv::parse_number(value) : convert(value, true); }

    // True while `Common`, as the module sees it now, is the class it
    // imported with its original readers: a caller may then read numbers
    // with the C++ readers itself (straight from wire bytes) and get what the
    // two calls above would give.  A missing `Common` is no error here: the
    // answer is false and the error indicator stays clear.
    bool current() {
        if (direct()) return true;
        PyObject *c = common_.get();
        if (!c) {
            PyErr_Clear();
            return false;
        }
        return intact(c);
    }

private:
    // The short way, decided inline: `Common` as last seen is still the
    // class the module imported, and that class has not changed since its
    // readers were found to be the originals.
    bool direct() const {
        PyObject *c = common_.cached();
        if (!c || c != original_ || !float_fn_) return false;
        const unsigned int tag = reinterpret_cast<PyTypeObject *>(c)->tp_version_tag;
        return tag != 0 && tag == tag_;
    }

    PyObject *convert(PyObject *value, bool number);
    bool intact(PyObject *common);

    GlobalName common_;              // `Common` in the module's namespace
    PyObject *float_name_ = nullptr; // "parse_float"
    PyObject *number_name_ = nullptr;// "parse_number"
    PyObject *original_ = nullptr;   // the class the module imported
    PyObject *float_fn_ = nullptr;   // its readers as loaded
    PyObject *number_fn_ = nullptr;
    unsigned int tag_ = 0;           // the class's type version while they were seen
};

}  // namespace kv
