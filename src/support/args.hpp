// Arguments and functions: one way to declare a function, bind its
// arguments and check their types, with the interpreter's own messages.
//
// Two wordings exist, as the interpreter has them, and each declaration says
// which it speaks:
//   Wording::Python, as for a function written in Python (the qualified
//   name, the instance counted for a method):
//     "Q.f() missing 1 required positional argument: 'x'"
//     "Q.f() takes 2 positional arguments but 3 were given"
//     "Q.f() got an unexpected keyword argument 'y'"
//     "Q.f() got multiple values for argument 'x'"
//   Wording::Extension, as for a function of a compiled extension:
//     "f() takes exactly 4 positional arguments (3 given)"
//     "f() takes at most 1 positional argument (2 given)"
//     "f() got an unexpected keyword argument 'x'"
//     "f() got multiple values for keyword argument 'x'"
//     "f() takes no arguments (1 given)"
#pragma once

#include "support/support.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace kv {

enum class Wording : std::uint8_t { Python, Extension };

// The parameters of one function as its argument errors name them.
struct Params {
    const char *func;                  // the name used in the messages
    std::vector<const char *> names;   // in declared order (a method's instance first)
    std::size_t required;              // the first `required` have no default
    Wording wording = Wording::Extension;
    // Python wording only: instances that the caller passes but `names`
    // leaves out, still counted in "takes N positional arguments".
    int self_count = 0;
};

// The most parameters a declaration may have.
inline constexpr std::size_t kMaxParams = 16;

