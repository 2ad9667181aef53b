// Securities quote records: basic data of listed and over-the-counter
// stocks, the latest auction quote with its five-level book, opening and
// closing prices, index values, and the reply record of each query.
//
// Each quote record is built from the list of a securities record's fields
// after its format code.  Basic data keeps every element as received; the
// other records turn prices into floats and volumes into ints with the
// interpreter's own float() and int().
#include "quotekit/records.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::columns;

// No record here converts through Common: the records need none.

constexpr kv::Column kBase[] = {
    keep("stock_code", 0),
    keep("product_name", 1),
    keep("industry", 2),
    keep("security_type", 3),
    keep("stock_abnormal_code", 4),
    keep("reference_price", 5, "float"),
    keep("upper_limit_price", 6, "float"),
    keep("lower_limit_price", 7, "float"),
    keep("non_10_denomination", 8, "bool"),
    keep("abnormal_recommendation_note", 9),
    keep("special_abnormal_security_note", 10),
    keep("day_trading_note", 11),
    keep("exempt_short_selling_note", 12),
    keep("exempt_borrowing_short_selling_note", 13),
    keep("matching_cycle_seconds", 14, "int"),
    keep("foreign_stock_identifier", 15),
    keep("trading_unit", 16, "int"),
    keep("trading_currency_code", 17),
};

// Over the counter: the stock type at element 5 moves the rest up by one,
// and there is no foreign-stock mark.
constexpr kv::Column kOtcBase[] = {
    keep("stock_code", 0),
    keep("product_name", 1),
    keep("industry", 2),
    keep("security_type", 3),
    keep("stock_abnormal_code", 4),
    keep("stock_type", 5),
    keep("reference_price", 6, "float"),
    keep("upper_limit_price", 7, "float"),
    keep("lower_limit_price", 8, "float"),
    keep("non_10_denomination", 9, "bool"),
    keep("abnormal_recommendation_note", 10),
    keep("special_abnormal_security_note", 11),
    keep("day_trading_note", 12),
    keep("exempt_short_selling_note", 13),
    keep("exempt_borrowing_short_selling_note", 14),
    keep("matching_cycle_seconds", 15, "int"),
    keep("trading_unit", 16, "int"),
    keep("trading_currency_code", 17),
};

// Bid level k from elements 5 + 2k and 6 + 2k, ask level k from 15 + 2k and
// 16 + 2k.
constexpr kv::Column kTick[] = {
    keep("stock_code", 0),
    keep("match_time", 1),
    keep("limit_up_down_note", 2),
    keep("status_note", 3),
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

constexpr kv::Column kOpenClose[] = {
    keep("stock_code", 0),
    real("open_price", 1),
    real("high_price", 2),
    real("low_price", 3),
    real("last_trade_price", 4),
    whole("cumulative_volume", 5),
    keep("time", 6),
};

constexpr kv::Column kIndex[] = {
    keep("index_code", 0),
    keep("index_time", 1),
    real("latest_index", 2),
};

kv::Record base{.qualname = "BaseData", .doc = KV_OWN_LINE("個股基本資料回覆"), .columns = kBase};
kv::Record otc_base{.qualname = "OTCBaseData", .doc = "\n   上櫃股票個股基本資料 \n    ", .columns = kOtcBase};
kv::Record tick{.qualname = "TickData", .doc = KV_OWN_LINE("個股競價交易即時行情資訊"), .columns = kTick};
kv::Record open_close{
    .qualname = "TickDataOpenClose", .doc = KV_OWN_LINE("個股競價交易開(收)盤價資料"), .columns = kOpenClose};
kv::Record index_data{.qualname = "IndexData", .doc = KV_OWN_LINE("指數資料"), .columns = kIndex};

// In the order the module defines them.
const kv::ReplySpec kReplies[] = {
    {"BaseDataResponse", "BaseData", KV_OWN_LINE("查詢個股基本資料回覆物件")},
    {"TickDataResponse", "TickData", KV_OWN_LINE("查詢個股競價交易即時行情資訊回覆物件")},
    {"TickDataOpenCloseResponse", "TickDataOpenClose", KV_OWN_LINE("查詢個股競價交易開(收)盤價資料回覆物件")},
    {"IndexDataResponse", "IndexData", KV_OWN_LINE("查詢指數回覆物件")},
    {"OTCBaseDataResponse", "OTCBaseData", KV_OWN_LINE("查詢上櫃股票個股基本資料回覆物件")},
};

}  // namespace

NB_MODULE(axmera, m) {
    kv::reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");

    kv::define_records<&base, &otc_base, &tick, &open_close, &index_data>(m);
    kv::define_replies(m, kReplies);
}
