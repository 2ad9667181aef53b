/*
 * Turns attribute access, calls and text building into C API calls, with failures thrown as
 * nb::python_error. Attribute reads, stores and calls run inside parked_on_exit, and own() makes a
 * null result a throw. The call helpers lay out their arguments in with_args, which hands the
 * array to vectorcall or vectorcall_method. The account keys, the log helpers and report are built
 * on this layer and let its exceptions pass through. The only state kept between calls is a few
 * name objects and the os module, held in function statics.
 */
#include "support/interp.hpp"
#include "support/guard.hpp"
#include "support/names.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

#include <iterator>
#include <vector>

namespace kv {

namespace {

// Needs the error indicator set: nb::python_error takes its exception from there.
[[noreturn]] void fail() { throw nb::python_error(); }

// Clears the indicator only for an AttributeError; any other error stays set, so the caller can go
// on to fail() with it.
bool absent_attribute() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// Runs fn(argv, n) over the handles as a vectorcall argument array with one
// free slot in front (PY_VECTORCALL_ARGUMENTS_OFFSET): up to eight on the
// stack, more on the heap; never written past its end.
template <class F>
auto with_args(PyObject *first, std::initializer_list<nb::handle> args, F &&fn) {
    PyObject *small[10];
    std::vector<PyObject *> large;
    PyObject **argv = small;
    // Eight arguments make 10 and fit `small`; nine make 11 and go to the heap. Without `first`
    // one slot stays unused.
    const std::size_t total = args.size() + 2;   // the free slot, `first`
    if (total > std::size(small)) {
        large.resize(total);
        argv = large.data();
    }
    std::size_t n = 0;
    argv[n++] = nullptr;
    if (first) argv[n++] = first;
    for (nb::handle a : args) argv[n++] = a.ptr();
    // The count leaves out the free slot but includes `first`: obj and one argument fill three
    // slots, and fn gets argv + 1 with 2. The array ends with this call, so fn must not keep the
    // pointer.
    return fn(argv + 1, n - 1);
}

PyObject *vectorcall(nb::handle fn, PyObject *const *argv, std::size_t nargsf, PyObject *kwnames) {
    return parked_on_exit([&] { return PyObject_Vectorcall(fn.ptr(), argv, nargsf, kwnames); });
}

PyObject *vectorcall_method(PyObject *name, PyObject *const *argv, std::size_t nargsf) {
    return parked_on_exit([&] { return PyObject_VectorcallMethod(name, argv, nargsf, nullptr); });
}

}  // namespace

Owned get(nb::handle obj, const char *name) {
    return own(parked_on_exit([&] { return PyObject_GetAttrString(obj.ptr(), name); }));
}
Owned get(nb::handle obj, PyObject *name) {
    return own(parked_on_exit([&] { return PyObject_GetAttr(obj.ptr(), name); }));
}

Owned get_or_none(nb::handle obj, const char *name) {
    // A null here is not yet a failure: absent_attribute decides between None and a throw. An
    // AttributeError raised inside a property getter also reads as None.
    if (PyObject *r = parked_on_exit([&] { return PyObject_GetAttrString(obj.ptr(), name); })) return nb::steal(r);
    if (!absent_attribute()) fail();
    return nb::none();
}

Owned get_or_none(nb::handle obj, PyObject *name) {
    if (PyObject *r = parked_on_exit([&] { return PyObject_GetAttr(obj.ptr(), name); })) return nb::steal(r);
    if (!absent_attribute()) fail();
    return nb::none();
}

void set(nb::handle obj, const char *name, nb::handle value) {
    if (parked_on_exit([&] { return PyObject_SetAttrString(obj.ptr(), name, value.ptr()); }) < 0) fail();
}

void set(nb::handle obj, PyObject *name, nb::handle value) {
    if (parked_on_exit([&] { return PyObject_SetAttr(obj.ptr(), name, value.ptr()); }) < 0) fail();
}

bool equals(nb::handle a, const char *text) {
    nb::str t(text);
    return compare(a, t, Py_EQ);
}

nb::str text(nb::handle v) {
    // release() hands the one reference on to the nb::str, so the count stays balanced.
    return nb::steal<nb::str>(own(parked_on_exit([&] { return PyObject_Str(v.ptr()); })).release());
}

nb::str concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    // Each step makes a new text from the one so far; a part that is not a text raises TypeError,
    // as nothing is converted here.
    for (nb::handle part : parts) out = own(parked_on_exit([&] { return PyUnicode_Concat(out.ptr(), part.ptr()); }));
    return nb::steal<nb::str>(out.release());
}

