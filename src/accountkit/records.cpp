// Account records (see records.hpp).
#include "accountkit/records.hpp"

namespace kv::accountkit {

namespace {

// The values arrive in the order of the name list: a[1] is ok, a[2] is error, a[3] is data.
// Nothing reads a[3], so a call without data needs no fallback here.
PyObject *response_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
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
    // This signature is written out by hand, so its names, order and single default must agree
    // with the Params table in response_init.
    FunctionSpec spec{"__init__", "Response.__init__", true, annotations, inspect.attr("Signature")(params)};
    nb::object fn = make_function(m, spec, &response_init);
    // Two columns against three constructor arguments: data is a parameter, not a field.
    const Column fields[] = {{"ok", "bool"}, {"error", "str"}};
    return make_dataclass(m, "Response", std::span<const Column>(fields), doc, fn, true);
}

// The star import runs first, so dataclass and List, set after it, win over public names of the
// same spelling.
void begin_record_module(nb::module_ m, CommonRef &common) {
    reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("List") = nb::module_::import_("typing").attr("List");
    common.bind(m);
}

}  // namespace kv::accountkit
