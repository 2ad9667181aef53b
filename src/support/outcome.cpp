// The failure reporter and the result pair; see outcome.hpp.
#include "support/outcome.hpp"
#include "support/interp.hpp"

namespace kv {

nb::object failure(nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::borrow(e.value());
}

void report_line(nb::handle self, nb::handle line) {
    report(self, line);
    log(self, line);
}

void report_failure(nb::handle self, nb::handle label, nb::python_error &e) {
    report_line(self, add(label, text(failure(e))));
}

void report_failure(nb::handle self, const char *label, nb::python_error &e) {
    report_failure(self, nb::str(label), e);
}

nb::object result(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

}  // namespace kv
