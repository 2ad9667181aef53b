// Domestic futures and options quote records: one record per market-data
// message kind, each built from the message's list of text fields, the
// candlestick record of the bar history, and the reply record of each query.
//
// Prices go through Common.parse_float and quantities through
// Common.parse_number, `Common` being this module's global of that name at
// the moment of each conversion.
#include "quotekit/domestic.hpp"
#include "quotekit/records.hpp"

namespace nb = nanobind;

namespace {

using namespace kv::quotekit::domestic;

// ---------------------------------------------------------------- trades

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

kv::CommonRef common;

kv::Record trade{
    .qualname = "DTickDataTrade", .doc = "成交價揭示", .columns = kTrade, .own = &further_matches, .common = &common};
kv::Record high_low{.qualname = "DTickDataHighLow", .doc = "最高最低價揭示", .columns = kHighLow, .common = &common};
kv::Record before_trade{
    .qualname = "DTickDataBeforeTrade", .doc = "盤前揭示成交價揭示", .columns = kBeforeTrade, .common = &common};
kv::Record index_data{.qualname = "DIndexData", .doc = "現貨價", .columns = kIndex, .common = &common};
kv::Record bid_offer{.qualname = "DTickDataBidOffer", .doc = "委託簿揭示", .columns = kBook, .common = &common};
kv::Record before_bid_offer{
    .qualname = "DTickDataBeforeBidOffer", .doc = "盤前委託簿揭示", .columns = kBook, .common = &common};
kv::Record open_data{.qualname = "DTickDataOpen", .doc = "開盤價揭示", .columns = kOpen, .common = &common};
kv::Record settle{.qualname = "DTickDataSettle",
                  .doc = KV_OWN_LINE("收盤行情資料訊息含結算價及未平倉合約數"),
                  .columns = kSettle,
                  .common = &common};
kv::Record bar{.qualname = "BarData", .doc = "K線資料物件", .columns = kv::quotekit::kBar};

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
    common.bind(m);

    kv::define_records<&trade, &high_low, &before_trade, &index_data, &bid_offer, &before_bid_offer, &open_data,
                       &settle>(m);
    kv::define_replies(m, kReplies);
    kv::define_records<&bar>(m);
    m.attr("BarDataResponse") = kv::make_reply_record(m, "BarDataResponse", "List[BarData]", "K線資料回覆物件");
}
