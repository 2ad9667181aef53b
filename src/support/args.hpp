// Argument binding with the argument errors of compiled extension functions:
//   "f() takes exactly 4 positional arguments (3 given)"
//   "f() takes at most 1 positional argument (2 given)"
//   "f() got an unexpected keyword argument 'x'"
//   "f() got multiple values for keyword argument 'x'"
//   "f() takes no arguments (1 given)"
// (kv::bind_args gives the interpreter's own wording for functions written
// in Python instead.)
#pragma once

#include "support/support.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <initializer_list>
#include <vector>

namespace kv {

struct Params {
    const char *func;                  // the name used in the messages
    std::vector<const char *> names;   // in declared order
    std::size_t required;              // the first `required` have no default
};

// Binds positional and keyword arguments to `p`; `out` receives one borrowed
// reference per name, null where an optional one was not given.  A required
// parameter that is missing is a wrong argument count, reported before any
// keyword error.
void bind_params(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// Exactly `type`: anything else, None included, is refused with the
// interpreter's "Argument 'x' has incorrect type (expected T, got U)"; a
// subclass of `type` also gets the note kSubclassNote.  Returns false with
// the error set.
bool check_exact_noted(PyObject *value, PyTypeObject *type, const char *argname);

inline constexpr const char *kSubclassNote = "Subclasses of built-in types are refused here: pass a plain %s.";

// A function without parameters.
void bind_none(const char *func, Py_ssize_t nargs, PyObject *kwnames);

// ---------------------------------------------------------------- functions

// The C entry of a function made here: called with a null first argument and
// the arguments as given (for a method, the instance first).
using InitEntry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// Or a body that returns a new reference and raises as a C++ exception.
using OpBody = nb::object (*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A function object with the attributes of a function written in Python:
// __name__, __qualname__, __module__ (the name of `m`), __doc__ (None) and
// __annotations__ (`annotations`, a dict), and __signature__ when one is
// given.  With `binds` it behaves as a Python function stored in a class:
// read through the class it is itself (so reading it and storing it back
// changes nothing), read through an instance it is bound to it.  Without,
// it is itself however it is read.
struct FunctionSpec {
    const char *name;
    std::string qualname;
    bool binds;
    nb::object annotations;   // dict
    nb::object signature;     // inspect.Signature, or null
};
nb::object make_function(nb::module_ m, const FunctionSpec &spec, InitEntry fn);
nb::object make_function(nb::module_ m, const FunctionSpec &spec, OpBody body);

struct InitParam {
    const char *name;
    nb::handle annotation;   // null: not annotated
};

// The `__init__` of a record class made here: a binding function named
// "<owner>.__init__" whose __signature__ lists `params` (the instance first)
// with their annotations, as inspect reports it for the class too.
nb::object init_method(nb::module_ m, const char *owner, InitEntry fn, std::initializer_list<InitParam> params);

}  // namespace kv
