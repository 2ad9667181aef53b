// Records read from the rows of a decoded JSON reply: each field read by
// plain subscript under its own name and stored unchanged, with no
// conversion.  The product and account modules declare their field tables
// and call record_class / table_holder from their module initialisers.
#pragma once

#include "support/args.hpp"

#include <span>
#include <vector>

namespace kv::rows {

struct Record {
    const char *qualname;
    const char *doc;                      // null: no text of its own
    std::span<const Field> fields;        // declared order, also the reading order
    bool last_defaults_to_none = false;   // the last field is read as data.get(key)
};

// Binds (self, data), data by position or by keyword, and checks that data
// is exactly a dictionary (subclasses and None refused, a subclass with a
// note); returns data.  A call that does not give data at all is a wrong
// argument count.
PyObject *bind_data(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The field names, interned once and kept for the life of the process.
std::vector<PyObject *> interned(std::span<const Field> fields);

// self.<key> = data[key] for every field in declared order; the first
// missing key raises KeyError(key) and the later ones are not looked at.
void fill(PyObject *self, PyObject *data, const std::vector<PyObject *> &keys,
          bool last_defaults_to_none);

// The class from its annotations, body and constructor, passed through the
// interpreter's data-class decorator with its default options when asked.
nb::object finish_class(nb::module_ m, const Record &r, nb::object init, bool dataclass);

// The holder of one process-wide table: a class attribute named like the
// class, an empty dictionary from module initialisation on.
nb::object table_holder(nb::module_ m, const char *name, bool dataclass);

template <const Record &R>
PyObject *construct(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return to_python([&] {
        PyObject *data = bind_data(args, nargs, kwnames);
        static const std::vector<PyObject *> keys = interned(R.fields);
        fill(args[0], data, keys, R.last_defaults_to_none);
        return nb::none();
    });
}

// The record class: annotations as type texts, its own constructor
// (self, data: 'dict').
template <const Record &R>
nb::object record_class(nb::module_ m, bool dataclass) {
    nb::str dict_type("dict");
    return finish_class(m, R, init_method(m, R.qualname, &construct<R>, {{"self", {}}, {"data", dict_type}}),
                        dataclass);
}

}  // namespace kv::rows
