// The public face of the certificate toolkit.  Each operation checks its
// arguments as the core does and hands them, all by position, to the
// operation of the same name on Jelvast, whose result it returns unchanged.
#include "cert/pyop.hpp"
#include "support/support.hpp"

#include <string>

namespace nb = nanobind;

namespace {

PyObject *g_globals = nullptr;   // the module's namespace (borrowed; lives forever)

// Jelvast.<name>(*args), looked up at each call as a script's call would be.
nb::object forward(const char *name, std::initializer_list<nb::handle> args) {
    PyObject *jelvast = PyDict_GetItemString(g_globals, "Jelvast");
    if (!jelvast) kv::raise(PyExc_NameError, "name 'Jelvast' is not defined");
    nb::object op = nb::borrow(jelvast).attr(name);
    PyObject *argv[5];
    std::size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    PyObject *r = PyObject_Vectorcall(op.ptr(), argv, n, nullptr);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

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

const kvop::Params kSignPkcs1{"sign_pkcs1", {"pfx_file", "pfx_password", "hash_algorithm", "plaintext"}, 4};
const kvop::Params kSignPkcs7{"sign_pkcs7", {"pfx_file", "pfx_password", "hash_algorithm", "plaintext", "detached"}, 4};
const kvop::Params kParseCert{"parse_cert", {"pfx_file", "pfx_password", "base64_cert"}, 0};
const kvop::Params kKeyPair{"generate_key_pair", {"key_length"}, 0};
const kvop::Params kCsr{"generate_csr", {"key_length", "hash_algorithm", "subject"}, 0};

const char *const kSignNames[] = {"pfx_file", "pfx_password", "hash_algorithm", "plaintext"};

nb::object sign_pkcs1(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[4];
    kvop::bind(kSignPkcs1, args, nargs, kwnames, a);
    for (int i = 0; i < 4; ++i) kvop::require_str(a[i], kSignNames[i]);
    return expect(forward("sign_pkcs1", {a[0], a[1], a[2], a[3]}), &PyUnicode_Type);
}

nb::object sign_pkcs7(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[5];
    kvop::bind(kSignPkcs7, args, nargs, kwnames, a);
    nb::handle detached = a[4] && kvop::truth(a[4]) ? Py_True : Py_False;
    for (int i = 0; i < 4; ++i) kvop::require_str(a[i], kSignNames[i]);
    return expect(forward("sign_pkcs7", {a[0], a[1], a[2], a[3], detached}), &PyUnicode_Type);
}

nb::object parse_cert(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[3];
    kvop::bind(kParseCert, args, nargs, kwnames, a);
    for (PyObject *&v : a)
        if (!v) v = Py_None;
    kvop::require_str(a[0], "pfx_file", true);
    kvop::require_str(a[1], "pfx_password", true);
    kvop::require_str(a[2], "base64_cert", true);
    return expect(forward("parse_cert", {a[0], a[1], a[2]}), &PyDict_Type);
}

nb::object generate_key_pair(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[1];
    kvop::bind(kKeyPair, args, nargs, kwnames, a);
    nb::object length = kvop::key_length(a[0] ? a[0] : Py_None);
    return expect(forward("generate_key_pair", {length}), &PyUnicode_Type);
}

nb::object generate_csr(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[3];
    kvop::bind(kCsr, args, nargs, kwnames, a);
    for (PyObject *&v : a)
        if (!v) v = Py_None;
    nb::object length = kvop::key_length(a[0]);
    kvop::require_str(a[1], "hash_algorithm", true);
    kvop::require_dict_or_none(a[2], "subject");
    return expect(forward("generate_csr", {length, a[1], a[2]}), &PyUnicode_Type);
}

nb::object get_tesmor(PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    kvop::bind_none("get_tesmor", nargs, kwnames);
    return expect(forward("get_tesmor", {}), &PyLong_Type);
}

}  // namespace

NB_MODULE(quenlo, m) {
    g_globals = PyModule_GetDict(m.ptr());
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    m.attr("Jelvast") = nb::module_::import_("korvane.quenlo.jelvast").attr("Jelvast");

    m.attr("Quenlo") = kvop::toolkit_class(
        m, "Quenlo", {sign_pkcs1, sign_pkcs7, parse_cert, generate_key_pair, generate_csr, get_tesmor});
}
