// Value helpers shared by the quote records, the frame builders and the
// trading services: wire text to numbers, the product-kind code, the order
// symbol check and the byte rotation of trading-frame bodies.
//
// Everything here is stateless and safe to call from several threads at once
// (each call runs under the GIL and touches only its own arguments).
#include "support/exitcount.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"
#include "support/values.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace nb = nanobind;

namespace {

// The request-group text that leads the body of an "X" product query.
constexpr const char *kFunction = "X";

// Publishes small conversions and checks as static methods of a Python class that serves only as a
// namespace. Each function takes raw Python handles, does or delegates its own type checking, and
// returns a new object or raises a Python exception through the kv helpers. The two number readers
// forward to the support library, and both rotation methods run through one shared routine that
// differs only in direction. No state is kept between calls.
struct Common {};  // never instantiated: its functions live on the class

[[noreturn]] void type_error(const char *fn, const char *expected, nb::handle value) {
    kv::raise(PyExc_TypeError,
              std::string(fn) + "() argument must be " + expected + ", not '" + kv::type_name_of(value) + "'");
}

// ---------------------------------------------------------------- numbers
//
// The readers live in the support library, where the quote records call
// them directly while this class is untouched.

nb::object parse_float(nb::handle value) { return kv::own(kv::parse_float(value.ptr())); }

nb::object parse_number(nb::handle value) { return kv::own(kv::parse_number(value.ptr())); }

// ---------------------------------------------------------------- products

bool is_month_letter(Py_UCS4 c) { return (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x'); }

// The tests run in order of priority: a slash anywhere gives 4, then the option pattern gives 2,
// and whatever is left, including an empty id, gives 1. For "TXO18000L4", of length 10, the scan
// stops at index 8, where L follows the digit 0, and returns 2.
nb::object get_productkind(nb::handle productid) {
    PyObject *s = productid.ptr();
    // Must come first, because the length, kind and data macros below do not check the type
    // themselves.
    if (!PyUnicode_Check(s)) type_error("get_productkind", "str", productid);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    char code = '1';
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ(kind, data, i) == '/') {
            code = '4';
            break;
        }
    // The length limit matters for short ids: "TX1L4" has a digit followed by a month letter, but
    // with 5 characters it stays 1. Testing code first keeps a slash result from being
    // overwritten.
    if (code == '1' && n > 5) {
        // Starts at 1 because each step also looks at the character before.
        for (Py_ssize_t i = 1; i < n; ++i) {
            const Py_UCS4 prev = PyUnicode_READ(kind, data, i - 1);
            // Only ASCII digits count, and the letters stop at X, so "ABC12Y4" does not match and
            // stays 1.
            if (prev >= '0' && prev <= '9' && is_month_letter(PyUnicode_READ(kind, data, i))) {
                code = '2';
                break;
            }
        }
    }
    return nb::steal(PyUnicode_FromOrdinal(code));
}

// Never raises for a wrong type: None or a number just gives False. The type test has to precede
// the length macro in each pair. Length is the only content test, so a single space counts as
// non-empty.
bool check_symbol(nb::handle exchange, nb::handle symbol) {
    return PyUnicode_Check(exchange.ptr()) && PyUnicode_GET_LENGTH(exchange.ptr()) > 0 &&
           PyUnicode_Check(symbol.ptr()) && PyUnicode_GET_LENGTH(symbol.ptr()) > 0;
}

// ---------------------------------------------------------------- rotation

// Byte i past the header (j = i - header_length) is rotated by (j % 7) + 1
// bits: left on the way out, right on the way in.
nb::object shift(nb::handle header_length, nb::handle frame, bool left) {
    PyObject *h = header_length.ptr();
    // bool is a subclass of int in Python, so True would pass PyLong_Check and be taken as a
    // header of one byte without the second test.
    if (!PyLong_Check(h) || PyBool_Check(h))
        kv::raise(PyExc_TypeError,
                  std::string("header_length must be int, not '") + kv::type_name_of(header_length) + "'");
    int overflow = 0;
    // An int too large for long long returns -1 with overflow set to its sign and no exception
    // raised. A true -1 also returns -1, so PyErr_Occurred is needed to tell a real error from a
    // value.
    long long head = PyLong_AsLongLongAndOverflow(h, &overflow);
    if (head == -1 && PyErr_Occurred()) kv::throw_python();
    // Only negative values are refused. A huge positive one, such as 2**70, passes and is clamped
    // to the frame length further down.
    if (overflow < 0 || (overflow == 0 && head < 0)) kv::raise(PyExc_ValueError, "header_length must not be negative");

    Py_buffer view;
    // Acquired after header_length has been checked, so the errors above have nothing to release.
    // From here on every way out must release the view; until then an exporter such as a bytearray
    // refuses to be resized.
    if (PyObject_GetBuffer(frame.ptr(), &view, PyBUF_SIMPLE) != 0) kv::throw_python();
    const auto *in = static_cast<const unsigned char *>(view.buf);
    const Py_ssize_t n = view.len;
    // The new bytes object starts uninitialised. The copy fills indexes 0 to start - 1 and the
    // loop fills the rest, so all n bytes are written before anyone sees it.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, n);
    if (!out) {
        // kv::throw_python leaves the function, so the view has to be released before it.
        PyBuffer_Release(&view);
        kv::throw_python();
    }
    auto *o = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out));
    // Clamping to n makes the cast to Py_ssize_t lossless and keeps the copy in bounds. With a
    // header of 20 and a frame of 12, start is 12: the whole frame is copied and the loop does not
    // run.
    const Py_ssize_t start = (overflow > 0 || head > n) ? n : (Py_ssize_t) head;
    std::memcpy(o, in, (std::size_t) start);
    // r holds (j % 7) + 1 without a division. It stays within 1 to 7, so 8 - r is also 1 to 7 and
    // neither shift drops to zero or reaches the full byte width.
    unsigned r = 1;
    for (Py_ssize_t i = start; i < n; ++i) {
        const unsigned b = in[i];
        // The wider unsigned type holds the bits pushed above bit 7, and the cast drops them. With
        // r = 1, 0x81 rotated left gives 0x103, stored as 0x03; rotating 0x03 right gives 0x181,
        // stored as 0x81 again.
        o[i] = (unsigned char) (left ? ((b << r) | (b >> (8 - r))) : ((b >> r) | (b << (8 - r))));
        // After 7 the count returns to 1, so the eighth byte past the header is rotated by 1 like
        // the first. Both directions step r identically, which is what makes them inverses for the
        // same header length.
        r = r == 7 ? 1 : r + 1;
    }
    PyBuffer_Release(&view);
    return nb::steal(out);
}

