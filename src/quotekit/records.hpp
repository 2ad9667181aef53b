// The quote layer's own records: the bar record of the bar history.  The
// wire-record machinery the quote records are made with is kv::WireRecord
// (support/wire.hpp).
#pragma once

#include "support/wire.hpp"

namespace kv {

// The bar record of the bar-history queries: productId, productkind, date,
// time (empty texts), open, high, low, close (0.0) and volume (0), set by a
// constructor that takes no argument.
nb::object make_bar_record(nb::module_ m, const char *doc, bool typed = false);

}  // namespace kv
