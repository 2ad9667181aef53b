// Record tables: every record class of the package (quote records, order
// and match reports, product rows, account rows, trade records, the bar
// record) is one `Record` over a table of `Column`s, made by one builder.
//
// A column says where its field's value comes from (an element of the wire
// list, a key of the answer row, a keyword of the constructor, the contract
// argument, the record's own step, or nothing but its starting value), how
// that value is converted, and the field's starting value.  What a column
// reads also decides what the record's constructor takes:
//
//   list elements (and the contract)  (data: list) or (contract, data)
//   keys                              (data: dict)
//   keywords                          every field, by keyword or position
//   starting values only              no argument
//
// A record that reads a list also gets, for the common call `Record(data)`,
// a vectorcall entry on the class that allocates the instance and fills it
// without the generic __new__/__init__ dispatch.  The entry steps aside (to
// type.__call__) as soon as the class's __init__, __new__ or __setattr__ is
// replaced.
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

// Where a record's fields go: an instance that the class's call entry has
// just made (no __setattr__ of its own: the generic store, which on 3.12
// writes the instance's inline values and beats any copy of a dictionary),
// or an instance that the interpreter made (a subclass, an explicit __init__
// call), which gets ordinary attribute assignment; or, with `columns`, one
// value per column of the record (a report applied by column, that no
// instance holds).
struct Sink {
    PyObject *target;
    bool fresh;
    PyObject **columns = nullptr;         // owned values, one per column, by column
    PyObject *const *column_names = nullptr;   // ... and the record's interned field names
    std::size_t column_count = 0;
    // Sets field `name` to `value` (borrowed); -1 with the error set.
    int put(PyObject *name, PyObject *value) const {
        if (columns) {
            for (std::size_t i = 0; i < column_count; ++i)
                if (column_names[i] == name) return put_at(i, name, value);
            PyErr_SetObject(PyExc_AttributeError, name);
            return -1;
        }
        return fresh ? PyObject_GenericSetAttr(target, name, value) : PyObject_SetAttr(target, name, value);
    }
    // The same for the field of column `i`.
    int put_at(std::size_t i, PyObject *name, PyObject *value) const {
        if (columns) {
            Py_XSETREF(columns[i], Py_NewRef(value));
            return 0;
        }
        return put(name, value);
    }
};

// A record's own step, run after the table's columns: fills the From::Own
// columns.  `names` are the interned field names in declared order.  Returns
// false with the error set.
using OwnStep = bool (*)(const Sink &out, PyObject *data, PyObject *const *names, CommonRef &common);

// What the class is: a data class; a plain class with the fields'
// annotations; a plain class with nothing but its constructor.
enum class Shape : std::uint8_t { DataClass, Annotated, Plain };

// What the constructor takes, as the columns tell it.
enum class Takes : std::uint8_t { List, ContractList, Dict, Keywords, Nothing };

struct Record {
    const char *qualname;          // may be dotted for a class nested in another
    const char *doc = nullptr;
    std::span<const Column> columns;   // every field in declared order
    OwnStep own = nullptr;
    CommonRef *common = nullptr;   // the module's Common, for the number conversions
    bool typed = false;            // annotations are the types themselves, not their texts
    Shape shape = Shape::DataClass;

    // Set by make_record.
    Takes takes = Takes::List;
    PyObject *cls = nullptr;
    PyObject *init = nullptr;      // the class's __init__ as made here
    PyObject **names = nullptr;    // interned field names
    PyObject **starts = nullptr;   // starting values (null where Required)
    PyObject *start_dict = nullptr;   // field name -> starting value (Takes::Keywords)
    newfunc tp_new = nullptr;
    unsigned int tag = 0;
    std::string init_name;         // "Record.__init__", for argument errors
    Params call_sig{};             // as the call Record(...) binds
    Params init_sig{};             // as Record.__init__(self, ...) binds
};

// Fills a list-reading record from the arguments by its table and own step.
// Returns false with the error set; the fields set before a failure stay,
// and the caller drops the unfinished record.
bool fill_record(Record &r, const Sink &out, PyObject *contract, PyObject *data);

// The class's __init__ and (for a list-reading record) its vectorcall entry.
PyObject *record_init(Record &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *record_call(Record &r, PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// One instantiation per record: the class object carries no pointer back to
// its table.
template <Record *R>
PyObject *record_init_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return record_init(*R, args, nargs, kwnames);
}
template <Record *R>
PyObject *record_call_entry(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return record_call(*R, cls, args, nargsf, kwnames);
}

// True while the class of `r` is as it was made: same __new__, same
// __init__, the generic attribute store (looked at again only after its type
// version changed).  A caller that fills an instance itself (a decoder
// reading straight from wire bytes) asks this first.
bool record_intact_slow(Record &r);
inline bool record_intact(Record &r) {
    const unsigned int tag = reinterpret_cast<PyTypeObject *>(r.cls)->tp_version_tag;
    return (tag != 0 && tag == r.tag) || record_intact_slow(r);
}

// Fills the run-time part of `r` (class, __init__, field names, __new__,
// type version) from `cls`, a record class that another module made from the
// same table: for a module that builds instances of that class itself.
// False when `cls` is no type.
bool adopt_record(Record &r, PyObject *cls);

// Makes the class of `r` in `m` with its C++ constructor.
nb::object make_record(nb::module_ m, Record &r, InitEntry init, vectorcallfunc call);

template <Record *R>
nb::object record_class(nb::module_ m) {
    return make_record(m, *R, &record_init_entry<R>, &record_call_entry<R>);
}

// A function that makes one record class in a module, for a table that
// lives where the class is not made.
using RecordClass = nb::object (*)(nb::module_ m);

// Makes each record class of `R...` in `m`, in this order, under its name.
template <Record *...R>
void define_records(nb::module_ m) {
    ((m.attr(R->qualname) = record_class<R>(m)), ...);
}

// The holder of one process-wide table: a class attribute named like the
// class, an empty dictionary from module initialisation on; a data class
// when asked.
nb::object table_holder(nb::module_ m, const char *name, bool dataclass);

// A docstring that stands on a line of its own.
#define KV_OWN_LINE(text) "\n    " text "\n    "

}  // namespace kv
