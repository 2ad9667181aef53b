// Account records: data classes whose constructor reads one answer row of
// the account query service by the field names.
//
// Each field has a kind.  A whole number goes through Common.parse_number, a
// decimal through Common.parse_float (`Common` being the record module's
// global of that name at the moment of the conversion), a text is kept
// (None gives the empty text, a number its str()).  A missing key gives the
// kind's default (0, 0.0, "").  A row that holds none of the field names is
// refused with KeyError naming the first field, so an answer in other keys
// fails loudly instead of turning into records of zeros.
#pragma once

#include "support/args.hpp"
#include "support/values.hpp"

#include <span>
#include <string>
#include <vector>

namespace kv::account {

enum class Kind : unsigned char { Whole, Decimal, Text };

// Short names for the field tables of the record modules.
namespace kinds {
inline constexpr Kind I = Kind::Whole, D = Kind::Decimal, T = Kind::Text;
}  // namespace kinds

struct RowField {
    const char *name;
    Kind kind;
};

struct RowRecord {
    const char *qualname;
    const char *doc;
    std::span<const RowField> fields;
    CommonRef *common;
    std::vector<PyObject *> names;   // interned, set when the class is made
};

// self.<field> = the converted row[field] for every field, in order.
void fill_row(RowRecord &r, PyObject *self, PyObject *row);

nb::object row_init_body(RowRecord &r, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <RowRecord &R>
PyObject *row_init(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    return to_python([&] { return row_init_body(R, args, nargs, kwnames); });
}

nb::object make_row_record(nb::module_ m, RowRecord &r, InitEntry init);

template <RowRecord &R>
nb::object make_row_record(nb::module_ m) {
    return make_row_record(m, R, &row_init<R>);
}

// The reply of a request that returns no data: the fields ok and error; the
// constructor also takes data=None, which it does not keep.
nb::object make_plain_response(nb::module_ m, const char *doc);

// The common start of a record module: `from korvane.core.common import *`,
// dataclass and List, and `common` bound to the module's `Common`.
void begin_record_module(nb::module_ m, CommonRef &common);

}  // namespace kv::account
