#include "support/records.hpp"

#include <string_view>
#include <vector>

namespace kv {

namespace {

// The most fields a record whose constructor takes every field may have.
constexpr std::size_t kMaxKeywords = 63;

// A text field: text as it is, None as the empty text, a number as its
// str().  New reference, or null with the error set.
PyObject *as_text(PyObject *v) {
    if (PyUnicode_Check(v)) return Py_NewRef(v);
    if (v == Py_None) return PyUnicode_FromStringAndSize("", 0);
    if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) return PyObject_Str(v);
    PyErr_Format(PyExc_TypeError, "expected text, got '%s'", Py_TYPE(v)->tp_name);
    return nullptr;
}

PyObject *convert(Conv conv, PyObject *v, CommonRef *common) {
    switch (conv) {
        case Conv::Keep: return Py_NewRef(v);
        case Conv::ParseFloat: return common->parse_float(v);
        case Conv::ParseNumber: return common->parse_number(v);
        case Conv::Int: return int_of(v);
        case Conv::Float: return float_of(v);
        case Conv::Text: return as_text(v);
    }
    return nullptr;
}

// The starting value of `start`, a new reference (null for Required).
PyObject *start_value(Start start) {
    // One 0.0 for every field that starts at it.
    static PyObject *real = PyFloat_FromDouble(0.0);
    switch (start) {
        case Start::Required: return nullptr;
        case Start::Text: return PyUnicode_InternFromString("");
        case Start::Zero: return PyLong_FromLong(0);
        case Start::Real: return real ? Py_NewRef(real) : nullptr;
        case Start::False: return Py_NewRef(Py_False);
        case Start::None: return Py_NewRef(Py_None);
    }
    return nullptr;
}

// Binds the arguments by `sig` into `out`; false with the error set.
bool bind_args(const Params &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    try {
        bind(sig, args, nargs, kwnames, out);
        return true;
    } catch (nb::python_error &e) {
        e.restore();
        return false;
    }
}

// Puts the field's name in front of the message of the pending error of the
// Exception family, keeping its class; the original is its cause.
void name_failure(const Record &r, const Column &c) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    PyObject *text = PyObject_Str(value);
    if (!text) {
        Py_DECREF(type);
        Py_DECREF(value);
        return;
    }
    PyErr_Format((PyObject *) Py_TYPE(value), "%s.%s: %U", r.qualname, c.name, text);
    Py_DECREF(text);
    Py_DECREF(type);
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2)
        PyException_SetCause(v2, value);   // steals `value`
    else
        Py_DECREF(value);
    PyErr_Restore(t2, v2, tb2);
}

// self.<field> = the converted row[field] for every field, in order.  A row
// that holds none of the keys is refused with KeyError naming the first, so
// an answer in other keys fails loudly instead of turning into records of
// starting values.
bool fill_row(Record &r, PyObject *self, PyObject *row) {
    if (!check_exact(row, &PyDict_Type, "data", kNoteSubclass)) return false;
    const std::size_t n = r.columns.size();
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) {
        const int has = PyDict_Contains(row, r.names[i]);
        if (has < 0) return false;
        any = has;
    }
    if (!any && n) {
        PyErr_SetObject(PyExc_KeyError, r.names[0]);
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Column &c = r.columns[i];
        PyObject *raw = PyDict_GetItemWithError(row, r.names[i]);   // borrowed
        PyObject *v;
        if (raw) {
            v = convert(c.conv, raw, r.common);
            if (!v) {
                name_failure(r, c);
                return false;
            }
        } else if (PyErr_Occurred()) {
            return false;
        } else if (!r.starts[i]) {
            PyErr_SetObject(PyExc_KeyError, r.names[i]);
            return false;
        } else {
            v = Py_NewRef(r.starts[i]);
        }
        const int rc = PyObject_SetAttr(self, r.names[i], v);
        Py_DECREF(v);
        if (rc < 0) return false;
    }
    return true;
}

