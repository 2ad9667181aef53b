// TRANSITIONAL: the former entry points of the helpers, each a thin
// forwarder to its replacement, kept only so that the modules not yet moved
// over still build.  Nothing new uses this header; it goes away once the
// last of them includes args.hpp directly.
//
//   Signature{q, names, n[, self]} + bind_fast / bind_args
//                            -> Params{q, names, n, Wording::Python[, self]} + bind
//   bind_params(p, ...)      -> bind(p, ...)            (Params: Wording::Extension)
//   bind_none(f, nargs, kw)  -> bind(Params{f, {}, 0}, args, nargs, kw, nullptr)
//   check_exact_noted(v, t, n)      -> check_exact(v, t, n, kNoteSubclass)
//   require_exact(v, t, n, true)    -> require_exact(v, t, n, kOrNone)
//   def<F>(name) + function / method / static_function
//                            -> define(m, owner, Decl{name, params, required, wording, kind}, impl)
#pragma once

#include "support/args.hpp"

#include <span>
#include <utility>
#include <vector>

namespace kv {

struct Signature : Params {
    Signature() : Params{nullptr, {}, 0, Wording::Python, 0} {}
    Signature(const char *qualname, std::vector<const char *> names, std::size_t required, int self_count = 0)
        : Params{qualname, std::move(names), required, Wording::Python, self_count} {}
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

inline bool check_exact_noted(PyObject *value, PyTypeObject *type, const char *argname) {
    return check_exact(value, type, argname, kNoteSubclass);
}

// Built-in function objects over a method definition that lives as long as
// the process.
using Body = nb::object (*)(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <Body F>
PyObject *fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return to_python([&] { return F(nb::handle(self), args, nargs, kwnames); });
}

inline PyMethodDef *method_def(const char *name,
                               PyObject *(*fn)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                               const char *doc = nullptr) {
    return new PyMethodDef{name, (PyCFunction) (void (*)(void)) fn, METH_FASTCALL | METH_KEYWORDS, doc};
}

template <Body F>
PyMethodDef *def(const char *name, const char *doc = nullptr) {
    return method_def(name, &fastcall<F>, doc);
}

inline nb::object function(nb::module_ m, PyMethodDef *def, nb::handle self = nb::handle()) {
    nb::object modname = m.attr("__name__");
    PyObject *f = PyCFunction_NewEx(def, self.ptr(), modname.ptr());
    if (!f) throw_python();
    return nb::steal(f);
}

inline nb::object method(nb::module_ m, PyMethodDef *def) {
    nb::object f = function(m, def);
    PyObject *im = PyInstanceMethod_New(f.ptr());
    if (!im) throw_python();
    return nb::steal(im);
}

inline nb::object static_function(nb::module_ m, PyMethodDef *def) {
    nb::object f = function(m, def);
    PyObject *sm = PyStaticMethod_New(f.ptr());
    if (!sm) throw_python();
    return nb::steal(sm);
}

}  // namespace kv
