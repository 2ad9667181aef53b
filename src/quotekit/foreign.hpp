// The field tables of the foreign quote records: the contract's fields, read
// from the contract argument (whose values stand at `index` in a package's
// contract key), then the element's own fields.  The record module builds
// its classes from them; the foreign quote service's decoder reads the same
// fields straight from the package bytes.
#pragma once

#include "support/records.hpp"

namespace kv::quotekit::foreign {

using kv::columns::keep;
using kv::columns::price;
using kv::columns::qty;

// A contract field and its place in the contract key (exchange, symbol, ym,
// strike, cp, display denominator, display multiplier).
constexpr Column key(const char *name, Py_ssize_t i, const char *type = "str", Conv conv = Conv::Keep) {
    return {.name = name, .type = type, .from = From::Contract, .index = i, .conv = conv};
}

// The contract's fields, copied in this order; in the quote records the
// call/put mark stands before the strike.
#define KV_CONTRACT                                                                    \
    key("exchage", 0), key("symbol", 1), key("ym", 2), key("cp", 4), key("strike", 3), \
        key("display_denominator", 5, "float", Conv::ParseFloat),                      \
        key("display_multiply", 6, "float", Conv::ParseFloat)

// The contract key's fields the contract takes.
inline constexpr std::size_t kKeyFields = 7;

inline constexpr Column kTrade[] = {
    KV_CONTRACT, qty("total", 1), price("lastprice", 2), qty("lastvolume", 3), keep("time", 4),
};

// Ten levels, price before volume: level k from elements 2k-1 and 2k.
#define KV_LEVEL(side, k) price(side "DOM" #k "Price", 2 * k - 1), qty(side "DOM" #k "Volume", 2 * k)
#define KV_TEN_LEVELS(side)                                                                                           \
    KV_LEVEL(side, 1), KV_LEVEL(side, 2), KV_LEVEL(side, 3), KV_LEVEL(side, 4), KV_LEVEL(side, 5), KV_LEVEL(side, 6), \
        KV_LEVEL(side, 7), KV_LEVEL(side, 8), KV_LEVEL(side, 9), KV_LEVEL(side, 10)

inline constexpr Column kBid[] = {KV_CONTRACT, KV_TEN_LEVELS("Bid")};
inline constexpr Column kOffer[] = {KV_CONTRACT, KV_TEN_LEVELS("Offer")};

inline constexpr Column kImplied[] = {
    KV_CONTRACT,
    price("ImpliedBidPrice", 1),
    qty("ImpliedBidVolume", 2),
    price("ImpliedOfferPrice", 3),
    qty("ImpliedOfferVolume", 4),
};

inline constexpr Column kHighLow[] = {KV_CONTRACT, price("High", 1), price("Low", 2)};
inline constexpr Column kOpenClose[] = {KV_CONTRACT, price("Opening", 1), price("Closing", 2)};
inline constexpr Column kSettle[] = {KV_CONTRACT, price("CurrStl", 1), price("NewStl", 2)};

#undef KV_TEN_LEVELS
#undef KV_LEVEL
#undef KV_CONTRACT

}  // namespace kv::quotekit::foreign
