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

#include "support/records.hpp"

namespace kv::accountkit {

// The columns of the record modules' tables: a whole number, a decimal, a
// text, each read from the row's key of the field's name.
namespace kinds {
constexpr Column I(const char *name) {
    return {.name = name, .type = "int", .conv = Conv::ParseNumber, .start = Start::Zero};
}
constexpr Column D(const char *name) {
    return {.name = name, .type = "float", .conv = Conv::ParseFloat, .start = Start::Real};
}
constexpr Column T(const char *name) { return {.name = name, .type = "str", .conv = Conv::Text, .start = Start::Text}; }
}  // namespace kinds

// The reply of a request that returns no data: the fields ok and error; the
// constructor also takes data=None, which it does not keep.
nb::object make_plain_response(nb::module_ m, const char *doc);

// The common start of a record module: `from korvane.core.common import *`,
// dataclass and List, and `common` bound to the module's `Common`.
void begin_record_module(nb::module_ m, CommonRef &common);

}  // namespace kv::accountkit
