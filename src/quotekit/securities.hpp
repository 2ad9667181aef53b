// The field tables of the securities quote records: which element of a
// record's field list each field reads and how it is converted.  The record
// module builds its classes from them; the securities service's decoder
// (quotekit/decoder.hpp) reads the same elements straight from the bytes.
#pragma once

#include "support/records.hpp"

namespace kv::quotekit::securities {

using kv::columns::keep;
using kv::columns::real;
using kv::columns::whole;

// No record here converts through Common: the records need none.

// The basic data's fields, listed and over the counter alike: the head,
// then the prices, marks and matching cycle from element 5 + `at`.
#define KV_BASE_HEAD                                                                               \
    keep("stock_code", 0), keep("product_name", 1), keep("industry", 2), keep("security_type", 3), \
        keep("stock_abnormal_code", 4)
#define KV_BASE_BODY(at)                                                                               \
    keep("reference_price", 5 + at, "float"), keep("upper_limit_price", 6 + at, "float"),              \
        keep("lower_limit_price", 7 + at, "float"), keep("non_10_denomination", 8 + at, "bool"),       \
        keep("abnormal_recommendation_note", 9 + at), keep("special_abnormal_security_note", 10 + at), \
        keep("day_trading_note", 11 + at), keep("exempt_short_selling_note", 12 + at),                 \
        keep("exempt_borrowing_short_selling_note", 13 + at), keep("matching_cycle_seconds", 14 + at, "int")

inline constexpr Column kBase[] = {
    KV_BASE_HEAD,
    KV_BASE_BODY(0),
    keep("foreign_stock_identifier", 15),
    keep("trading_unit", 16, "int"),
    keep("trading_currency_code", 17),
};

// Over the counter: the stock type at element 5 moves the rest up by one,
// and there is no foreign-stock mark.
inline constexpr Column kOtcBase[] = {
    KV_BASE_HEAD,
    keep("stock_type", 5),
    KV_BASE_BODY(1),
    keep("trading_unit", 16, "int"),
    keep("trading_currency_code", 17),
};

#undef KV_BASE_BODY
#undef KV_BASE_HEAD

// Bid level k from elements 5 + 2k and 6 + 2k, ask level k from 15 + 2k and
// 16 + 2k.
inline constexpr Column kTick[] = {
    keep("stock_code", 0),          keep("match_time", 1),          keep("limit_up_down_note", 2),
    keep("status_note", 3),         whole("cumulative_volume", 4),  real("trade_price", 5),
    whole("trade_volume", 6),       real("best_bid_price_1", 7),    whole("best_bid_volume_1", 8),
    real("best_bid_price_2", 9),    whole("best_bid_volume_2", 10), real("best_bid_price_3", 11),
    whole("best_bid_volume_3", 12), real("best_bid_price_4", 13),   whole("best_bid_volume_4", 14),
    real("best_bid_price_5", 15),   whole("best_bid_volume_5", 16), real("best_ask_price_1", 17),
    whole("best_ask_volume_1", 18), real("best_ask_price_2", 19),   whole("best_ask_volume_2", 20),
    real("best_ask_price_3", 21),   whole("best_ask_volume_3", 22), real("best_ask_price_4", 23),
    whole("best_ask_volume_4", 24), real("best_ask_price_5", 25),   whole("best_ask_volume_5", 26),
};

inline constexpr Column kOpenClose[] = {
    keep("stock_code", 0),       real("open_price", 1),         real("high_price", 2), real("low_price", 3),
    real("last_trade_price", 4), whole("cumulative_volume", 5), keep("time", 6),
};

inline constexpr Column kIndex[] = {
    keep("index_code", 0),
    keep("index_time", 1),
    real("latest_index", 2),
};

}  // namespace kv::quotekit::securities
