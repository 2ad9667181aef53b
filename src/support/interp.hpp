// The one vocabulary for talking to the interpreter.
//
// Each helper does what the same step written in Python does (attribute
// read and store, truth value, comparison, str(), +, a call) and throws
// nb::python_error carrying the interpreter's own exception when that step
// would raise.  Call everything with the GIL held.
//
// Every helper parks a thread that the interpreter ends at exit where the
// call leaves the interpreter (wait.hpp): module code makes no call of the C
// API that may run bytecode or let the GIL go except through these.  What
// C++ keeps and may let go of last is a kv::Owned (owned.hpp).
//
// Names: every helper that takes a name comes in two forms.  A `const char *`
// name is made into a text object at each call; on a hot path, pass a name
// object made once instead (a `PyObject *` interned at module load, or
// `GlobalName::name()`).
//
//     auto v = kv::get(self, "_usersettings");                 // self._usersettings
//     if (kv::truth(v) && kv::equals(kv::get(v, names.ok), Py_True)) ...
//     kv::call(cb, {kv::concat({nb::str("ret "), kv::text(code)})});
#pragma once

#include <nanobind/nanobind.h>

#include "support/owned.hpp"
#include "support/wait.hpp"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace kv {
namespace nb = nanobind;

// A new reference from the C API as an owned object; a null one raises the
// error the interpreter has set.
inline nb::object own(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// What the attribute reads and the calls below hand back is a kv::Owned: a
// read may be the last reference to what it read (a callback that set
// another in its slot while it ran, an object a script's other thread put
// in its place), and a call's result may be the only one.  Keep it one
// (`auto`, `kv::Owned`) wherever it is held: assigned to a plain nb::object
// it is let go of the plain way (owned.hpp).

// obj.name
Owned get(nb::handle obj, const char *name);
Owned get(nb::handle obj, PyObject *name);
// obj.name, or None when obj has no such attribute (other errors raise).
Owned get_or_none(nb::handle obj, const char *name);
Owned get_or_none(nb::handle obj, PyObject *name);
// obj.name = value
void set(nb::handle obj, const char *name, nb::handle value);
void set(nb::handle obj, PyObject *name, nb::handle value);

// bool(v)
inline bool truth(nb::handle v) {
    const int t = parked_on_exit([&] { return PyObject_IsTrue(v.ptr()); });
    if (t < 0) throw nb::python_error();
    return t != 0;
}
namespace detail {
// `a <op> b` for two exact ints that fit 64 bits, or two exact texts (by
// equality only): what the interpreter's own comparison gives, worked out
// here.  -1 where it cannot tell (then the interpreter is asked).
inline int plain_compare(PyObject *a, PyObject *b, int op) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int over_a = 0, over_b = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &over_a);
        const long long y = PyLong_AsLongLongAndOverflow(b, &over_b);
        if (over_a || over_b) return -1;
        switch (op) {
            case Py_LT: return x < y;
            case Py_LE: return x <= y;
            case Py_EQ: return x == y;
            case Py_NE: return x != y;
            case Py_GT: return x > y;
            case Py_GE: return x >= y;
        }
        return -1;
    }
    if ((op == Py_EQ || op == Py_NE) && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        bool same;
        if (a == b)
            same = true;
        else if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b))
            same = false;   // one object per interned value
        else if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
            same = false;
        else
            same = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                               (std::size_t) PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
        return op == Py_EQ ? same : !same;
    }
    return -1;
}
}  // namespace detail

// `a <op> b` taken as a truth value, as the interpreter's containers compare
// (an object is equal to itself): nanobind's handle::equal does the same.
// Inline, as the order rules test a value this way many times per report;
// plain ints and texts are compared without a call into the interpreter.
inline bool compare(nb::handle a, nb::handle b, int op) {
    if ((op == Py_EQ || op == Py_NE) && a.ptr() == b.ptr()) return op == Py_EQ;
    const int plain = detail::plain_compare(a.ptr(), b.ptr(), op);
    if (plain >= 0) return plain != 0;
    const int t = parked_on_exit([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), op); });
    if (t < 0) throw nb::python_error();
    return t != 0;
}
inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
// `a <op> b` as the expression itself evaluates it: the operands' own method
// decides also when both sides are one object (a NaN is not equal to itself).
inline bool rich_compare(nb::handle a, nb::handle b, int op) {
    return truth(own(parked_on_exit([&] { return PyObject_RichCompare(a.ptr(), b.ptr(), op); })));
}
bool equals(nb::handle a, const char *text);
// `v == False`, as an entitlement flag is tested.
inline bool equals_false(nb::handle v) { return compare(v, Py_False, Py_EQ); }
// `item in seq`: the items' own comparison runs (a data class's __eq__ is
// Python code).
inline bool contains(nb::handle seq, nb::handle item) {
    const int t = parked_on_exit([&] { return PySequence_Contains(seq.ptr(), item.ptr()); });
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// str(v)
nb::str text(nb::handle v);
// a + b
inline nb::object add(nb::handle a, nb::handle b) {
    return own(parked_on_exit([&] { return PyNumber_Add(a.ptr(), b.ptr()); }));
}
// a * b
inline nb::object multiply(nb::handle a, nb::handle b) {
    return own(parked_on_exit([&] { return PyNumber_Multiply(a.ptr(), b.ptr()); }));
}
// The texts joined with nothing between ("" when there are none).
nb::str concat(std::initializer_list<nb::handle> parts);

// fn(*args); any number of arguments.
Owned call(nb::handle fn, std::initializer_list<nb::handle> args);
// fn(*positional, **keywords): `args` holds the positional arguments, then
// the values of the keywords `kwnames` names (a tuple of texts, made once on
// a hot path), in that order.
Owned call_kw(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwnames);
// The same over an argument array, as the interpreter's vectorcall takes it:
// `nargsf` positional arguments (PY_VECTORCALL_ARGUMENTS_OFFSET may be set:
// args[-1] is then free for the callee's use), followed by the values of the
// keywords `kwnames` names (null: none).
Owned call_array(nb::handle fn, PyObject *const *args, std::size_t nargsf, PyObject *kwnames = nullptr);
// The same, null with the error indicator set when the call raised: for a
// caller that tells one exception apart from others.
inline PyObject *try_call_array(nb::handle fn, PyObject *const *args, std::size_t nargsf, PyObject *kwnames = nullptr) {
    return parked_on_exit([&] { return PyObject_Vectorcall(fn.ptr(), args, nargsf, kwnames); });
}
// obj.name(*args)
Owned call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args);

// value.strip(): a text without white space around it is itself.
nb::object strip(nb::handle value);

// The key under which the order logic files an order by its account
// (`_accountData`): (broker, account, order number), the two texts without
// white space around them.  The order logic files it; the trading service's
// requests and reload look in it.
nb::object account_key(nb::handle broker, nb::handle account, nb::handle orderno);
// A broker or account number as an account key holds it: a text without
// the white space around it, anything else as it is.
nb::object account_part(nb::handle v);
// The key of an order record, by its own broker, account and order number.
nb::object account_key_of(nb::handle record);
Owned call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args);
// obj.name(*args), null with the error indicator set when it raised.
PyObject *try_call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args);

// self.logger.log(line) when self has a logger (None: nothing).
void log(nb::handle self, nb::handle line);
// A service's log: logger_cls(os.getcwd() + "/logs", log_file_name=file).
nb::object open_log(nb::handle logger_cls, const char *file);
// self.on_error(value) when it is set, under the callback guard: an
// Exception it raises goes on to the caller.
void report(nb::handle self, nb::handle value);

}  // namespace kv
