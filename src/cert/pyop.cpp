/*
 * Builds a toolkit class out of native operation bodies and checks or converts their arguments.
 * toolkit_class() wraps each body through static_operation() and passes the collected attributes
 * to make_class(). The argument helpers report a failure by throwing, so a value that comes back
 * needs no further error test.
 */
#include "cert/pyop.hpp"

#include <string>

namespace kvop {

nb::object static_operation(nb::module_ m, const char *name, const char *qualname, Body body,
                            std::initializer_list<Annotation> annotations) {
    nb::dict ann;
    for (const Annotation &a : annotations) ann[a.name] = nb::str(a.type);
    nb::object f = kv::make_function(m, kv::FunctionSpec{name, qualname, false, ann, nb::object()}, body);
    // The static method holds its own reference to f, and steal() takes over the new reference
    // returned here.
    PyObject *sm = PyStaticMethod_New(f.ptr());
    if (!sm) kv::throw_python();
    return nb::steal(sm);
}

nb::object toolkit_class(nb::module_ m, const char *cls, const ToolkitOps &ops) {
    nb::dict attrs;
    auto add = [&](const char *name, Body body, std::initializer_list<Annotation> annotations) {
        const std::string qualname = std::string(cls) + "." + name;
        attrs[name] = static_operation(m, name, qualname.c_str(), body, annotations);
    };
    add("sign_pkcs1", ops.sign_pkcs1,
        {{"pfx_file", "str"}, {"pfx_password", "str"}, {"hash_algorithm", "str"}, {"plaintext", "str"},
         {"return", "str"}});
    add("sign_pkcs7", ops.sign_pkcs7,
        {{"pfx_file", "str"}, {"pfx_password", "str"}, {"hash_algorithm", "str"}, {"plaintext", "str"},
         {"detached", "bool"}, {"return", "str"}});
    add("parse_cert", ops.parse_cert,
        {{"pfx_file", "Optional[str]"}, {"pfx_password", "Optional[str]"}, {"base64_cert", "Optional[str]"},
         {"return", "dict"}});
    add("generate_key_pair", ops.generate_key_pair, {{"key_length", "Optional[int]"}, {"return", "str"}});
    add("generate_csr", ops.generate_csr,
        {{"key_length", "Optional[int]"}, {"hash_algorithm", "Optional[str]"}, {"subject", "Optional[dict]"},
         {"return", "str"}});
    add("get_tesmor", ops.get_tesmor, {{"return", "int"}});
    return kv::make_class(m, cls, attrs);
}

void require_str(PyObject *v, const char *name, bool optional) {
    kv::require_exact(nb::handle(v), &PyUnicode_Type, name, optional);
}

void require_dict_or_none(PyObject *v, const char *name) {
    kv::require_exact(nb::handle(v), &PyDict_Type, name, true);
}

nb::object key_length(PyObject *v) {
    // The exact check keeps bool out: True goes on to PyNumber_Long() and comes back as the plain
    // integer 1.
    if (v == Py_None || PyLong_CheckExact(v)) return nb::borrow(v);
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    // A float passes and is cut towards zero, 2048.7 to 2048. A str has neither slot, so "2048" is
    // refused, though PyNumber_Long() alone would parse it.
    if (nm && (nm->nb_int || nm->nb_index)) {
        PyObject *r = PyNumber_Long(v);
        if (!r) kv::throw_python();
        return nb::steal(r);
    }
    kv::raise(PyExc_TypeError, "Argument 'key_length' has incorrect type (expected int, got " +
                                   kv::type_name_of(nb::handle(v)) + ")");
}

bool truth(PyObject *v) {
    // -1 means that __bool__ or __len__ raised; the error is already set.
    int t = PyObject_IsTrue(v);
    if (t < 0) kv::throw_python();
    return t != 0;
}

}  // namespace kvop