Owned call(nb::handle fn, std::initializer_list<nb::handle> args) {
    return own(with_args(nullptr, args, [&](PyObject *const *argv, std::size_t n) {
        return vectorcall(fn, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

Owned call_kw(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwnames) {
    const std::size_t nkw = kwnames.ptr() ? std::size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return own(with_args(nullptr, args, [&](PyObject *const *argv, std::size_t n) {
        // The callee expects the positional count alone, with keyword values following: two args
        // and one keyword name give 1. `args` must hold at least as many values as `kwnames` has
        // names, or the unsigned subtraction wraps.
        return vectorcall(fn, argv, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    }));
}

Owned call_array(nb::handle fn, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) {
    return own(vectorcall(fn, args, nargsf, kwnames));
}

PyObject *try_call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args) {
    // The object goes in as `first` because PyObject_VectorcallMethod takes it as argument 0 and
    // counts it.
    return with_args(obj.ptr(), args, [&](PyObject *const *argv, std::size_t n) {
        return vectorcall_method(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET);
    });
}

Owned call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args) {
    return own(try_call_method(obj, name, args));
}

nb::object strip(nb::handle value) {
    PyObject *v = value.ptr();
    // Exact texts only: a subclass may override strip(), so it takes the method call below.
    if (PyUnicode_CheckExact(v)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        // Must come before the reads at 0 and n - 1, which an empty text does not have.
        if (n == 0) return nb::borrow(v);
        const int kind = PyUnicode_KIND(v);
        const void *data = PyUnicode_DATA(v);
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) &&
            !Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, n - 1)))
            return nb::borrow(v);
    }
    return call_method(v, names().strip, {});
}

nb::object account_part(nb::handle v) { return PyUnicode_Check(v.ptr()) ? strip(v) : nb::borrow(v); }

// Only broker and account are stripped: (" B1 ", "22", " 7 ") gives ("B1", "22", " 7 "). Lookups
// must build their key the same way to match.
nb::object account_key(nb::handle broker, nb::handle account, nb::handle orderno) {
    nb::object b = account_part(broker), a = account_part(account);
    return own(PyTuple_Pack(3, b.ptr(), a.ptr(), orderno.ptr()));
}

nb::object account_key_of(nb::handle record) {
    const NameTable &n = names();
    // The three temporaries own what was read until the whole call ends, so the bare handles
    // passed on stay valid.
    return account_key(get(record, n.brokerid), get(record, n.investoracno), get(record, n.orderno));
}

Owned call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args) {
    // Owns the name for the length of the call, since the overload below takes a bare pointer.
    nb::str n(name);
    return call_method(obj, n.ptr(), args);
}

nb::object open_log(nb::handle logger_cls, const char *file) {
    static PyObject *os_module = nullptr;
    static PyObject *const keyword = PyTuple_Pack(1, intern("log_file_name"));
    if (!keyword) fail();
    nb::object folder = add(call_method(imported(os_module, "os"), "getcwd", {}), nb::str("/logs"));
    // One keyword name, so `folder` is positional and the file name becomes log_file_name.
    return call_kw(logger_cls, {folder, nb::str(file)}, keyword);
}

void log(nb::handle self, nb::handle line) {
    // Names made once: a service logs on its hot paths.
    static PyObject *const logger_name = PyUnicode_InternFromString("logger");
    static PyObject *const log_name = PyUnicode_InternFromString("log");
    if (!logger_name || !log_name) fail();
    // get, not get_or_none: a missing `logger` attribute raises, and only None skips the line.
    Owned logger = get(self, logger_name);
    if (logger.is_none()) return;
    call_method(logger, log_name, {line});
}

void report(nb::handle self, nb::handle value) {
    // A missing or None on_error drops `value` silently.
    CallbackGuard(self, CallbackGuard::on_error_attr, CallbackGuard::HandlerFailure::propagate).report(value);
}

}  // namespace kv
