/*
 * Builds record classes from slot tables and fills their instances from wire lists.
 * make_wire_record creates a class and hooks its call entry; adopt_wire_record ties a table to a
 * class that already exists. A call reaches record_call, which allocates and fills the instance
 * directly while record_intact holds, and otherwise goes through generic_call to the class's
 * __init__, by default record_init. Both routes end in fill_record. Failures inside a call travel
 * as a null or false result with the Python error set, while the set-up functions throw.
 */
#include "support/wire.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace kv {

// ---------------------------------------------------------------- records

namespace {

// Borrows `v` and returns a new reference, so the caller releases both, even for Keep, where they
// are the same object.
PyObject *convert(Conv conv, PyObject *v, CommonRef &common) {
    switch (conv) {
        case Conv::Keep: return Py_NewRef(v);
        case Conv::ParseFloat: return common.parse_float(v);
        case Conv::ParseNumber: return common.parse_number(v);
        case Conv::Int: return int_of(v);
        case Conv::Float: return float_of(v);
    }
    return nullptr;
}

}  // namespace

// Walks the slots in declared order, taking a raw value, converting it and storing it under the
// name at the same position. The first failure stops the walk, and the own step runs after the
// table has succeeded.
bool fill_record(WireRecord &r, const Sink &out, PyObject *contract, PyObject *data, CommonRef &common) {
    PyObject *const *names = r.names;
    const std::size_t n = r.slots.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Slot &s = r.slots[i];
        PyObject *raw;
        if (s.from == From::List) {
            // The length is read at every step: a replaced reader may have
            // changed the list meanwhile.
            if (s.index >= PyList_GET_SIZE(data)) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return false;
            }
            // A reference of our own: the conversion may run Python code that removes the element
            // from the list.
            raw = Py_NewRef(PyList_GET_ITEM(data, s.index));
        } else if (s.from == From::Contract) {
            raw = PyObject_GetAttr(contract, names[i]);
            if (!raw) return false;
        } else {
            // Left for the record's own step below.
            continue;
        }
        PyObject *v = convert(s.conv, raw, common);
        Py_DECREF(raw);
        if (!v) return false;
        const int rc = out.put(names[i], v);
        Py_DECREF(v);
        if (rc < 0) return false;
    }
    return r.own ? r.own(out, data, names, common) : true;
}

namespace {

}  // namespace

// The class's type version changed since it was last seen as made: look at
// it again.
bool record_intact_slow(WireRecord &r) {
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    if (tp->tp_new != r.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    // A failed look-up gives null, which cannot equal the stored __init__; the class then counts
    // as changed and the error is cleared below.
    PyObject *init = PyObject_GetAttrString(r.cls, "__init__");
    const bool same = init == r.init;
    Py_XDECREF(init);
    PyErr_Clear();
    // Remembering the new version lets the next record_intact succeed on the tag comparison alone,
    // for instance after an unrelated class attribute was set.
    if (same) r.tag = tp->tp_version_tag;
    return same;
}

namespace {

void intern_names(WireRecord &r) {
    // Runs parallel to the slots: names[i] belongs to slots[i], which fill_record and the own
    // steps rely on.
    r.names = new PyObject *[r.slots.size()];
    for (std::size_t i = 0; i < r.slots.size(); ++i) {
        r.names[i] = PyUnicode_InternFromString(r.slots[i].name);
        if (!r.names[i]) throw_python();
    }
}

// type.__call__(cls, *args, **kwargs) from vectorcall arguments.
PyObject *generic_call(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = PyDict_New();
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
        // Keyword values follow the positional ones in `args`. With nargs 1 and kwnames ('x',
        // 'y'), x is args[1] and y is args[2].
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
    }
    // Calling type's own tp_call runs __new__ and __init__ and passes over the class's
    // tp_vectorcall, so this does not come back to record_call.
    PyObject *res = PyType_Type.tp_call(cls, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return res;
}

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);
    return t;
}

// Binds (data) or (contract, data); false with the error set.
bool bind_record(const Params &sig, bool takes_contract, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                 std::size_t skip, PyObject *&contract, PyObject *&data) {
    // Room for the longest signature: self, contract, data.
    PyObject *a[3];
    try {
        bind(sig, args, nargs, kwnames, a);
    } catch (nb::python_error &e) {
        // The interpreter calls the entries through C, so the exception is turned back into the
        // error indicator here.
        e.restore();
        return false;
    }
    // `skip` steps over self. For __init__ with a contract it is 1, giving a[1] and a[2]; for the
    // class call it is 0, giving a[0] and a[1].
    if (takes_contract) {
        contract = a[skip];
        data = a[skip + 1];
    } else {
        data = a[skip];
    }
    return true;
}

}  // namespace

