// Wire values and the records built from them.
//
// Numbers: the number readers of korvane.core.common (parse_float,
// parse_number) and the interpreter's own int() and float(), each with a
// short path for the plain decimal texts that market data carries and the
// interpreter's own reader for everything else, so every result and every
// error is exactly what the slow form would give.
//
// Records: quote records are the interpreter's data classes whose own
// constructor reads a list of wire fields by fixed index.  A record module
// describes each class as a table of slots; the machinery below makes the
// class, gives it a C++ __init__ and, for the common call `Record(data)`, a
// vectorcall entry on the class that allocates the instance and fills it
// without the generic __new__/__init__ dispatch.  The entry steps aside (to
// type.__call__) as soon as the class's __init__, __new__ or __setattr__ is
// replaced.  A module that decodes market data builds records by calling the
// class like any script, and gets the entry.
//
// `Common` is resolved in the record module's globals at every conversion,
// exactly as module-level Python code would see it (on 3.12 and later the
// namespace is watched, so the name is looked up again only after the
// namespace changed).  While it is still the class that the module imported
// and its parse_float/parse_number are the originals, the C++ readers are
// called directly; otherwise the call goes through the interpreter.
#pragma once

#include "support/support.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace kv {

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
    PyObject *parse_float(PyObject *value) { return convert(value, false); }
    PyObject *parse_number(PyObject *value) { return convert(value, true); }

    // The module's namespace changed: look `Common` up again.
    void forget(PyObject *dict) {
        if (dict == globals_) seen_ = nullptr;
    }

private:
    PyObject *convert(PyObject *value, bool number);
    PyObject *lookup();
    bool intact(PyObject *common);

    PyObject *globals_ = nullptr;    // the module's namespace (borrowed: lives as long as the module)
    PyObject *builtins_ = nullptr;
    PyObject *name_ = nullptr;       // "Common", interned
    PyObject *float_name_ = nullptr; // "parse_float"
    PyObject *number_name_ = nullptr;// "parse_number"
    PyObject *original_ = nullptr;   // the class the module imported
    PyObject *float_fn_ = nullptr;   // its readers as loaded
    PyObject *number_fn_ = nullptr;
    unsigned int tag_ = 0;           // the class's type version while they were seen
    // Where the namespace is watched (3.12 on): the value of `Common` in it
    // as last looked up, valid until the namespace changes; null when it
    // must be looked up again.
    bool watched_ = false;
    PyObject *seen_ = nullptr;
};

// ---------------------------------------------------------------- records

// Where a field's value comes from and how it is converted.
enum class Conv : std::uint8_t {
    Keep,         // the element itself
    ParseFloat,   // Common.parse_float(element)
    ParseNumber,  // Common.parse_number(element)
    Int,          // int(element)
    Float,        // float(element)
};

enum class From : std::uint8_t {
    List,         // element `index` of the wire list
    Contract,     // the attribute of the same name on the contract argument
    Own,          // set by the record's own step after the table
};

struct Slot {
    const char *name;
    const char *type;          // declared type, kept as annotation text
    From from;
    Py_ssize_t index;          // element of the wire list (From::List)
    Conv conv;
};

// Where a record's fields go: an instance that the class's call entry has
// just made (no __setattr__ of its own: the generic store), or an instance
// that the interpreter made (a subclass, an explicit __init__ call), which
// gets ordinary attribute assignment.
struct Sink {
    PyObject *target;
    bool fresh;
    // Sets field `name` to `value` (borrowed); -1 with the error set.
    int put(PyObject *name, PyObject *value) const {
        return fresh ? PyObject_GenericSetAttr(target, name, value) : PyObject_SetAttr(target, name, value);
    }
};

// A record's own step, run after the table's slots: fills the From::Own
// slots.  `names` are the interned field names in declared order.  Returns
// false with the error set.
using OwnStep = bool (*)(const Sink &out, PyObject *data, PyObject *const *names, CommonRef &common);

struct WireRecord {
    const char *qualname;
    const char *doc;
    std::span<const Slot> slots;   // every field in declared order
    OwnStep own = nullptr;
    bool takes_contract = false;   // (contract, data) instead of (data)
    bool typed = false;            // annotations are the types themselves, not their texts

