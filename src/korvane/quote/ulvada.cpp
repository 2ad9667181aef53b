// Domestic futures and options quote records: one record per market-data
// message kind, each built from the message's list of text fields, the
// candlestick record of the bar history, and the reply record of each query.
//
// Prices go through Common.parse_float and quantities through
// Common.parse_number, `Common` being this module's global of that name at
// the moment of each conversion.
#include "quotekit/records.hpp"

namespace nb = nanobind;

namespace {

using kv::Conv;
using kv::From;
using kv::Slot;
using namespace kv::slots;

// ---------------------------------------------------------------- trades

const Slot kTrade[] = {
    keep("commodityid", 0),  keep("infotime", 1),     price("matchprice", 2), qty("matchquantity", 3),
    qty("matchtotalqty", 4), qty("matchbuycnt", 5),   qty("matchsellcnt", 6), keep("matchtime", 7),
    {"matchpricedata", "List[float]", From::Own, 0, Conv::Keep},
    {"matchqtydata", "List[int]", From::Own, 0, Conv::Keep},
};

// The further matches of a trade message: element 9 holds their count (read
// only when the message has more than 11 elements), then price and quantity
// pairs from element 10.  A message that ends right after a price leaves
// that match without a quantity; a price missing altogether is an error.
bool further_matches(const kv::Sink &out, PyObject *data, PyObject *const *names, kv::CommonRef &c) {
    nb::object prices = nb::steal(PyList_New(0)), qtys = nb::steal(PyList_New(0));
    if (!prices.ptr() || !qtys.ptr()) return false;
    if (out.put(names[8], prices.ptr()) < 0 || out.put(names[9], qtys.ptr()) < 0) return false;
    if (PyList_GET_SIZE(data) <= 11) return true;

    nb::object item = nb::borrow(PyList_GET_ITEM(data, 9));
    nb::object count = nb::steal(c.parse_number(item.ptr()));
    if (!count.ptr()) return false;
    nb::object zero = nb::steal(PyLong_FromLong(0));
    const int positive = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_GT);
    if (positive <= 0) return positive == 0;
    // As range() takes it: an index, TypeError for anything else.
    const Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) return false;

    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t p = 10 + 2 * i;
        if (p >= PyList_GET_SIZE(data)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return false;
        }
        item = nb::borrow(PyList_GET_ITEM(data, p));
        nb::object v = nb::steal(c.parse_float(item.ptr()));
        if (!v.ptr() || PyList_Append(prices.ptr(), v.ptr()) < 0) return false;
        if (p + 1 < PyList_GET_SIZE(data)) {
            item = nb::borrow(PyList_GET_ITEM(data, p + 1));
            v = nb::steal(c.parse_number(item.ptr()));
            if (!v.ptr() || PyList_Append(qtys.ptr(), v.ptr()) < 0) return false;
        }
    }
    return true;
}

// The trial match before the open: the scalar fields of a trade.
const Slot kBeforeTrade[] = {
    keep("commodityid", 0),  keep("infotime", 1),   price("matchprice", 2), qty("matchquantity", 3),
    qty("matchtotalqty", 4), qty("matchbuycnt", 5), qty("matchsellcnt", 6), keep("matchtime", 7),
};

const Slot kHighLow[] = {
    keep("commodityid", 0), keep("showtime", 1), price("dayhighprice", 2), price("daylowprice", 3),
};

const Slot kIndex[] = {
    keep("index_kind", 0), keep("index_time", 1), price("index_value", 2),
};

// Five bid levels as price and quantity pairs from element 1, five offer
// levels from element 11; the fields are declared prices first.
const Slot kBook[] = {
    keep("commodityid", 0),
    price("bp1", 1),  price("bp2", 3),  price("bp3", 5),  price("bp4", 7),  price("bp5", 9),
    qty("bq1", 2),    qty("bq2", 4),    qty("bq3", 6),    qty("bq4", 8),    qty("bq5", 10),
    price("sp1", 11), price("sp2", 13), price("sp3", 15), price("sp4", 17), price("sp5", 19),
    qty("sq1", 12),   qty("sq2", 14),   qty("sq3", 16),   qty("sq4", 18),   qty("sq5", 20),
};

