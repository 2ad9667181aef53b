// The quote layer's own record table: the bar record of the bar history.
#pragma once

#include "support/records.hpp"

namespace kv::quotekit {

// productId, productkind, date, time (empty texts), open, high, low, close
// (0.0) and volume (0), set by a constructor that takes no argument.
inline constexpr Column kBar[] = {
    columns::fixed("productId", "str", Start::Text), columns::fixed("productkind", "str", Start::Text),
    columns::fixed("date", "str", Start::Text),      columns::fixed("time", "str", Start::Text),
    columns::fixed("open", "float", Start::Real),    columns::fixed("high", "float", Start::Real),
    columns::fixed("low", "float", Start::Real),     columns::fixed("close", "float", Start::Real),
    columns::fixed("volume", "int", Start::Zero),
};

}  // namespace kv::quotekit