    // Set by make_wire_record.
    PyObject *cls = nullptr;
    PyObject *init = nullptr;      // the class's __init__ as made here
    PyObject **names = nullptr;    // interned field names
    newfunc tp_new = nullptr;
    unsigned int tag = 0;
    std::string init_name;         // "Record.__init__", for argument errors
    Signature call_sig{};          // as the call Record(...) binds
    Signature init_sig{};          // as Record.__init__(self, ...) binds
};

// Slot makers for the field tables of the record modules.
namespace slots {
// The element itself, declared as `type`.
inline Slot keep(const char *name, Py_ssize_t i, const char *type = "str") {
    return {name, type, From::List, i, Conv::Keep};
}
// Common.parse_float / Common.parse_number of the element.
inline Slot price(const char *name, Py_ssize_t i) { return {name, "float", From::List, i, Conv::ParseFloat}; }
inline Slot qty(const char *name, Py_ssize_t i) { return {name, "int", From::List, i, Conv::ParseNumber}; }
// The interpreter's float() / int() of the element.
inline Slot real(const char *name, Py_ssize_t i) { return {name, "float", From::List, i, Conv::Float}; }
inline Slot whole(const char *name, Py_ssize_t i) { return {name, "int", From::List, i, Conv::Int}; }
}  // namespace slots

// Exact-list test of a wire-field argument: the interpreter's TypeError
// "Argument 'data' has incorrect type (expected list, got T)", with a note
// when T is a subclass of list.  Returns false with the error set.
bool require_list(PyObject *value, const char *argname);

// Fills a record from the arguments by the record's table and own step.
// Returns false with the error set; the fields set before a failure stay,
// and the caller drops the unfinished record.
bool fill_record(WireRecord &r, const Sink &out, PyObject *contract, PyObject *data, CommonRef &common);

// Vectorcall entry of a record class and its __init__, one instantiation per
// record (the class object carries no pointer back to its table).
PyObject *record_call(WireRecord &r, CommonRef &common, PyObject *cls, PyObject *const *args,
                      size_t nargsf, PyObject *kwnames);
PyObject *record_init(WireRecord &r, CommonRef &common, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames);

template <WireRecord *R, CommonRef *C>
PyObject *record_call_entry(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return record_call(*R, *C, cls, args, nargsf, kwnames);
}

template <WireRecord *R, CommonRef *C>
PyObject *record_init_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return record_init(*R, *C, args, nargs, kwnames);
}

// Makes the data class of `r` in `m` with its C++ constructor.
nb::object make_wire_record(nb::module_ m, WireRecord &r,
                            PyObject *(*init)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                            vectorcallfunc call);

template <WireRecord *R, CommonRef *C>
nb::object make_wire_record(nb::module_ m) {
    return make_wire_record(m, *R, &record_init_entry<R, C>, &record_call_entry<R, C>);
}

// Makes each record class of `R...` in `m`, in this order, converting
// through the module's `Common` as `C` sees it.
template <CommonRef *C, WireRecord *... R>
void define_records(nb::module_ m) {
    ((m.attr(R->qualname) = make_wire_record<R, C>(m)), ...);
}

// A docstring that stands on a line of its own.
#define KV_OWN_LINE(text) "\n    " text "\n    "

// A query's reply record: its name, the declared type of its data field and
// its docstring.
struct ReplySpec {
    const char *name;
    const char *data_type;
    const char *doc;
};

// make_dataclass for a field table of any length.  With `typed` each
// annotation is the type that its text names (a builtin, a name of `m`, or
// Name[Name]) instead of the text itself.
nb::object make_dataclass_of(nb::module_ m, const char *qualname, std::span<const Field> fields,
                             const char *doc = nullptr, nb::handle init = nb::handle(), bool typed = false);

// The reply record of a query: ok, error and data, generated constructor.
nb::object make_reply_record(nb::module_ m, const char *qualname, const char *data_type, const char *doc,
                             bool typed = false);

// make_reply_record for each entry, in order.
void define_replies(nb::module_ m, std::span<const ReplySpec> replies, bool typed = false);

// The bar record of the bar-history queries: productId, productkind, date,
// time (empty texts), open, high, low, close (0.0) and volume (0), set by a
// constructor that takes no argument.
nb::object make_bar_record(nb::module_ m, const char *doc, bool typed = false);

}  // namespace kv
