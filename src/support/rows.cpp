#include "support/rows.hpp"

namespace kv::rows {

namespace {

const char *const kSubclassNote = "Note that subclasses of built-in types are refused.";

[[noreturn]] void count_error(Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "__init__", "exactly", (Py_ssize_t) 2, "s", given);
    throw_python();
}

bool is_data_keyword(PyObject *key) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "data") == 0;
}

// The interpreter's data-class decorator with its default options.
nb::object as_dataclass(nb::module_ m, nb::object cls) {
    register_module(m);   // the decorator looks the module up by name
    return nb::module_::import_("dataclasses").attr("dataclass")(cls);
}

}  // namespace

PyObject *bind_data(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    bool by_keyword = false;
    for (Py_ssize_t i = 0; i < nkw; ++i) by_keyword |= is_data_keyword(PyTuple_GET_ITEM(kwnames, i));
    if (nargs < 1 || nargs > 2 || (nargs == 1 && !by_keyword)) count_error(nargs);
    PyObject *data = nargs == 2 ? args[1] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key))
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__init__");
        else if (!is_data_keyword(key))
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", key);
        else if (data)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "__init__", key);
        else {
            data = args[nargs + i];
            continue;
        }
        throw_python();
    }
    return data;
}

void require_dict(PyObject *data) {
    if (PyDict_CheckExact(data)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 "data", PyDict_Type.tp_name, Py_TYPE(data)->tp_name);
    if (PyDict_Check(data)) {
        nb::object exc = take_exception();
        exc.attr("add_note")(kSubclassNote);
        restore_exception(exc);
    }
    throw_python();
}

std::vector<PyObject *> interned(std::span<const Field> fields) {
    std::vector<PyObject *> keys;
    for (const Field &f : fields) {
        PyObject *k = PyUnicode_InternFromString(f.name);
        if (!k) throw_python();
        keys.push_back(k);
    }
    return keys;
}

void fill(PyObject *self, PyObject *data, const std::vector<PyObject *> &keys, bool last_defaults_to_none) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject *value;
        if (last_defaults_to_none && i + 1 == keys.size()) {
            value = PyDict_GetItemWithError(data, keys[i]);
            if (!value && PyErr_Occurred()) throw_python();
            value = value ? value : Py_None;
            Py_INCREF(value);
        } else {
            value = PyObject_GetItem(data, keys[i]);
            if (!value) throw_python();
        }
        const int rc = PyObject_SetAttr(self, keys[i], value);
        Py_DECREF(value);
        if (rc) throw_python();
    }
}

nb::object finish_class(nb::module_ m, const Record &r, nb::object init, bool dataclass) {
    nb::dict annotations;
    for (const Field &f : r.fields) annotations[f.name] = nb::str(f.type);
    nb::dict body;
    body["__annotations__"] = annotations;
    body["__init__"] = init;
    nb::object cls = make_class(m, r.qualname, body, r.doc);
    return dataclass ? as_dataclass(m, cls) : cls;
}

nb::object table_holder(nb::module_ m, const char *name, bool dataclass) {
    nb::dict body;
    body[name] = nb::dict();
    nb::object cls = make_class(m, name, body);
    return dataclass ? as_dataclass(m, cls) : cls;
}

}  // namespace kv::rows
