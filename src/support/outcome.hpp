// How a method ends when it fails or answers: the one failure reporter and
// the one result pair of the library.
//
//     try { ... return kv::result(true, nb::str("")); }
//     catch (nb::python_error &e) {
//         nb::str message = kv::text(kv::failure(e));        // an Exception, or rethrown
//         kv::report_line(self, kv::concat({nb::str(label), message}));
//         return kv::result(false, message);
//     }
#pragma once

#include <nanobind/nanobind.h>

namespace kv {
namespace nb = nanobind;

// The failure being handled: its exception object when it is an ordinary
// Exception; anything else (KeyboardInterrupt, SystemExit) is rethrown.
nb::object failure(nb::python_error &e);

// The line to the service's on_error, then to its log.
void report_line(nb::handle self, nb::handle line);

// A failure of one step of a handler: `label` + str(exception) reported and
// logged (report_line); anything but an Exception passes.  A failure of the
// report itself leaves as the reporter's own error.
void report_failure(nb::handle self, nb::handle label, nb::python_error &e);
void report_failure(nb::handle self, const char *label, nb::python_error &e);

// The (ok, text) pair an operation answers with.
nb::object result(bool ok, nb::handle text);

// The reply record a query answers with, made by keyword as its class
// documents it: cls(ok=..., error=..., data=...), or cls(ok=..., error=...)
// for a class without `data` (an unset `data` handle).
nb::object reply_record(nb::handle cls, bool ok, nb::handle error, nb::handle data = nb::handle());

}  // namespace kv