nb::object shift_left(nb::handle header_length, nb::handle frame) { return shift(header_length, frame, true); }

nb::object shift_right(nb::handle header_length, nb::handle frame) { return shift(header_length, frame, false); }

const char *const kModuleDoc =
    "Value helpers for the wire formats: number parsing, product kinds, the\n"
    "order symbol check and the rotation of trading-frame bodies.\n"
    "\n"
    "`function` is the request-group text that leads the body of a query\n"
    "frame for an \"X\" product; its value is \"X\".";

const char *const kCommonDoc = "Stateless helpers, called on the class (never instantiated).";

const char *const kParseFloatDoc =
    "Wire text to float.\n"
    "\n"
    "A str is read with the interpreter's own float reader, so the result is\n"
    "exactly float(value) (\"21614.7500000\" -> 21614.75); surrounding white\n"
    "space and a trailing end-of-frame \"\\n\" are ignored.  Empty or blank\n"
    "text and None give 0.0; an int or float is returned as a float.\n"
    "Malformed text raises ValueError (a price is never invented); bool and\n"
    "every other type raise TypeError.";

const char *const kParseNumberDoc =
    "Wire text to int.\n"
    "\n"
    "A str is read like int(value) (white space and a trailing \"\\n\"\n"
    "ignored); a plain decimal whose fraction is all zeros (\"5.0000\", \"5.\")\n"
    "gives its whole part.  Empty or blank text and None give 0.  A decimal\n"
    "with a non-zero fraction (\"5.5\") and any other malformed text raise\n"
    "ValueError; exponent forms (\"1e3\") count as malformed.  An int is\n"
    "returned as it is; a float with a whole value gives that int, any other\n"
    "float raises ValueError.  bool and every other type raise TypeError.";

