// Interpreter glue shared by the toolkit modules: operations that carry
// their parameter and result annotations, argument binding with the argument
// errors of compiled extension functions, and the toolkit's argument rules.
#pragma once

#include "support/support.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kvop {
namespace nb = nanobind;

// ---------------------------------------------------------------- operations

// An operation's body: the vectorcall arguments in, a new reference out.
using Body = nb::object (*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

struct Annotation {
    const char *name;   // a parameter name, or "return"
    const char *type;   // the declared type as text
};

// staticmethod(f) for a callable f whose __name__, __qualname__, __module__
// (the name of `m`) and __annotations__ are set, and whose __doc__ is None.
nb::object static_operation(nb::module_ m, const char *name, const char *qualname, Body body,
                            std::initializer_list<Annotation> annotations);

// ---------------------------------------------------------------- arguments

struct Params {
    const char *func;                  // the name used in the messages
    std::vector<const char *> names;   // in declared order
    std::size_t required;              // the first `required` have no default
};

// Binds positional and keyword arguments to `p`; `out` receives one borrowed
// reference per name, null where an optional one was not given.  Errors:
//   "f() takes exactly 4 positional arguments (3 given)"
//   "f() takes at most 1 positional argument (2 given)"
//   "f() got an unexpected keyword argument 'x'"
//   "f() got multiple values for keyword argument 'x'"
void bind(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// An operation without parameters: "f() takes no arguments (1 given)".
void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames);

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