// Every field from the arguments, or its starting value.
PyObject *keywords_init(Record &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Built with no arguments (the order logic's way, field by field after):
    // the starting values in one copy of the whole table.
    if (nargs == 1 && !kwnames && (PyObject *) Py_TYPE(args[0]) == r.cls) {
        PyObject *fresh = PyDict_Copy(r.start_dict);
        if (!fresh) return nullptr;
        const int rc = PyObject_GenericSetDict(args[0], fresh, nullptr);
        Py_DECREF(fresh);
        if (rc < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *given[kMaxKeywords + 1];
    if (!bind_args(r.init_sig, args, nargs, kwnames, given)) return nullptr;
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        PyObject *v = given[i + 1] ? given[i + 1] : r.starts[i];
        if (PyObject_SetAttr(given[0], r.names[i], v) < 0) return nullptr;
    }
    Py_RETURN_NONE;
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
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
    }
    PyObject *res = PyType_Type.tp_call(cls, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return res;
}

PyObject *empty_tuple() {
    static PyObject *t = PyTuple_New(0);
    return t;
}

// Binds (data) or (contract, data) after `skip` leading arguments; false
// with the error set.
bool bind_list(const Record &r, const Params &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               std::size_t skip, PyObject *&contract, PyObject *&data) {
    PyObject *a[3];
    if (!bind_args(sig, args, nargs, kwnames, a)) return false;
    if (r.takes == Takes::ContractList) {
        contract = a[skip];
        data = a[skip + 1];
    } else {
        data = a[skip];
    }
    return true;
}

void intern_names(Record &r) {
    r.names = new PyObject *[r.columns.size()];
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        r.names[i] = PyUnicode_InternFromString(r.columns[i].name);
        if (!r.names[i]) throw_python();
    }
}

// What the constructor takes, from what the columns read.
Takes takes_of(const Record &r) {
    bool list = false, contract = false, key = false, keyword = false;
    for (const Column &c : r.columns) {
        list |= c.from == From::List || c.from == From::Own;
        contract |= c.from == From::Contract;
        key |= c.from == From::Key;
        keyword |= c.from == From::Keyword;
    }
    if (int(list || contract) + int(key) + int(keyword) > 1)
        raise(PyExc_RuntimeError, std::string(r.qualname) + ": columns read from more than one kind of source");
    return contract  ? Takes::ContractList
           : list    ? Takes::List
           : key     ? Takes::Dict
           : keyword ? Takes::Keywords
                     : Takes::Nothing;
}

}  // namespace

bool fill_record(Record &r, const Sink &out, PyObject *contract, PyObject *data) {
    PyObject *const *names = r.names;
    const std::size_t n = r.columns.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Column &c = r.columns[i];
        PyObject *raw;
        if (c.from == From::List) {
            // The length is read at every step: a replaced reader may have
            // changed the list meanwhile.
            if (c.index >= PyList_GET_SIZE(data)) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return false;
            }
            raw = Py_NewRef(PyList_GET_ITEM(data, c.index));
        } else if (c.from == From::Contract) {
            raw = PyObject_GetAttr(contract, names[i]);
            if (!raw) return false;
        } else {
            continue;
        }
        PyObject *v = convert(c.conv, raw, r.common);
        Py_DECREF(raw);
        if (!v) return false;
        const int rc = out.put_at(i, names[i], v);
        Py_DECREF(v);
        if (rc < 0) return false;
    }
    return r.own ? r.own(out, data, names, *r.common) : true;
}

