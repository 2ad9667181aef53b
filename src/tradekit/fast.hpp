// The trading core's hot paths: the names they read, made once, and the
// short roads they take while what they would call is as the library made
// it (the log, the order logic's report records and methods, a request
// record's text form).  Whatever a script replaced takes the ordinary road,
// so the replacement is called.
#pragma once

#include "orderkit/kit.hpp"
#include "support/names.hpp"
#include "support/textform.hpp"
#include "tradekit/tradekit.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kv::tradekit {

// Attribute names of the hot paths: the library's one table.
using Names = kv::NameTable;
using kv::names;

// What one desk's hot paths use beyond the shared names.
struct Fast {
    const kv::orderkit::ReportRoad *reports = nullptr;   // the order logic module's road, if it has one
    const kv::LogRoad *log = nullptr;                     // the log module's road, if it has one
    std::vector<PyObject *> new_fields;                   // the desk's new-order fields, interned
    PyObject *packet = nullptr;                           // the names of its packet class and reports
    PyObject *reply_report = nullptr, *match_report = nullptr;
};
Fast &fast(const Desk &d);

// Fills the desk's names and roads; while its module loads.
void bind_fast(nb::module_ m, const Desk &d);

// self.logger.log(line) with `line` given as UTF-8; by the log's road while
// the logger is the library's own.
void log_text(const Desk &d, nb::handle self, std::string &&line);

// self.logger.log(head + str(b)) for the bytes `bytes`, head given as UTF-8;
// by the log's road the bytes' text made by its writer thread.
void log_bytes(const Desk &d, nb::handle self, std::string_view head, std::string_view bytes);

// self.logger.log(head + str(fields)) for `fields`, the list
// text.split("\x01") gave of the exact str `text`; by the log's road the
// list's text made by its writer thread from a copy of `text`.
void log_fields(const Desk &d, nb::handle self, std::string_view head, PyObject *text, PyObject *fields);

// self.logger.log(head + str(obj) + tail), the record's text made by the
// log's writer thread when the logger, the record's class and its text form
// are as the library made them and every field holds an exact str, int,
// float or None.
void log_record(const Desk &d, nb::handle self, const char *head, nb::handle obj, const char *tail);

}  // namespace kv::tradekit
