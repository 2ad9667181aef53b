// Wire records: the interpreter's data classes whose own constructor reads
// a list of wire fields by fixed index (quote records, order and match
// reports).  A module describes each class
// as a table of slots; the machinery here makes the class, gives it a C++
// __init__ and, for the common call `Record(data)`, a vectorcall entry on the
// class that allocates the instance and fills it without the generic
// __new__/__init__ dispatch.  The entry steps aside (to type.__call__) as
// soon as the class's __init__, __new__ or __setattr__ is replaced.  A module
// that decodes market data builds records by calling the class like any
// script, and gets the entry.
//
// Numbers go through the module's `Common` as kv::CommonRef reads it.
#pragma once

#include "support/args.hpp"
#include "support/support.hpp"
#include "support/values.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace kv {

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
    Params call_sig{};             // as the call Record(...) binds
    Params init_sig{};             // as Record.__init__(self, ...) binds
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

// A record module keeps its state in one struct: a CommonRef named `common`
// and one WireRecord member per record class.  `S` is that struct's one
// object, `R` a pointer to one of its WireRecord members.
template <auto *S, auto R>
PyObject *record_call_entry(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return record_call(S->*R, S->common, cls, args, nargsf, kwnames);
}

template <auto *S, auto R>
PyObject *record_init_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return record_init(S->*R, S->common, args, nargs, kwnames);
}

// True while the class of `r` is as it was made: same __new__, same
// __init__, the generic attribute store (looked at again only after its type
// version changed).  A caller that fills an instance itself (a decoder
// reading straight from wire bytes) asks this first.
bool record_intact_slow(WireRecord &r);
inline bool record_intact(WireRecord &r) {
    const unsigned int tag = reinterpret_cast<PyTypeObject *>(r.cls)->tp_version_tag;
    return (tag != 0 && tag == r.tag) || record_intact_slow(r);
}

// Fills the run-time part of `r` (class, __init__, field names, __new__,
// type version) from `cls`, a record class that another module made from the
// same table: for a module that builds instances of that class itself.
// False when `cls` is no type.
bool adopt_wire_record(WireRecord &r, PyObject *cls);

// Makes the data class of `r` in `m` with its C++ constructor.
nb::object make_wire_record(nb::module_ m, WireRecord &r,
                            PyObject *(*init)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                            vectorcallfunc call);

// Makes each record class of `R...` in `m`, in this order, converting
// through the module's `Common` as `S->common` sees it.
template <auto *S, auto... R>
void define_records(nb::module_ m) {
    ((m.attr((S->*R).qualname) = make_wire_record(m, S->*R, &record_init_entry<S, R>, &record_call_entry<S, R>)),
     ...);
}

// A docstring that stands on a line of its own.
#define KV_OWN_LINE(text) "\n    " text "\n    "

}  // namespace kv