const Slot kOpen[] = {
    keep("commodityid", 0), keep("opentime", 1), price("openprice", 2), qty("openquantity", 3),
};

const Slot kSettle[] = {
    keep("commodityid", 0),
    price("period_high_price", 1), price("period_low_price", 2), price("daily_high_price", 3),
    price("daily_low_price", 4),   price("open_price", 5),       price("last_bid_price", 6),
    price("last_ask_price", 7),    price("close_price", 8),
    qty("total_bid_orders", 9),    qty("total_bid_volume", 10),  qty("total_ask_orders", 11),
    qty("total_ask_volume", 12),   qty("total_trades", 13),      qty("total_trade_volume", 14),
    qty("merged_bid_orders", 15),  qty("merged_bid_volume", 16), qty("merged_ask_orders", 17),
    qty("merged_ask_volume", 18),  qty("merged_volume", 19),
    price("settlement_price", 20), qty("open_interest", 21),     qty("block_trade_volume", 22),
};

// The module's state: its `Common` and its record classes.
struct State {
    kv::CommonRef common;
    kv::WireRecord trade{"DTickDataTrade", "成交價揭示", kTrade, &further_matches};
    kv::WireRecord high_low{"DTickDataHighLow", "最高最低價揭示", kHighLow};
    kv::WireRecord before_trade{"DTickDataBeforeTrade", "盤前揭示成交價揭示", kBeforeTrade};
    kv::WireRecord index_data{"DIndexData", "現貨價", kIndex};
    kv::WireRecord bid_offer{"DTickDataBidOffer", "委託簿揭示", kBook};
    kv::WireRecord before_bid_offer{"DTickDataBeforeBidOffer", "盤前委託簿揭示", kBook};
    kv::WireRecord open_data{"DTickDataOpen", "開盤價揭示", kOpen};
    kv::WireRecord settle{"DTickDataSettle", KV_OWN_LINE("收盤行情資料訊息含結算價及未平倉合約數"), kSettle};
};
State state;

// In the order the module defines them.
const kv::ReplySpec kReplies[] = {
    {"DTickDataSettleResponse", "DTickDataSettle", KV_OWN_LINE("收盤行情資料訊息含結算價及未平倉合約數回覆物件")},
    {"DTickDataTradeResponse", "DTickDataTrade", KV_OWN_LINE("成交價量查詢回覆物件")},
    {"DTickDataBeforeTradeResponse", "DTickDataBeforeTrade", KV_OWN_LINE("試撮成交價量查詢回覆物件")},
    {"DTickDataHighLowResponse", "DTickDataHighLow", KV_OWN_LINE("最高最低價查詢回覆物件")},
    {"DTickDataOpenResponse", "DTickDataOpen", KV_OWN_LINE("開盤價查詢回覆物件")},
    {"DIndexDataResponse", "DIndexData", KV_OWN_LINE("現貨價格查詢回覆物件")},
    {"DTickDataBidOfferResponse", "DTickDataBidOffer", KV_OWN_LINE("最佳買賣價查詢回覆物件")},
    {"DTickDataBeforeBidOfferResponse", "DTickDataBeforeBidOffer", KV_OWN_LINE("試撮最佳買賣價查詢回覆物件")},
};

}  // namespace

NB_MODULE(ulvada, m) {
    m.doc() = "內期行情物件";
    m.attr("List") = nb::module_::import_("typing").attr("List");
    kv::reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    state.common.bind(m);

    kv::define_records<&state, &State::trade, &State::high_low, &State::before_trade, &State::index_data,
                       &State::bid_offer, &State::before_bid_offer, &State::open_data, &State::settle>(m);
    kv::define_replies(m, kReplies);
    m.attr("BarData") = kv::make_bar_record(m, "K線資料物件");
    m.attr("BarDataResponse") = kv::make_reply_record(m, "BarDataResponse", "List[BarData]", "K線資料回覆物件");
}
