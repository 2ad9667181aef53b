// Interpreter glue shared by the toolkit modules: operations that carry
// their parameter and result annotations, argument binding with the argument
// errors of compiled extension functions, and the toolkit's argument rules.
#pragma once

#include "support/args.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kvop {
namespace nb = nanobind;

// ---------------------------------------------------------------- operations

// An operation's body: the vectorcall arguments in, a new reference out.
using Body = kv::OpBody;

struct Annotation {
    const char *name;   // a parameter name, or "return"
    const char *type;   // the declared type as text
};

// staticmethod(f) for a callable f whose __name__, __qualname__, __module__
// (the name of `m`) and __annotations__ are set, and whose __doc__ is None.
nb::object static_operation(nb::module_ m, const char *name, const char *qualname, Body body,
                            std::initializer_list<Annotation> annotations);

// The six operations of a toolkit class, and the class made of them: each a
// static operation with the toolkit's annotations, qualified by `cls`.
struct ToolkitOps {
    Body sign_pkcs1, sign_pkcs7, parse_cert, generate_key_pair, generate_csr, get_tesmor;
};
nb::object toolkit_class(nb::module_ m, const char *cls, const ToolkitOps &ops);

// The value of the toolkit's return code `name` (ErrCode.<name>).
inline long err_code(nb::handle err_codes, const char *name) { return nb::cast<long>(err_codes.attr(name)); }

// ---------------------------------------------------------------- arguments

// Binding with the argument errors of compiled extension functions.
using kv::Params;
using kv::bind_none;
inline void bind(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    kv::bind_params(p, args, nargs, kwnames, out);
}

// Exactly the text type (or None when `optional`); a subclass is refused with
// "Argument 'x' has incorrect type (expected str, got T)".
void require_str(PyObject *v, const char *name, bool optional = false);
// Exactly the dictionary type, or None.
void require_dict_or_none(PyObject *v, const char *name);
// None and integers as they are; another number converted as int() does
// (its own error when it has no integer value); anything else refused with
// "Argument 'key_length' has incorrect type (expected int, got T)".
nb::object key_length(PyObject *v);
// The truth value of any object (its own error when it has none).
bool truth(PyObject *v);

}  // namespace kvop