// Binds positional `args` and keyword names `kwnames` (vectorcall layout) to
// `p`; `out` receives one borrowed reference per name, null where an
// optional one was not given.  Raises the interpreter's TypeError as a C++
// exception (nb::python_error).
void bind(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// bind() for a function that also takes *args: positional arguments beyond
// the declared parameters are its rest.  Returns how many there are; they
// are the last ones of the positional `args`.
Py_ssize_t bind_rest(const Params &p, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

// The same for a tuple of positional arguments and a dict of keywords (or
// None / a null handle).  The references stay borrowed from `args`/`kwargs`.
void bind(const Params &p, nb::handle args, nb::handle kwargs, PyObject **out);

// ---------------------------------------------------------------- types

// How check_exact treats what is not exactly the type.
enum : unsigned {
    kOrNone = 1,          // None is accepted too
    kNoteSubclass = 2,    // a subclass gets kSubclassNote added to the error
};

inline constexpr const char *kSubclassNote = "Subclasses of built-in types are refused here: pass a plain %s.";

// Exactly `type`, refusing subclasses, with the interpreter's TypeError
// "Argument 'name' has incorrect type (expected T, got U)".  Returns false
// with the error set.
bool check_exact(PyObject *value, PyTypeObject *type, const char *argname, unsigned how = 0);

// check_exact, raising as a C++ exception.
inline void require_exact(nb::handle value, PyTypeObject *type, const char *argname, unsigned how = 0) {
    if (!check_exact(value.ptr(), type, argname, how)) throw_python();
}

// ---------------------------------------------------------------- functions
//
// Every function object made here is of one type.  It has the attributes of
// a function written in Python: __name__, __qualname__, __module__, __doc__,
// __annotations__, and __signature__ when one is given.  Stored in a class,
// a Kind::Method is bound to the instance it is read through (and is itself
// when read through the class); a Kind::Function or Kind::Static is itself
// however it is read.

enum class Kind : std::uint8_t { Function, Method, Static };

// The bound arguments, one per declared parameter (a null handle: an
// optional one not given), and for a declaration that takes a rest
// (*args), the positional arguments beyond the declared ones.
class Args {
public:
    explicit Args(PyObject *const *bound, PyObject *const *rest = nullptr, std::size_t nrest = 0)
        : bound_(bound), rest_(rest), nrest_(nrest) {}
    nb::handle operator[](std::size_t i) const { return bound_[i]; }
    bool given(std::size_t i) const { return bound_[i] != nullptr; }
    PyObject *const *rest() const { return rest_; }
    std::size_t rest_count() const { return nrest_; }

private:
    PyObject *const *bound_;
    PyObject *const *rest_;
    std::size_t nrest_;
};

// The parameter names of a declaration, held by value: a declaration copied
// out of the expression that built it keeps its names.  A list written out
// is counted at compile time; one built at run time by push().
class Names {
public:
    constexpr Names() = default;
    template <class... T>
        requires(sizeof...(T) > 0 && (std::is_convertible_v<T, const char *> && ...))
    constexpr Names(T... names) : names_{names...}, count_(sizeof...(T)) {
        static_assert(sizeof...(T) <= kMaxParams, "too many parameters for one declaration");
    }
    // Raises SystemError past kMaxParams.
    void push(const char *name);
    constexpr std::size_t size() const { return count_; }
    constexpr const char *operator[](std::size_t i) const { return names_[i]; }
    constexpr const char *const *begin() const { return names_; }
    constexpr const char *const *end() const { return names_ + count_; }

private:
    const char *names_[kMaxParams] = {};
    std::size_t count_ = 0;
};

// A body: returns a new reference and raises as a C++ exception.
using Impl = nb::object (*)(Args args);
// A body that serves a table row: it receives the row beside its arguments.
template <class Row>
using RowImpl = nb::object (*)(Row &row, Args args);

// What a declared function runs: a body, and the row it serves when it
// serves one.  The row is kept by address, stored with the function object:
// it must live as long as the function (a table of static storage, or one
// made for the life of the process).
class Body {
public:
    using Erased = void (*)();
    using Trampoline = nb::object (*)(Erased fn, const void *row, Args args);

    Body(Impl fn) : call_(&plain), fn_(reinterpret_cast<Erased>(fn)), row_(nullptr) {}
    // The row's type is the one the body takes.
    template <class Row>
    Body(std::type_identity_t<Row> &row, RowImpl<Row> fn)
        : call_(&with_row<Row>), fn_(reinterpret_cast<Erased>(fn)), row_(static_cast<const void *>(&row)) {}
    // A temporary row would be gone before the first call.
    template <class Row>
    Body(std::type_identity_t<Row> &&row, RowImpl<Row> fn) = delete;

    nb::object operator()(Args args) const { return call_(fn_, row_, args); }

private:
    static nb::object plain(Erased fn, const void *, Args args) { return reinterpret_cast<Impl>(fn)(args); }
    template <class Row>
    static nb::object with_row(Erased fn, const void *row, Args args) {
        return reinterpret_cast<RowImpl<Row>>(fn)(*static_cast<Row *>(const_cast<void *>(row)), args);
    }

    Trampoline call_;
    Erased fn_;
    const void *row_;
};

// One declaration per function; the argument binding is generated from it.
struct Decl {
    const char *name;
    Names params;   // a method's instance first
    std::size_t required;
    Wording wording;
    Kind kind = Kind::Method;
    const char *doc = nullptr;
    // Positional arguments beyond `params` are taken as a rest (*args),
    // handed over through Args::rest().
    bool rest = false;
};

// The function that `d` declares, named `owner.name` (or `name` when `owner`
// is null), __module__ set to `m`'s name.  Store it under d.name.  The
// declaration's texts are copied; a row the body serves is kept by address.
nb::object define(nb::module_ m, const char *owner, const Decl &d, Body body);

// define() for each (declaration, body) pair, stored under its name in
// `target`: a class body (a dict) before the class is made, or a class or
// module already made.
struct Def {
    Decl decl;
    Body body;
};
void define_all(nb::module_ m, const char *owner, nb::handle target, std::initializer_list<Def> defs);

// Lower-level forms of the same type, for entries that bind by themselves.
// A raw entry: called with a null first argument and the arguments as given
// (for a method, the instance first); a new reference, or null with the
// error set.
using InitEntry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// A body over the unbound vectorcall arguments, raising as a C++ exception.
using OpBody = nb::object (*)(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

struct FunctionSpec {
    const char *name;
    std::string qualname;
    bool binds;
    nb::object annotations;   // dict
    nb::object signature;     // inspect.Signature, or null
};
nb::object make_function(nb::module_ m, const FunctionSpec &spec, InitEntry fn, const char *doc = nullptr);
nb::object make_function(nb::module_ m, const FunctionSpec &spec, OpBody body);

struct InitParam {
    const char *name;
    nb::handle annotation;   // null: not annotated
};

// The `__init__` of a record class made here: a function named
// "<owner>.__init__" whose __signature__ lists `params` (the instance first)
// with their annotations, as inspect reports it for the class too.
nb::object init_method(nb::module_ m, const char *owner, InitEntry fn, std::initializer_list<InitParam> params);
// The same over a declared body: every parameter is required, and the
// argument errors are worded as for "<owner>.__init__" written in Python.
nb::object init_method(nb::module_ m, const char *owner, Body body, std::initializer_list<InitParam> params);

}  // namespace kv
