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

// ---------------------------------------------------------------- arguments

[[noreturn]] void count_error(const char *func, bool exact, std::size_t min, std::size_t max, std::size_t found) {
    std::size_t expected;
    const char *more_or_less;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    kv::raise(PyExc_TypeError, std::string(func) + "() takes " + more_or_less + " " + std::to_string(expected) +
                                   " positional argument" + (expected == 1 ? "" : "s") + " (" +
                                   std::to_string(found) + " given)");
}

bool same_name(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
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

void bind(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const std::size_t n = p.names.size();
    const bool exact = p.required == n;
    const std::size_t given = (std::size_t) nargs;
    if (given > n) count_error(p.func, exact, p.required, n, given);
    for (std::size_t i = 0; i < n; ++i) out[i] = i < given ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (given < p.required) count_error(p.func, exact, p.required, n, given);
        return;
    }
    std::vector<bool> used((std::size_t) nkw, false);
    for (std::size_t i = given; i < n; ++i) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            if (!used[(std::size_t) j] && same_name(PyTuple_GET_ITEM(kwnames, j), p.names[i])) {
                out[i] = args[nargs + j];
                used[(std::size_t) j] = true;
                break;
            }
        }
        // The first required parameter still missing is reported with the
        // number of parameters bound before it.
        if (!out[i] && i < p.required) count_error(p.func, exact, p.required, n, i);
    }
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        if (used[(std::size_t) j]) continue;
        PyObject *key = PyTuple_GET_ITEM(kwnames, j);
        const char *k = PyUnicode_AsUTF8(key);
        if (!k) kv::throw_python();
        bool positional = false;
        for (std::size_t i = 0; i < given && i < n; ++i)
            if (same_name(key, p.names[i])) positional = true;
        kv::raise(PyExc_TypeError, std::string(p.func) +
                                       (positional ? "() got multiple values for keyword argument '"
                                                   : "() got an unexpected keyword argument '") +
                                       k + "'");
    }
}

void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
        kv::raise(PyExc_TypeError, std::string(func) + "() takes no keyword arguments");
    if (nargs > 0)
        kv::raise(PyExc_TypeError, std::string(func) + "() takes no arguments (" + std::to_string(nargs) + " given)");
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
