// The trade records of both sides, made from their field tables: data
// classes whose every field may be given by keyword (or by position, in the
// declared order) and otherwise starts at its table value.
#include "orderkit/py.hpp"

namespace orderkit {

PyObject *record_init(TradeRecord &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const std::size_t n = r.fields.size();
    // Built with no arguments (the order logic's way, field by field after):
    // the starting values in one copy of the whole table.
    if (nargs == 1 && !kwnames && (PyObject *) Py_TYPE(args[0]) == r.cls) {
        PyObject *fresh = PyDict_Copy(r.start);
        if (!fresh) return nullptr;
        const int rc = PyObject_GenericSetDict(args[0], fresh, nullptr);
        Py_DECREF(fresh);
        if (rc < 0) return nullptr;
        Py_RETURN_NONE;
    }
    PyObject *given[64];
    try {
        kv::bind(r.params, args, nargs, kwnames, given);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
    PyObject *self = given[0];
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = given[i + 1] ? given[i + 1] : r.defaults[i];
        if (PyObject_SetAttr(self, r.names[i], v) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

nb::object make_trade_record(nb::module_ m, TradeRecord &r, kv::InitEntry init) {
    const std::size_t n = r.fields.size();
    if (n + 1 > 64) kv::raise(PyExc_RuntimeError, std::string(r.name) + ": too many fields");
    r.names = new PyObject *[n];
    r.defaults = new PyObject *[n];
    r.qualname = std::string(r.name) + ".__init__";
    std::vector<const char *> arg_names{"self"};

    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    params.append(parameter("self", kind));
    nb::dict annotations;
    std::vector<kv::Field> fields;
    for (std::size_t i = 0; i < n; ++i) {
        const RecordField &f = r.fields[i];
        r.names[i] = PyUnicode_InternFromString(f.name);
        PyObject *def = f.init == Init::Zero ? PyLong_FromLong(0)
                        : f.init == Init::False ? Py_NewRef(Py_False)
                                                : PyUnicode_InternFromString("");
        if (!r.names[i] || !def) fail();
        r.defaults[i] = def;
        arg_names.push_back(f.name);
        fields.push_back({f.name, f.type});
        annotations[f.name] = nb::str(f.type);
        params.append(parameter(f.name, kind, nb::arg("default") = nb::handle(def),
                                nb::arg("annotation") = nb::str(f.type)));
    }
    annotations["return"] = nb::none();
    r.params = kv::Params{r.qualname.c_str(), std::move(arg_names), 1, kv::Wording::Python};
    kv::FunctionSpec spec{"__init__", r.qualname, true, annotations,
                          inspect.attr("Signature")(params, nb::arg("return_annotation") = nb::none())};
    nb::object fn = kv::make_function(m, spec, init);
    nb::object cls = kv::make_dataclass(m, r.name, fields, r.doc, fn);
    r.cls = cls.ptr();
    r.start = PyDict_New();
    if (!r.start) fail();
    for (std::size_t i = 0; i < n; ++i)
        if (PyDict_SetItem(r.start, r.names[i], r.defaults[i]) < 0) fail();
    // Each field's starting value is its declared default, as `name: T = v`
    // in a class body gives it: on the field and on the class.
    nb::dict declared = nb::borrow<nb::dict>(cls.attr("__dataclass_fields__"));
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle def(r.defaults[i]);
        declared[r.names[i]].attr("default") = def;
        cls.attr(r.names[i]) = def;
    }
    return cls;
}

}  // namespace orderkit
