// The public face of the certificate toolkit.  Each operation checks its
// arguments as the core does and hands them, all by position, to the
// operation of the same name on Jelvast, whose result it returns unchanged.
#include "korvane/quenlo/operations.hpp"
#include "support/globals.hpp"
#include "support/support.hpp"

#include <string>

namespace nb = nanobind;

namespace {

kv::GlobalName g_jelvast;   // Jelvast, read at each call

// The core's result, accepted when it has the declared type or is None.
nb::object expect(nb::object r, PyTypeObject *type) {
    if (r.is_none() || Py_TYPE(r.ptr()) == type) return r;
    if (type == &PyLong_Type && PyNumber_Check(r.ptr())) {
        PyObject *n = PyNumber_Long(r.ptr());
        if (!n) kv::throw_python();
        return nb::steal(n);
    }
    kv::raise(PyExc_TypeError, std::string("Expected ") + type->tp_name + ", got " + kv::type_name_of(r));
}

// Takes the arguments of operation `op`, calls Jelvast.<op>(*args) with every
// parameter by position (Jelvast looked up at each call, as a script's call
// would be) and checks the result.
template <kv::quenlo::Op op>
nb::object forward(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const kv::quenlo::Operation &row = kv::quenlo::kOperations[op];
    kv::quenlo::Args a = kv::quenlo::take(op, args, nargs, kwnames);
    nb::object target = g_jelvast.value().attr(row.name);
    return expect(kv::call_array(target, a.v, a.n), row.result_type);
}

}  // namespace

NB_MODULE(quenlo, m) {
    g_jelvast.bind(m, "Jelvast");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    m.attr("Jelvast") = nb::module_::import_("korvane.quenlo.jelvast").attr("Jelvast");

    using namespace kv::quenlo;
    m.attr("Quenlo") = toolkit_class(m, "Quenlo",
                                     {forward<SIGN_PKCS1>, forward<SIGN_PKCS7>, forward<PARSE_CERT>,
                                      forward<GENERATE_KEY_PAIR>, forward<GENERATE_CSR>, forward<GET_TESMOR>});
}
