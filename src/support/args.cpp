#include "support/args.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

namespace kv {

namespace {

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
    raise(PyExc_TypeError, std::string(func) + "() takes " + more_or_less + " " + std::to_string(expected) +
                               " positional argument" + (expected == 1 ? "" : "s") + " (" +
                               std::to_string(found) + " given)");
}

bool same_name(PyObject *key, const char *name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

}  // namespace

void bind_params(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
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
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
            throw_python();
        }
        bool positional = false;
        for (std::size_t i = 0; i < given && i < n; ++i)
            if (same_name(key, p.names[i])) positional = true;
        // The name as given, whatever it holds (a lone surrogate has no UTF-8).
        PyErr_Format(PyExc_TypeError,
                     positional ? "%s() got multiple values for keyword argument '%U'"
                                : "%s() got an unexpected keyword argument '%U'",
                     p.func, key);
        throw_python();
    }
}

void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no keyword arguments");
    if (nargs > 0)
        raise(PyExc_TypeError, std::string(func) + "() takes no arguments (" + std::to_string(nargs) + " given)");
}

bool check_exact_noted(PyObject *value, PyTypeObject *type, const char *argname) {
    if (Py_TYPE(value) == type) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 type->tp_name, Py_TYPE(value)->tp_name);
    if (PyObject_TypeCheck(value, type)) {
        nb::object exc = take_exception();
        PyObject *note = PyUnicode_FromFormat(kSubclassNote, type->tp_name);
        if (!note) return false;
        PyObject *r = PyObject_CallMethod(exc.ptr(), "add_note", "N", note);
        if (!r) return false;
        Py_DECREF(r);
        restore_exception(exc);
    }
    return false;
}

// ---------------------------------------------------------------- functions

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    InitEntry fn;
    OpBody body;
    bool binds;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *signature;
};

PyObject *entry_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return reinterpret_cast<Function *>(self)->fn(nullptr, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyObject *body_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return to_python([&] { return reinterpret_cast<Function *>(self)->body(args, PyVectorcall_NARGS(nargsf), kwnames); });
}

PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!reinterpret_cast<Function *>(self)->binds || !obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function *>(self)->qualname, self);
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->signature);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT_EX, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT_EX, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT_EX, offsetof(Function, module), READONLY, nullptr},
    {"__doc__", T_OBJECT_EX, offsetof(Function, doc), READONLY, nullptr},
    {"__annotations__", T_OBJECT_EX, offsetof(Function, annotations), READONLY, nullptr},
    {"__signature__", T_OBJECT_EX, offsetof(Function, signature), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One type per extension module that links this file, kept for the life of
// the process.
PyTypeObject *function_type() {
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, (void *) function_dealloc},
            {Py_tp_call, (void *) PyVectorcall_Call},
            {Py_tp_repr, (void *) function_repr},
            {Py_tp_descr_get, (void *) function_get},
            {Py_tp_members, function_members},
            {0, nullptr},
        };
        PyType_Spec spec = {
            "korvane.function",
            sizeof(Function),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject *t = PyType_FromSpec(&spec);
        if (!t) throw_python();
        return reinterpret_cast<PyTypeObject *>(t);
    }();
    return type;
}

nb::object new_function(nb::module_ m, const FunctionSpec &spec, vectorcallfunc call, InitEntry fn, OpBody body) {
    auto *f = PyObject_New(Function, function_type());
    if (!f) throw_python();
    nb::object owned = nb::steal(reinterpret_cast<PyObject *>(f));
    f->vectorcall = call;
    f->fn = fn;
    f->body = body;
    f->binds = spec.binds;
    f->name = nb::str(spec.name).release().ptr();
    f->qualname = nb::str(spec.qualname.c_str()).release().ptr();
    f->module = nb::object(m.attr("__name__")).release().ptr();
    f->doc = Py_NewRef(Py_None);
    f->annotations = nb::object(spec.annotations).release().ptr();
    f->signature = spec.signature.ptr() ? nb::object(spec.signature).release().ptr() : nullptr;
    return owned;
}

}  // namespace

nb::object make_function(nb::module_ m, const FunctionSpec &spec, InitEntry fn) {
    return new_function(m, spec, entry_call, fn, nullptr);
}

nb::object make_function(nb::module_ m, const FunctionSpec &spec, OpBody body) {
    return new_function(m, spec, body_call, nullptr, body);
}

nb::object init_method(nb::module_ m, const char *owner, InitEntry fn, std::initializer_list<InitParam> params) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list declared;
    nb::dict annotations;
    for (const InitParam &p : params) {
        if (p.annotation.ptr()) {
            declared.append(parameter(nb::str(p.name), kind, nb::arg("annotation") = p.annotation));
            annotations[p.name] = p.annotation;
        } else {
            declared.append(parameter(nb::str(p.name), kind));
        }
    }
    FunctionSpec spec{"__init__", std::string(owner) + ".__init__", true, annotations,
                      inspect.attr("Signature")(declared)};
    return make_function(m, spec, fn);
}

}  // namespace kv