const char *const kProductKindDoc =
    "The one-character product-kind code of a product id.\n"
    "\n"
    "\"4\" (futures spread) when the id contains \"/\"; \"2\" (option) when the id\n"
    "is longer than 5 characters and holds a digit directly followed by a\n"
    "month letter A-X in either case (strike price then month, as in\n"
    "\"TXO18000L4\"); otherwise \"1\" (futures, as in \"TXFL4\", \"MXFA5\").\n"
    "A product id that is not a str raises TypeError.";

const char *const kCheckSymbolDoc =
    "True when exchange and symbol are both non-empty str, else False.\n"
    "\n"
    "No per-user product list exists in this layer: the broker's order\n"
    "server has the last word on product permissions.";

const char *const kShiftLeftDoc =
    "The frame with every byte past the header rotated left.\n"
    "\n"
    "For the byte at index i >= header_length, with j = i - header_length,\n"
    "the rotation is by (j % 7) + 1 bits.  The first header_length bytes are\n"
    "copied unchanged and the length is kept; a frame shorter than the\n"
    "header comes back unchanged.  frame is any contiguous bytes-like object;\n"
    "the result is bytes.  header_length must be a non-negative int\n"
    "(TypeError, ValueError otherwise).  bit_array_to_shift_right is the\n"
    "exact inverse.";

const char *const kShiftRightDoc =
    "The exact inverse of bit_array_to_shift_left: every byte past the\n"
    "header is rotated right by (j % 7) + 1 bits, j counted from the end of\n"
    "the header.  Same arguments, result and errors.";

}  // namespace

NB_MODULE(common, m) {
    m.doc() = kModuleDoc;
    // Unnamed arguments: positional only; None reaches the functions, which
    // give it their own meaning or their own TypeError.
    const auto any = nb::arg().none();
    // The nb::sig texts only set the signature shown to users; they check nothing. Arguments
    // arrive as plain handles, so type errors come from the functions themselves.
    nb::class_<Common>(m, "Common", kCommonDoc)
        .def_static("parse_float", &parse_float, any,
                    nb::sig("def parse_float(value: str | int | float | None, /) -> float"), kParseFloatDoc)
        .def_static("parse_number", &parse_number, any,
                    nb::sig("def parse_number(value: str | int | float | None, /) -> int"), kParseNumberDoc)
        .def_static("get_productkind", &get_productkind, any, nb::sig("def get_productkind(productid: str, /) -> str"),
                    kProductKindDoc)
        .def_static("check_symbol", &check_symbol, any, any,
                    nb::sig("def check_symbol(exchange: object, symbol: object, /) -> bool"), kCheckSymbolDoc)
        .def_static("bit_array_to_shift_left", &shift_left, any, any,
                    nb::sig("def bit_array_to_shift_left(header_length: int, frame: bytes, /) -> bytes"), kShiftLeftDoc)
        .def_static("bit_array_to_shift_right", &shift_right, any, any,
                    nb::sig("def bit_array_to_shift_right(header_length: int, frame: bytes, /) -> bytes"),
                    kShiftRightDoc);
    m.attr("function") = kFunction;
    // Limits a star import to these two names; a new public name has to be added here as well.
    nb::list all;
    all.append("Common");
    all.append("function");
    m.attr("__all__") = all;
    kv::keep_exit_count_for_real_leaks();
}
