// Account records (see records.hpp).
#include "accountkit/records.hpp"

#include "support/rows.hpp"

#include <string>

namespace kv::account {

namespace {

// The kind's value for a key the row does not hold.
PyObject *fallback(Kind kind) {
    switch (kind) {
        case Kind::Whole: return PyLong_FromLong(0);
        case Kind::Decimal: return PyFloat_FromDouble(0.0);
        case Kind::Text: return PyUnicode_FromStringAndSize("", 0);
    }
    return nullptr;
}

// A text field: text as it is, None as the empty text, a number as its
// str().  New reference, or null with the error set.
PyObject *as_text(PyObject *v) {
    if (PyUnicode_Check(v)) return Py_NewRef(v);
    if (v == Py_None) return PyUnicode_FromStringAndSize("", 0);
    if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) return PyObject_Str(v);
    PyErr_Format(PyExc_TypeError, "expected text, got '%s'", Py_TYPE(v)->tp_name);
    return nullptr;
}

PyObject *convert(const RowRecord &r, Kind kind, PyObject *v) {
    switch (kind) {
        case Kind::Whole: return r.common->parse_number(v);
        case Kind::Decimal: return r.common->parse_float(v);
        case Kind::Text: return as_text(v);
    }
    return nullptr;
}

// Puts the field's name in front of the message of the pending error of the
// Exception family, keeping its class.
[[noreturn]] void name_failure(const RowRecord &r, const RowField &f) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
    nb::object exc = take_exception();
    nb::object text = nb::steal(PyObject_Str(exc.ptr()));
    if (!text.is_valid()) throw_python();
    PyErr_Format((PyObject *) Py_TYPE(exc.ptr()), "%s.%s: %U", r.qualname, f.name, text.ptr());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value) PyException_SetCause(value, exc.release().ptr());
    PyErr_Restore(type, value, tb);
    throw_python();
}

}  // namespace

void fill_row(RowRecord &r, PyObject *self, PyObject *row) {
    require_exact(row, &PyDict_Type, "data", kNoteSubclass);
    bool any = false;
    for (PyObject *name : r.names) {
        int has = PyDict_Contains(row, name);
        if (has < 0) throw_python();
        if (has) {
            any = true;
            break;
        }
    }
    if (!any) {
        PyErr_SetObject(PyExc_KeyError, r.names.front());
        throw_python();
    }
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        const RowField &f = r.fields[i];
        PyObject *raw = PyDict_GetItemWithError(row, r.names[i]);   // borrowed
        if (!raw && PyErr_Occurred()) throw_python();
        nb::object v = nb::steal(raw ? convert(r, f.kind, raw) : fallback(f.kind));
        if (!v.is_valid()) name_failure(r, f);
        if (PyObject_SetAttr(self, r.names[i], v.ptr()) < 0) throw_python();
    }
}

nb::object row_init_body(RowRecord &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *row = rows::bind_data(args, nargs, kwnames);
    fill_row(r, args[0], row);
    return nb::none();
}

nb::object make_row_record(nb::module_ m, RowRecord &r, InitEntry init) {
    std::vector<Field> fields;
    for (const RowField &f : r.fields) {
        PyObject *name = PyUnicode_InternFromString(f.name);
        if (!name) throw_python();
        r.names.push_back(name);
        fields.push_back({f.name, f.kind == Kind::Whole ? "int" : f.kind == Kind::Decimal ? "float" : "str"});
    }
    nb::object fn = init_method(m, r.qualname, init, {{"self", {}}, {"data", nb::borrow((PyObject *) &PyDict_Type)}});
    return make_dataclass(m, r.qualname, std::span<const Field>(fields), r.doc, fn, true);
}

namespace {

PyObject *response_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return to_python([&] {
        static const Params p{"Response.__init__", {"self", "ok", "error", "data"}, 3, Wording::Python};
        PyObject *a[4] = {};
        bind(p, args, nargs, kwnames, a);
        nb::setattr(a[0], "ok", a[1]);
        nb::setattr(a[0], "error", a[2]);
        return nb::none();
    });
}

}  // namespace

nb::object make_plain_response(nb::module_ m, const char *doc) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object bool_t = nb::borrow((PyObject *) &PyBool_Type), str_t = nb::borrow((PyObject *) &PyUnicode_Type);
    nb::list params;
    params.append(parameter("self", kind));
    params.append(parameter("ok", kind, nb::arg("annotation") = bool_t));
    params.append(parameter("error", kind, nb::arg("annotation") = str_t));
    params.append(parameter("data", kind, nb::arg("default") = nb::none()));
    nb::dict annotations;
    annotations["ok"] = bool_t;
    annotations["error"] = str_t;
    FunctionSpec spec{"__init__", "Response.__init__", true, annotations, inspect.attr("Signature")(params)};
    nb::object fn = make_function(m, spec, &response_init);
    const Field fields[] = {{"ok", "bool"}, {"error", "str"}};
    return make_dataclass(m, "Response", std::span<const Field>(fields), doc, fn, true);
}

void begin_record_module(nb::module_ m, CommonRef &common) {
    reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("List") = nb::module_::import_("typing").attr("List");
    common.bind(m);
}

}  // namespace kv::account
