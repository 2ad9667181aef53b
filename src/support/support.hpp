// Small helpers that every korvane extension module links.
//
// Everything here speaks the interpreter's own language: texts come from
// str()/repr(), errors carry the interpreter's messages, record classes are
// the interpreter's data classes.  Arguments and functions are in args.hpp,
// module globals read at call time in globals.hpp, wire numbers in
// values.hpp.  The library keeps no state of its own beyond what a helper
// caches for the life of the process (an interned name, an imported class,
// the one watcher of module namespaces, shared by every module).
#pragma once

#include <nanobind/nanobind.h>

#include "support/wait.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace nb = nanobind;

// ---------------------------------------------------------------- errors

// Raised from C++ after a Python error indicator has been set.
[[noreturn]] void throw_python();

// Sets `type` with `msg` and throws nb::python_error.
[[noreturn]] void raise(PyObject *type, const std::string &msg);

// `module.attr` (or the module itself when `attr` is null), imported at the
// first call and kept in `slot` for the life of the process.  Call with the
// GIL held.  No C++ static guard is held while importing: an import may let
// go of the GIL, and a second thread would then wait on the guard while
// holding the GIL.
nb::handle imported(PyObject *&slot, const char *module, const char *attr = nullptr);

// struct.error, the class the interpreter's packing facility raises.
nb::handle struct_error();

// The exception that is being handled, taken from the error indicator
// (cleared).  Works on every supported interpreter.
nb::object take_exception();

// Restores `exc` as the current error indicator.
void restore_exception(nb::handle exc);

// Raises the exception object `exc` as it is.
[[noreturn]] void raise_object(nb::handle exc);

// OSError(err, the error's text, filename): the interpreter picks the
// fitting subclass (FileNotFoundError, PermissionError, ...).
nb::object os_error(int err, nb::handle filename);

// ---------------------------------------------------------------- calls

// True when `obj` is None or a null handle: an empty callback slot.
inline bool is_unset(nb::handle obj) { return !obj.ptr() || obj.is_none(); }

// builtins.print(text): one line to the interpreter's standard output.
void py_print(nb::handle text);

// ---------------------------------------------------------------- texts

nb::str repr_of(nb::handle obj);   // repr(obj)
// A text as UTF-8; lone surrogates are kept visible as backslash escapes.
void append_utf8(std::string &out, nb::handle text);

// The 9-digit local time stamp HHMMSSmmm: milliseconds cut, not rounded.
void stamp9(char out[9]);

// `type(obj).__name__`
std::string type_name_of(nb::handle obj);

// ---------------------------------------------------------------- packing
//
// A packer for the byte-packing notation the frame layouts are published in:
// an optional byte-order mark ('<', '>', '!', '=', '@'), then "c", "Ns", "h",
// "H" with optional repeat counts.  It raises struct.error with the same texts
// as the interpreter's struct module.  Only standard sizes are supported,
// which is all these layouts use (no alignment padding arises in them).

struct Layout {
    struct Item {
        char code;
        std::size_t width;
    };
    char order = '@';
    std::vector<Item> items;
    std::size_t size = 0;
};

Layout parse_layout(std::string_view fmt);

// One value to pack: bytes for "c" and "s" items, a number for "h" and "H".
struct PackArg {
    std::string_view bytes;
    long number = 0;
    bool numeric = false;
    PackArg(std::string_view b) : bytes(b) {}
    PackArg(const char *b) : bytes(b) {}
    PackArg(const std::string &b) : bytes(b) {}
    PackArg(long n) : number(n), numeric(true) {}
    PackArg(int n) : number(n), numeric(true) {}
};

// Packs `values` (one per item) onto the end of `out`, raising struct.error
// as the interpreter's struct.pack would for the same values.
void pack(const Layout &layout, std::initializer_list<PackArg> values, std::string &out);

// The length of a frame body written in the byte order opposite to the
// host's (big-endian on little-endian hosts); raises struct.error past 65535.
void append_length(std::string &out, std::size_t n);
std::size_t read_length(const unsigned char *two);

// `value` padded with blanks on the right to `chars` characters, UTF-8 encoded.
// Raises the interpreter's AttributeError for a value that is not text.
std::string ljust_utf8(nb::handle value, std::size_t chars);

// `raw` cut or zero-filled to `width` bytes and appended ("Ns" packing).
void append_fixed(std::string &out, std::string_view raw, std::size_t width);

// ---------------------------------------------------------------- results

// Turns a C++ exception into the interpreter's error indicator.
void set_error_from_current() noexcept;

// Runs `body` (returning an nb::object) and hands its result to the
// interpreter: a new reference, or null with the error indicator set.  The
// outermost frame of a function the interpreter calls: a thread the
// interpreter ends inside it is parked (wait.hpp), never unwound past here.
template <class F>
PyObject *to_python(F &&body) {
    ParkOnUnwind at_exit;
    PyObject *r = nullptr;
    try {
        r = body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &) {
        set_error_from_current();
    }
    at_exit.passed();
    return r;
}
// ---------------------------------------------------------------- modules

// `from <module> import *` into `m`: the names of __all__, else every name
// that does not start with an underscore.
void reexport(nb::module_ m, const char *module);

