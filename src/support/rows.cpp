/*
 * Builds record classes and fills their instances. finish_class puts the annotations and a
 * ready-made __init__ into one class; a construction then passes through bind_data, which picks
 * out the dictionary, and fill, which copies its values using the keys from interned.
 */
#include "support/rows.hpp"

namespace kv::rows {

PyObject *bind_data(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const Params params{"__init__", {"self", "data"}, 2, Wording::Extension};
    PyObject *bound[2];
    bind(params, args, nargs, kwnames, bound);
    require_exact(bound[1], &PyDict_Type, "data", kNoteSubclass);
    return bound[1];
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
            // Null means either a missing key or an error, so the error indicator decides. The
            // result is borrowed, unlike that of PyObject_GetItem; the added reference lets one
            // Py_DECREF below serve both branches.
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
    // The data-class decorator keeps an __init__ it finds in the class's own namespace.
    body["__init__"] = init;
    nb::object cls = make_class(m, r.qualname, body, r.doc);
    return dataclass ? as_dataclass(m, cls) : cls;
}

nb::object table_holder(nb::module_ m, const char *name, bool dataclass) {
    nb::dict body;
    // Without an annotation the decorator sees no field here, so the dictionary stays one shared
    // class attribute.
    body[name] = nb::dict();
    nb::object cls = make_class(m, name, body);
    return dataclass ? as_dataclass(m, cls) : cls;
}

}  // namespace kv::rows
