#include "cert/pyop.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace kvop {

namespace {

// ---------------------------------------------------------------- operations

struct Operation {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *annotations;
};

PyObject *op_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *op = reinterpret_cast<Operation *>(self);
    try {
        return op->body(args, PyVectorcall_NARGS(nargsf), kwnames).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &) {
        kv::set_error_from_current();
        return nullptr;
    }
}

void op_dealloc(PyObject *self) {
    auto *op = reinterpret_cast<Operation *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    Py_XDECREF(op->name);
    Py_XDECREF(op->qualname);
    Py_XDECREF(op->module);
    Py_XDECREF(op->annotations);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Read through a class or an instance it is itself, as a static method is
// (it also makes the interpreter's introspection treat it as a routine).
PyObject *op_get(PyObject *self, PyObject *, PyObject *) { return Py_NewRef(self); }

PyObject *op_repr(PyObject *self) {
    auto *op = reinterpret_cast<Operation *>(self);
    return PyUnicode_FromFormat("<function %U>", op->qualname);
}

PyMemberDef op_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Operation, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(Operation, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Operation, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Operation, module), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Operation, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *operation_type() {
    // One type per extension module that links this file; kept for the
    // life of the process.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *) op_dealloc},
            {Py_tp_call, (void *) PyVectorcall_Call},
            {Py_tp_repr, (void *) op_repr},
            {Py_tp_descr_get, (void *) op_get},
            {Py_tp_members, op_members},
            {0, nullptr},
        };
        PyType_Spec spec = {
            "korvane.function",
            sizeof(Operation),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) kv::throw_python();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

}  // namespace

nb::object static_operation(nb::module_ m, const char *name, const char *qualname, Body body,
                            std::initializer_list<Annotation> annotations) {
    nb::dict ann;
    for (const Annotation &a : annotations) ann[a.name] = nb::str(a.type);
    PyTypeObject *tp = operation_type();
    auto *op = PyObject_New(Operation, tp);
    if (!op) kv::throw_python();
    op->vectorcall = op_vectorcall;
    op->body = body;
    op->name = nb::str(name).release().ptr();
    op->qualname = nb::str(qualname).release().ptr();
    op->module = nb::object(m.attr("__name__")).release().ptr();
    op->annotations = ann.release().ptr();
    nb::object f = nb::steal(reinterpret_cast<PyObject *>(op));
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
    if (v == Py_None || PyLong_CheckExact(v)) return nb::borrow(v);
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    if (nm && (nm->nb_int || nm->nb_index)) {
        PyObject *r = PyNumber_Long(v);
        if (!r) kv::throw_python();
        return nb::steal(r);
    }
    kv::raise(PyExc_TypeError, "Argument 'key_length' has incorrect type (expected int, got " +
                                   kv::type_name_of(nb::handle(v)) + ")");
}

bool truth(PyObject *v) {
    int t = PyObject_IsTrue(v);
    if (t < 0) kv::throw_python();
    return t != 0;
}

}  // namespace kvop
