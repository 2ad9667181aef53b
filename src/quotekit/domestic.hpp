// The field tables of the domestic quote records: which wire element each
// field reads and how it is converted.  The record module builds its classes
// from them; the quote service's decoder (quotekit/decoder.hpp) reads the
// same elements straight from the package bytes.
#pragma once

#include "support/records.hpp"

namespace kv::quotekit::domestic {

using kv::columns::keep;
using kv::columns::own;
using kv::columns::price;
using kv::columns::qty;

inline constexpr Column kTrade[] = {
    keep("commodityid", 0),           keep("infotime", 1),     price("matchprice", 2),
    qty("matchquantity", 3),          qty("matchtotalqty", 4), qty("matchbuycnt", 5),
    qty("matchsellcnt", 6),           keep("matchtime", 7),    own("matchpricedata", "List[float]"),
    own("matchqtydata", "List[int]"),
};

// The trial match before the open: the scalar fields of a trade.
inline constexpr Column kBeforeTrade[] = {
    keep("commodityid", 0),  keep("infotime", 1),   price("matchprice", 2), qty("matchquantity", 3),
    qty("matchtotalqty", 4), qty("matchbuycnt", 5), qty("matchsellcnt", 6), keep("matchtime", 7),
};

inline constexpr Column kHighLow[] = {
    keep("commodityid", 0),
    keep("showtime", 1),
    price("dayhighprice", 2),
    price("daylowprice", 3),
};

inline constexpr Column kIndex[] = {
    keep("index_kind", 0),
    keep("index_time", 1),
    price("index_value", 2),
};

// Five bid levels as price and quantity pairs from element 1, five offer
// levels from element 11; the fields are declared prices first.
inline constexpr Column kBook[] = {
    keep("commodityid", 0), price("bp1", 1),  price("bp2", 3),  price("bp3", 5),  price("bp4", 7), price("bp5", 9),
    qty("bq1", 2),          qty("bq2", 4),    qty("bq3", 6),    qty("bq4", 8),    qty("bq5", 10),  price("sp1", 11),
    price("sp2", 13),       price("sp3", 15), price("sp4", 17), price("sp5", 19), qty("sq1", 12),  qty("sq2", 14),
    qty("sq3", 16),         qty("sq4", 18),   qty("sq5", 20),
};

inline constexpr Column kOpen[] = {
    keep("commodityid", 0),
    keep("opentime", 1),
    price("openprice", 2),
    qty("openquantity", 3),
};

inline constexpr Column kSettle[] = {
    keep("commodityid", 0),       price("period_high_price", 1), price("period_low_price", 2),
    price("daily_high_price", 3), price("daily_low_price", 4),   price("open_price", 5),
    price("last_bid_price", 6),   price("last_ask_price", 7),    price("close_price", 8),
    qty("total_bid_orders", 9),   qty("total_bid_volume", 10),   qty("total_ask_orders", 11),
    qty("total_ask_volume", 12),  qty("total_trades", 13),       qty("total_trade_volume", 14),
    qty("merged_bid_orders", 15), qty("merged_bid_volume", 16),  qty("merged_ask_orders", 17),
    qty("merged_ask_volume", 18), qty("merged_volume", 19),      price("settlement_price", 20),
    qty("open_interest", 21),     qty("block_trade_volume", 22),
};

}  // namespace kv::quotekit::domestic
