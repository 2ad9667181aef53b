// Securities quote records: basic data of listed and over-the-counter
// stocks, the latest auction quote with its five-level book, opening and
// closing prices, index values, and the reply record of each query.
//
// Each quote record is built from the list of a securities record's fields
// after its format code.  Basic data keeps every element as received; the
// other records turn prices into floats and volumes into ints with the
// interpreter's own float() and int().
#include "support/values.hpp"

namespace nb = nanobind;

namespace {

using kv::Conv;
using kv::From;
using kv::Slot;

// Never consulted: no record here converts through Common.
kv::CommonRef common;

// An element kept as it is, declared as `type`.
Slot text(const char *name, Py_ssize_t i, const char *type = "str") { return {name, type, From::List, i, Conv::Keep}; }
Slot real(const char *name, Py_ssize_t i) { return {name, "float", From::List, i, Conv::Float}; }
Slot whole(const char *name, Py_ssize_t i) { return {name, "int", From::List, i, Conv::Int}; }

const Slot kBase[] = {
    text("stock_code", 0),
    text("product_name", 1),
    text("industry", 2),
    text("security_type", 3),
    text("stock_abnormal_code", 4),
    text("reference_price", 5, "float"),
    text("upper_limit_price", 6, "float"),
    text("lower_limit_price", 7, "float"),
    text("non_10_denomination", 8, "bool"),
    text("abnormal_recommendation_note", 9),
    text("special_abnormal_security_note", 10),
    text("day_trading_note", 11),
    text("exempt_short_selling_note", 12),
    text("exempt_borrowing_short_selling_note", 13),
    text("matching_cycle_seconds", 14, "int"),
    text("foreign_stock_identifier", 15),
    text("trading_unit", 16, "int"),
    text("trading_currency_code", 17),
};

// Over the counter: the stock type at element 5 moves the rest up by one,
// and there is no foreign-stock mark.
const Slot kOtcBase[] = {
    text("stock_code", 0),
    text("product_name", 1),
    text("industry", 2),
    text("security_type", 3),
    text("stock_abnormal_code", 4),
    text("stock_type", 5),
    text("reference_price", 6, "float"),
    text("upper_limit_price", 7, "float"),
    text("lower_limit_price", 8, "float"),
    text("non_10_denomination", 9, "bool"),
    text("abnormal_recommendation_note", 10),
    text("special_abnormal_security_note", 11),
    text("day_trading_note", 12),
    text("exempt_short_selling_note", 13),
    text("exempt_borrowing_short_selling_note", 14),
    text("matching_cycle_seconds", 15, "int"),
    text("trading_unit", 16, "int"),
    text("trading_currency_code", 17),
};

// Bid level k from elements 5 + 2k and 6 + 2k, ask level k from 15 + 2k and
// 16 + 2k.
const Slot kTick[] = {
    text("stock_code", 0),
    text("match_time", 1),
    text("limit_up_down_note", 2),
    text("status_note", 3),
    whole("cumulative_volume", 4),
    real("trade_price", 5),
    whole("trade_volume", 6),
    real("best_bid_price_1", 7),   whole("best_bid_volume_1", 8),
    real("best_bid_price_2", 9),   whole("best_bid_volume_2", 10),
    real("best_bid_price_3", 11),  whole("best_bid_volume_3", 12),
    real("best_bid_price_4", 13),  whole("best_bid_volume_4", 14),
    real("best_bid_price_5", 15),  whole("best_bid_volume_5", 16),
    real("best_ask_price_1", 17),  whole("best_ask_volume_1", 18),
    real("best_ask_price_2", 19),  whole("best_ask_volume_2", 20),
    real("best_ask_price_3", 21),  whole("best_ask_volume_3", 22),
    real("best_ask_price_4", 23),  whole("best_ask_volume_4", 24),
    real("best_ask_price_5", 25),  whole("best_ask_volume_5", 26),
};

const Slot kOpenClose[] = {
    text("stock_code", 0),
    real("open_price", 1),
    real("high_price", 2),
    real("low_price", 3),
    real("last_trade_price", 4),
    whole("cumulative_volume", 5),
    text("time", 6),
};

const Slot kIndex[] = {
    text("index_code", 0),
    text("index_time", 1),
    real("latest_index", 2),
};

// A title on a line of its own.
#define KV_TITLE(text) "\n    " text "\n    "

kv::WireRecord base{"BaseData", KV_TITLE("個股基本資料回覆"), kBase};
kv::WireRecord otc_base{"OTCBaseData", "\n   上櫃股票個股基本資料 \n    ", kOtcBase};
kv::WireRecord tick{"TickData", KV_TITLE("個股競價交易即時行情資訊"), kTick};
kv::WireRecord open_close{"TickDataOpenClose", KV_TITLE("個股競價交易開(收)盤價資料"), kOpenClose};
kv::WireRecord index_data{"IndexData", KV_TITLE("指數資料"), kIndex};

struct Reply {
    const char *name;
    const char *data_type;
    const char *doc;
};

// In the order the module defines them.
const Reply kReplies[] = {
    {"BaseDataResponse", "BaseData", KV_TITLE("查詢個股基本資料回覆物件")},
    {"TickDataResponse", "TickData", KV_TITLE("查詢個股競價交易即時行情資訊回覆物件")},
    {"TickDataOpenCloseResponse", "TickDataOpenClose", KV_TITLE("查詢個股競價交易開(收)盤價資料回覆物件")},
    {"IndexDataResponse", "IndexData", KV_TITLE("查詢指數回覆物件")},
    {"OTCBaseDataResponse", "OTCBaseData", KV_TITLE("查詢上櫃股票個股基本資料回覆物件")},
};

template <kv::WireRecord *R>
void define(nb::module_ m) {
    m.attr(R->qualname) = kv::make_wire_record<R, &common>(m);
}

}  // namespace

NB_MODULE(axmera, m) {
    kv::reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");

    define<&base>(m);
    define<&otc_base>(m);
    define<&tick>(m);
    define<&open_close>(m);
    define<&index_data>(m);
    for (const Reply &r : kReplies) m.attr(r.name) = kv::make_reply_record(m, r.name, r.data_type, r.doc);
}