PyObject *record_call(WireRecord &r, CommonRef &common, PyObject *cls, PyObject *const *args, size_t nargsf,
                      PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The shortcut is valid for the recorded class in its original state; a replaced __init__,
    // __new__ or __setattr__ must take effect, so the ordinary call handles those cases.
    if (cls != r.cls || !record_intact(r)) return generic_call(cls, args, nargs, kwnames);
    PyObject *contract = nullptr, *data;
    const Py_ssize_t want = r.takes_contract ? 2 : 1;
    // The plain positional call needs no binding. With a contract `want` is 2, so args[0] is the
    // contract and args[1] the list.
    if (nargs == want && !kwnames) {
        data = args[want - 1];
        contract = r.takes_contract ? args[0] : nullptr;
    } else if (!bind_record(r.call_sig, r.takes_contract, args, nargs, kwnames, 0, contract, data)) {
        return nullptr;
    }
    // fill_record reads `data` with the PyList_GET macros, which do not check the type, so this
    // has to come first.
    if (!check_exact(data, &PyList_Type, "data", kNoteSubclass)) return nullptr;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    // __init__ is not run on this path; fill_record does its work on the bare instance.
    PyObject *self = r.tp_new(tp, empty_tuple(), nullptr);
    if (!self) return nullptr;
    if (!fill_record(r, Sink{self, true}, contract, data, common)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

PyObject *record_init(WireRecord &r, CommonRef &common, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    PyObject *contract = nullptr, *data;
    if (!bind_record(r.init_sig, r.takes_contract, args, nargs, kwnames, 1, contract, data)) return nullptr;
    if (!check_exact(data, &PyList_Type, "data", kNoteSubclass)) return nullptr;
    // args[0] is self. It may be a subclass instance, so `fresh` is false and a __setattr__ of its
    // own is honoured. Fields stored before a failure stay on it.
    if (!fill_record(r, Sink{args[0], false}, contract, data, common)) return nullptr;
    Py_RETURN_NONE;
}

bool adopt_wire_record(WireRecord &r, PyObject *cls) {
    if (!PyType_Check(cls)) return false;
    nb::object init = nb::steal(PyObject_GetAttrString(cls, "__init__"));
    if (!init.ptr()) throw_python();
    // The table keeps strong references to the class and its __init__, so the addresses that
    // record_intact_slow compares cannot be reused by other objects.
    r.cls = Py_NewRef(cls);
    r.init = init.release().ptr();
    // Names left by an earlier adoption are kept, since they depend on the table and not on the
    // class.
    if (!r.names) intern_names(r);
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    r.tp_new = tp->tp_new;
    // The class as it stands now becomes the reference for record_intact. A tag of 0 never matches
    // there and leads to the slow look.
    r.tag = tp->tp_version_tag;
    return true;
}

nb::object make_wire_record(nb::module_ m, WireRecord &r,
                            PyObject *(*init)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                            vectorcallfunc call) {
    std::vector<Field> fields;
    for (const Slot &s : r.slots) fields.push_back({s.name, s.type});

    // Filled before the signatures below, which are built from its text.
    r.init_name = std::string(r.qualname) + ".__init__";
    if (r.takes_contract) {
        r.call_sig = Params{r.init_name.c_str(), {"contract", "data"}, 2, Wording::Python, 1};
        r.init_sig = Params{r.init_name.c_str(), {"self", "contract", "data"}, 3, Wording::Python};
    } else {
        r.call_sig = Params{r.init_name.c_str(), {"data"}, 1, Wording::Python, 1};
        r.init_sig = Params{r.init_name.c_str(), {"self", "data"}, 2, Wording::Python};
    }
    // The declared parameter types: (contract: FContract, data: list), as
    // types or as their texts like the fields.
    nb::object list_type = r.typed ? named_type(m, "list") : nb::str("list");
    nb::object fn = r.takes_contract
                        ? init_method(m, r.qualname, init,
                                      {{"self", {}},
                                       {"contract", r.typed ? named_type(m, "FContract") : nb::str("FContract")},
                                       {"data", list_type}})
                        : init_method(m, r.qualname, init, {{"self", {}}, {"data", list_type}});

    nb::object cls = make_dataclass(m, r.qualname, fields, r.doc, fn, r.typed);
    // The copy adds a reference for the table to keep, while `cls` itself goes back to the caller.
    r.cls = nb::object(cls).release().ptr();
    r.init = fn.release().ptr();
    intern_names(r);
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    r.tp_new = tp->tp_new;
    // One look-up gives the class its type version; from then on the call
    // entry trusts the class as long as that version holds.
    nb::object seen = cls.attr("__init__");
    // Should the class not carry the __init__ made above, or store attributes in its own way,
    // set-up fails here and the call entry is not installed.
    if (seen.ptr() != r.init || tp->tp_setattro != PyObject_GenericSetAttr)
        raise(PyExc_RuntimeError, std::string(r.qualname) + ": record class not as made");
    r.tag = tp->tp_version_tag;
    // Installed last, once the names, __new__ and version that record_call depends on are in
    // place.
    tp->tp_vectorcall = call;
    return cls;
}

}  // namespace kv
