// Foreign futures quote records: the contract record, one record per
// real-time data kind (each built from a contract and the list of wire text
// fields of one package), the bar record of the bar history, and the reply
// record of each query.
//
// The declared types are the type objects themselves (str, float, int, the
// record classes, List[BarData]).
//
// Every quote record starts with the seven fields of its contract; the two
// display numbers go through Common.parse_float, and so do the prices of the
// package, while volumes go through Common.parse_number.  `Common` is this
// module's global of that name at the moment of each conversion.  Element 0
// of a package's list is its kind and is never read.
#include "quotekit/foreign.hpp"
#include "quotekit/records.hpp"

namespace nb = nanobind;

namespace {

using kv::Conv;
using namespace kv::columns;

using kv::quotekit::foreign::kBid;
using kv::quotekit::foreign::kHighLow;
using kv::quotekit::foreign::kImplied;
using kv::quotekit::foreign::kOffer;
using kv::quotekit::foreign::kOpenClose;
using kv::quotekit::foreign::kSettle;
using kv::quotekit::foreign::kTrade;

kv::CommonRef common;

kv::Record trade{
    .qualname = "FTickDataTrade", .doc = "即時成交價量", .columns = kTrade, .common = &common, .typed = true};
kv::Record bid{
    .qualname = "FTickDataBid", .doc = "即時最佳買進報價", .columns = kBid, .common = &common, .typed = true};
kv::Record offer{
    .qualname = "FTickDataOffer", .doc = "即時最佳賣出報價", .columns = kOffer, .common = &common, .typed = true};
kv::Record implied{
    .qualname = "FTickDataImplied", .doc = "即時隱含買賣價量", .columns = kImplied, .common = &common, .typed = true};
kv::Record high_low{
    .qualname = "FTickDataHighLow", .doc = "即時最高最低價", .columns = kHighLow, .common = &common, .typed = true};
kv::Record open_close{
    .qualname = "FTickDataOpenclose", .doc = "即時開收盤價", .columns = kOpenClose, .common = &common, .typed = true};
kv::Record settle{
    .qualname = "FTickDataSettle", .doc = "即時結算價", .columns = kSettle, .common = &common, .typed = true};
kv::Record bar{.qualname = "BarData", .doc = "K線資料物件", .columns = kv::quotekit::kBar, .typed = true};

const kv::ReplySpec kReplies[] = {
    {"FTickDataTradeResponse", "FTickDataTrade", "成交價量查詢回覆物件"},
    {"FTickDataBidResponse", "FTickDataBid", "最佳買價量查詢回覆物件"},
    {"FTickDataOfferResponse", "FTickDataOffer", "最佳賣價量查詢回覆物件"},
    {"FTickDataImpliedResponse", "FTickDataImplied", "隱含價量查詢回覆物件"},
    {"FTickDataHighLowResponse", "FTickDataHighLow", "最高最低價查詢回覆物件"},
    {"FTickDataOpencloseResponse", "FTickDataOpenclose", "開收盤價查詢回覆物件"},
    {"FTickDataSettleResponse", "FTickDataSettle", "結算價查詢回覆物件"},
};

// The contract record: generated constructor, strike before call/put.
constexpr kv::Column kContract[] = {
    {"exchage", "str"},
    {"symbol", "str"},
    {"ym", "str"},
    {"strike", "str"},
    {"cp", "str"},
    {"display_denominator", "float"},
    {"display_multiply", "float"},
};

}  // namespace

NB_MODULE(yorvix, m) {
    m.doc() = "外期行情物件";
    kv::reexport(m, "korvane.core.common");
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("List") = nb::module_::import_("typing").attr("List");
    common.bind(m);

    m.attr("FContract") = kv::make_dataclass(m, "FContract", kContract, nullptr, nb::handle(), true);
    kv::define_records<&trade, &bid, &offer, &implied, &high_low, &open_close, &settle>(m);
    kv::define_replies(m, kReplies, true);
    kv::define_records<&bar>(m);
    m.attr("BarDataResponse") = kv::make_reply_record(m, "BarDataResponse", "List[BarData]", "K線資料回覆物件", true);
}
