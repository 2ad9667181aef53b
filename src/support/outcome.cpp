// The failure reporter and the result pair; see outcome.hpp.
#include "support/outcome.hpp"
#include "support/interp.hpp"
#include "support/names.hpp"
#include "support/support.hpp"

namespace kv {

nb::object failure(nb::python_error &e) {
    // The bare `throw` re-raises the exception in flight, so this may be called only while a catch
    // block is handling `e`.
    if (!e.matches(PyExc_Exception)) throw;
    return nb::borrow(e.value());
}

void report_line(nb::handle self, nb::handle line) {
    report(self, line);
    log(self, line);
}

void report_failure(nb::handle self, nb::handle label, nb::python_error &e) {
    // `failure(e)` is evaluated first, so an exception outside the Exception family leaves before
    // anything is reported or logged.
    report_line(self, add(label, text(failure(e))));
}

void report_failure(nb::handle self, const char *label, nb::python_error &e) {
    report_failure(self, nb::str(label), e);
}

nb::object result(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

nb::object reply_record(nb::handle cls, bool ok, nb::handle error, nb::handle data) {
    // The keyword tuples, made once for the life of the process.
    static PyObject *const with_data = PyTuple_Pack(3, intern("ok"), intern("error"), intern("data"));
    static PyObject *const without = PyTuple_Pack(2, intern("ok"), intern("error"));
    if (!with_data || !without) throw_python();
    // Same order as the names in the tuples. With `data` unset the third slot is null, but
    // `without` names two keywords, so only the first two slots count as arguments.
    PyObject *argv[] = {ok ? Py_True : Py_False, error.ptr(), data.ptr()};
    return call_array(cls, argv, 0, data.ptr() ? with_data : without);
}

}  // namespace kv
