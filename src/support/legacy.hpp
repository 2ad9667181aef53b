// TRANSITIONAL: the former entry points of the helpers, each a thin
// forwarder to its replacement in args.hpp, kept only so that the modules
// not yet moved over still build.  Nothing new uses this header; it goes
// away with the last of them.
//
//   Signature{q, names, n[, self]} + bind_fast(sig, args, nargs, kw, out)
//       -> Params{q, names, n, Wording::Python[, self]} + bind(p, args, nargs, kw, out)
//   bind_args(sig, tuple, dict, out)   -> bind(p, tuple, dict, out)
//   bind_params(p, ...)                -> bind(p, ...)      (Params default to Wording::Extension)
//   bind_none(f, nargs, kw)            -> a Decl with no parameters, or bind(Params{f, {}, 0}, ...)
//   check_exact_noted(v, t, n)         -> check_exact(v, t, n, kNoteSubclass)
//   rows::require_dict(d)              -> require_exact(d, &PyDict_Type, "data", kNoteSubclass)
//   make_dataclass_of(...)             -> make_dataclass(...)  (same arguments)
//   require_exact(v, t, n, true)       -> require_exact(v, t, n, kOrNone)
//   kv::method(m, kv::def<F>(name, doc)), kv::static_function(...), kv::function(m, def)
//       -> define(m, owner, Decl{name, {params}, required, wording, kind, doc}, impl)
//          with `nb::object impl(kv::Args a)`; the binding is generated from the Decl
//   kv::function(m, kv::def<F>(name), self)   (a body bound to an object)
//       -> define the method once (Kind::Method) and read it through the object
#pragma once

#include "support/args.hpp"

#include <span>
#include <utility>
#include <vector>

namespace kv {

struct Signature : Params {
    const char *&qualname = func;   // the former name of `func`

    Signature() : Params{nullptr, {}, 0, Wording::Python, 0} {}
    Signature(const char *q, std::vector<const char *> names, std::size_t required, int self_count = 0)
        : Params{q, std::move(names), required, Wording::Python, self_count} {}
    Signature(const Signature &other) : Params(other) {}
    Signature &operator=(const Signature &other) {
        Params::operator=(other);
        return *this;
    }
};

inline void bind_fast(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      std::span<nb::handle> out) {
    PyObject *bound[kMaxParams];
    bind(sig, args, nargs, kwnames, bound);
    for (std::size_t i = 0; i < sig.names.size(); ++i) out[i] = bound[i];
}

inline void bind_args(const Signature &sig, nb::handle args, nb::handle kwargs, std::span<nb::handle> out) {
    PyObject *bound[kMaxParams];
    bind(sig, args, kwargs, bound);
    for (std::size_t i = 0; i < sig.names.size(); ++i) out[i] = bound[i];
}

inline void bind_params(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    bind(p, args, nargs, kwnames, out);
}

inline void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames) {
    const Params none{func, {}, 0, Wording::Extension};
    bind(none, nullptr, nargs, kwnames, nullptr);
}

inline nb::object make_dataclass_of(nb::module_ m, const char *qualname, std::span<const Field> fields,
                                    const char *doc = nullptr, nb::handle init = nb::handle(), bool typed = false) {
    return make_dataclass(m, qualname, fields, doc, init, typed);
}

inline bool check_exact_noted(PyObject *value, PyTypeObject *type, const char *argname) {
    return check_exact(value, type, argname, kNoteSubclass);
}

// A method definition names an entry; function / method / static_function
// make the one function type over it.
using Body = nb::object (*)(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <Body F>
PyObject *fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return to_python([&] { return F(nb::handle(self), args, nargs, kwnames); });
}

// A method definition that lives as long as the process.
inline PyMethodDef *method_def(const char *name,
                               PyObject *(*fn)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                               const char *doc = nullptr) {
    return new PyMethodDef{name, (PyCFunction) (void (*)(void)) fn, METH_FASTCALL | METH_KEYWORDS, doc};
}

// The entry, name and text of one body; the function objects copy what they
// need, so one definition per body serves every function made from it.
template <Body F>
PyMethodDef *def(const char *name, const char *doc = nullptr) {
    static PyMethodDef d{name, (PyCFunction) (void (*)(void)) & fastcall<F>, METH_FASTCALL | METH_KEYWORDS, doc};
    return &d;
}

inline nb::object function(nb::module_ m, PyMethodDef *def, nb::handle self = nb::handle()) {
    const FunctionSpec spec{def->ml_name, def->ml_name, false, nb::dict(), nb::object()};
    return make_function(m, spec, reinterpret_cast<InitEntry>(reinterpret_cast<void (*)(void)>(def->ml_meth)),
                         def->ml_doc, self);
}

inline nb::object method(nb::module_ m, PyMethodDef *def) {
    const FunctionSpec spec{def->ml_name, def->ml_name, true, nb::dict(), nb::object()};
    return make_function(m, spec, reinterpret_cast<InitEntry>(reinterpret_cast<void (*)(void)>(def->ml_meth)),
                         def->ml_doc);
}

inline nb::object static_function(nb::module_ m, PyMethodDef *def) {
    nb::object f = function(m, def);
    PyObject *sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw_python();
    return nb::steal(sm);
}

namespace rows {
inline void require_dict(PyObject *data) { require_exact(data, &PyDict_Type, "data", kNoteSubclass); }
}  // namespace rows

}  // namespace kv