// Registers `m` in sys.modules under its own name while it initialises, so
// that the data-class facility can look it up.
void register_module(nb::module_ m);

// ---------------------------------------------------------------- records

// The field table of a record is one Column per field, in declared order;
// support/records.hpp makes record classes with their own constructors from
// it, make_dataclass below plain data classes from its names and types.

// Where a field's value comes from.
enum class From : std::uint8_t {
    List,       // element `index` of the wire list
    Key,        // data[name] of the answer row
    Keyword,    // the constructor's argument of the field's name
    Contract,   // the attribute of the same name on the contract argument
    Own,        // set by the record's own step after the table
    Start,      // nothing: the field's starting value
};

// How the value is converted.
enum class Conv : std::uint8_t {
    Keep,         // the value itself
    ParseFloat,   // Common.parse_float(value)
    ParseNumber,  // Common.parse_number(value)
    Int,          // int(value)
    Float,        // float(value)
    Text,         // a text as it is, None as "", a number as its str()
};

// The field's starting value: the constructor's default of a keyword, the
// value of a key the row does not hold, the value of a record built with no
// argument.  `Required`: none (a missing key raises KeyError).
enum class Start : std::uint8_t { Required, Text, Zero, Real, False, None };

struct Column {
    const char *name;
    const char *type = "str";   // declared type, kept as annotation text
    From from = From::Key;
    Py_ssize_t index = 0;       // element of the wire list (From::List)
    Conv conv = Conv::Keep;
    Start start = Start::Required;
};

// Column makers for the tables of the record modules.
namespace columns {
// Wire list elements: the element itself, declared as `type`;
// Common.parse_float / Common.parse_number of it; the interpreter's
// float() / int() of it.
constexpr Column keep(const char *name, Py_ssize_t i, const char *type = "str") {
    return {.name = name, .type = type, .from = From::List, .index = i};
}
constexpr Column price(const char *name, Py_ssize_t i) {
    return {.name = name, .type = "float", .from = From::List, .index = i, .conv = Conv::ParseFloat};
}
constexpr Column qty(const char *name, Py_ssize_t i) {
    return {.name = name, .type = "int", .from = From::List, .index = i, .conv = Conv::ParseNumber};
}
constexpr Column real(const char *name, Py_ssize_t i) {
    return {.name = name, .type = "float", .from = From::List, .index = i, .conv = Conv::Float};
}
constexpr Column whole(const char *name, Py_ssize_t i) {
    return {.name = name, .type = "int", .from = From::List, .index = i, .conv = Conv::Int};
}
// A field the record's own step sets.
constexpr Column own(const char *name, const char *type) { return {.name = name, .type = type, .from = From::Own}; }
// The contract argument's attribute of the field's name.
constexpr Column contract(const char *name, const char *type = "str", Conv conv = Conv::Keep) {
    return {.name = name, .type = type, .from = From::Contract, .conv = conv};
}
// A constructor keyword with its starting value.
constexpr Column arg(const char *name, const char *type, Start start = Start::Text) {
    return {.name = name, .type = type, .from = From::Keyword, .start = start};
}
// A field that only ever holds its starting value.
constexpr Column fixed(const char *name, const char *type, Start start) {
    return {.name = name, .type = type, .from = From::Start, .start = start};
}
}  // namespace columns

// Makes a class with the interpreter's data-class facility (default options):
// declared field order, generated text form and equality, no hashing.
// `qualname` may be dotted for a class nested in another.  When `init` is
// given it stays the class's own constructor.  The class's __module__ is
// `m`.  With `typed` each annotation is the type that its text names (a
// builtin, a name of `m`, or Name[Name]) instead of the text itself.
// Without `decorate` the class is left a plain class with the annotations.
nb::object make_dataclass(nb::module_ m, const char *qualname, std::span<const Column> fields,
                          const char *doc = nullptr, nb::handle init = nb::handle(), bool typed = false,
                          bool decorate = true);

inline nb::object make_dataclass(nb::module_ m, const char *qualname, std::initializer_list<Column> fields,
                                 const char *doc = nullptr, nb::handle init = nb::handle(), bool typed = false) {
    return make_dataclass(m, qualname, std::span<const Column>(fields.begin(), fields.size()), doc, init, typed);
}

// Makes a plain class (bases: object) named `qualname` in module `m` whose
// class attributes are `attrs` in the given order.
nb::object make_class(nb::module_ m, const char *qualname, nb::dict attrs, const char *doc = nullptr);

// The type that an annotation text names: a builtin ("int"), a name of `m`
// ("FContract"), or Name[Name] ("List[BarData]").
nb::object named_type(nb::module_ m, std::string_view text);

// The data-class facility (default options) over `cls`, a class of `m`.
nb::object as_dataclass(nb::module_ m, nb::object cls);

// A query's reply record: its name, the declared type of its data field and
// its docstring.
struct ReplySpec {
    const char *name;
    const char *data_type;
    const char *doc;
};

// The reply record of a query: ok, error and data, generated constructor.
nb::object make_reply_record(nb::module_ m, const char *qualname, const char *data_type, const char *doc,
                             bool typed = false);

// make_reply_record for each entry, in order.
void define_replies(nb::module_ m, std::span<const ReplySpec> replies, bool typed = false);

}  // namespace kv