// The class's type version changed since it was last seen as made: look at
// it again.
bool record_intact_slow(Record &r) {
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    if (tp->tp_new != r.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    PyObject *init = PyObject_GetAttrString(r.cls, "__init__");
    bool same = init == r.init;
    Py_XDECREF(init);
    PyErr_Clear();
    // A field that a class attribute with a setter (a property, say) took
    // over is no longer stored in the instance's dictionary.
    for (std::size_t i = 0; same && r.names && i < r.columns.size(); ++i) {
        PyObject *attr = _PyType_Lookup(tp, r.names[i]);
        if (attr && Py_TYPE(attr)->tp_descr_set) same = false;
    }
    if (same) r.tag = tp->tp_version_tag;
    return same;
}

PyObject *record_call(Record &r, PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (cls != r.cls || !record_intact(r)) return generic_call(cls, args, nargs, kwnames);
    PyObject *contract = nullptr, *data;
    const bool takes_contract = r.takes == Takes::ContractList;
    const Py_ssize_t want = takes_contract ? 2 : 1;
    if (nargs == want && !kwnames) {
        data = args[want - 1];
        contract = takes_contract ? args[0] : nullptr;
    } else if (!bind_list(r, r.call_sig, args, nargs, kwnames, 0, contract, data)) {
        return nullptr;
    }
    if (!check_exact(data, &PyList_Type, "data", kNoteSubclass)) return nullptr;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *self = r.tp_new(tp, empty_tuple(), nullptr);
    if (!self) return nullptr;
    if (!fill_record(r, Sink{self, true}, contract, data)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

PyObject *record_init(Record &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    switch (r.takes) {
        case Takes::List:
        case Takes::ContractList: {
            PyObject *contract = nullptr, *data;
            if (!bind_list(r, r.init_sig, args, nargs, kwnames, 1, contract, data)) return nullptr;
            if (!check_exact(data, &PyList_Type, "data", kNoteSubclass)) return nullptr;
            if (!fill_record(r, Sink{args[0], false}, contract, data)) return nullptr;
            Py_RETURN_NONE;
        }
        case Takes::Dict: {
            PyObject *a[2];
            if (!bind_args(r.init_sig, args, nargs, kwnames, a)) return nullptr;
            if (!fill_row(r, a[0], a[1])) return nullptr;
            Py_RETURN_NONE;
        }
        case Takes::Keywords: return keywords_init(r, args, nargs, kwnames);
        case Takes::Nothing: {
            PyObject *a[1];
            if (!bind_args(r.init_sig, args, nargs, kwnames, a)) return nullptr;
            for (std::size_t i = 0; i < r.columns.size(); ++i)
                if (PyObject_SetAttr(a[0], r.names[i], r.starts[i]) < 0) return nullptr;
            Py_RETURN_NONE;
        }
    }
    return nullptr;
}

bool adopt_record(Record &r, PyObject *cls) {
    if (!PyType_Check(cls)) return false;
    nb::object init = nb::steal(PyObject_GetAttrString(cls, "__init__"));
    if (!init.ptr()) throw_python();
    r.takes = takes_of(r);
    r.cls = Py_NewRef(cls);
    r.init = init.release().ptr();
    if (!r.names) intern_names(r);
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    r.tp_new = tp->tp_new;
    r.tag = tp->tp_version_tag;
    return true;
}

namespace {

// The constructor's declared parameters and their binding.
nb::object make_init(nb::module_ m, Record &r, InitEntry init) {
    auto type = [&](const char *text) -> nb::object { return r.typed ? named_type(m, text) : nb::str(text); };
    const std::size_t n = r.columns.size();
    switch (r.takes) {
        case Takes::List:
            r.call_sig = Params{r.init_name.c_str(), {"data"}, 1, Wording::Python, 1};
            r.init_sig = Params{r.init_name.c_str(), {"self", "data"}, 2, Wording::Python};
            return init_method(m, r.qualname, init, {{"self", {}}, {"data", type("list")}});
        case Takes::ContractList:
            r.call_sig = Params{r.init_name.c_str(), {"contract", "data"}, 2, Wording::Python, 1};
            r.init_sig = Params{r.init_name.c_str(), {"self", "contract", "data"}, 3, Wording::Python};
            return init_method(m, r.qualname, init,
                               {{"self", {}}, {"contract", type("FContract")}, {"data", type("list")}});
        case Takes::Dict:
            // Bound as an extension function binds: its errors name the
            // method alone.
            r.init_sig = Params{"__init__", {"self", "data"}, 2, Wording::Extension};
            return init_method(m, r.qualname, init, {{"self", {}}, {"data", type("dict")}});
        case Takes::Nothing:
            r.init_sig = Params{r.init_name.c_str(), {"self"}, 1, Wording::Python};
            return init_method(m, r.qualname, init, {{"self", {}}});
        case Takes::Keywords: break;
    }
    if (n > kMaxKeywords) raise(PyExc_RuntimeError, std::string(r.qualname) + ": too many fields");
    std::vector<const char *> arg_names{"self"};
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    params.append(parameter("self", kind));
    nb::dict annotations;
    for (std::size_t i = 0; i < n; ++i) {
        const Column &c = r.columns[i];
        arg_names.push_back(c.name);
        annotations[c.name] = type(c.type);
        params.append(parameter(c.name, kind, nb::arg("default") = nb::handle(r.starts[i]),
                                nb::arg("annotation") = type(c.type)));
    }
    annotations["return"] = nb::none();
    r.init_sig = Params{r.init_name.c_str(), std::move(arg_names), 1, Wording::Python};
    FunctionSpec spec{"__init__", r.init_name, true, annotations,
                      inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::none())};
    return make_function(m, spec, init);
}

}  // namespace

nb::object make_record(nb::module_ m, Record &r, InitEntry init, vectorcallfunc call) {
    r.takes = takes_of(r);
    r.init_name = std::string(r.qualname) + ".__init__";
    intern_names(r);
    const std::size_t n = r.columns.size();
    r.starts = new PyObject *[n];
    for (std::size_t i = 0; i < n; ++i) {
        r.starts[i] = start_value(r.columns[i].start);
        if (!r.starts[i] && PyErr_Occurred()) throw_python();
        if (!r.starts[i] && (r.takes == Takes::Keywords || r.takes == Takes::Nothing))
            raise(PyExc_RuntimeError, std::string(r.qualname) + "." + r.columns[i].name + ": no starting value");
    }

    nb::object fn = make_init(m, r, init);
    nb::object cls;
    if (r.shape == Shape::Plain) {
        nb::dict attrs;
        attrs["__init__"] = fn;
        cls = make_class(m, r.qualname, attrs, r.doc);
    } else {
        cls = make_dataclass(m, r.qualname, r.columns, r.doc, fn, r.typed, r.shape == Shape::DataClass);
    }
    r.cls = nb::object(cls).release().ptr();
    r.init = nb::object(fn).release().ptr();
    auto *tp = reinterpret_cast<PyTypeObject *>(r.cls);
    r.tp_new = tp->tp_new;

    if (r.takes == Takes::Keywords) {
        // Each field's starting value is its declared default, as
        // `name: T = v` in a class body gives it: on the field and on the
        // class.
        r.start_dict = PyDict_New();
        if (!r.start_dict) throw_python();
        nb::dict declared = nb::borrow<nb::dict>(cls.attr("__dataclass_fields__"));
        for (std::size_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(r.start_dict, r.names[i], r.starts[i]) < 0) throw_python();
            nb::handle def(r.starts[i]);
            declared[r.names[i]].attr("default") = def;
            cls.attr(r.names[i]) = def;
        }
    }
    if (r.takes == Takes::List || r.takes == Takes::ContractList) {
        // One look-up gives the class its type version; from then on the
        // call entry trusts the class as long as that version holds.
        nb::object seen = cls.attr("__init__");
        if (seen.ptr() != r.init || tp->tp_setattro != PyObject_GenericSetAttr)
            raise(PyExc_RuntimeError, std::string(r.qualname) + ": record class not as made");
        r.tag = tp->tp_version_tag;
        tp->tp_vectorcall = call;
    }
    return cls;
}

nb::object table_holder(nb::module_ m, const char *name, bool dataclass) {
    nb::dict body;
    body[name] = nb::dict();
    nb::object cls = make_class(m, name, body);
    return dataclass ? as_dataclass(m, cls) : cls;
}

}  // namespace kv
