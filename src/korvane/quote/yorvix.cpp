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
#include "quotekit/records.hpp"

namespace nb = nanobind;

namespace {

using kv::Conv;
using namespace kv::columns;

// The contract's fields, copied in this order; in the quote records the
// call/put mark stands before the strike.
#define KV_CONTRACT                                                                               \
    contract("exchage"), contract("symbol"), contract("ym"), contract("cp"), contract("strike"),     \
        contract("display_denominator", "float", Conv::ParseFloat),                                  \
        contract("display_multiply", "float", Conv::ParseFloat)

constexpr kv::Column kTrade[] = {
    KV_CONTRACT,
    qty("total", 1), price("lastprice", 2), qty("lastvolume", 3), keep("time", 4),
};

// Ten levels, price before volume: level k from elements 2k-1 and 2k.
#define KV_LEVEL(side, k) price(side "DOM" #k "Price", 2 * k - 1), qty(side "DOM" #k "Volume", 2 * k)
#define KV_TEN_LEVELS(side)                                                                      \
    KV_LEVEL(side, 1), KV_LEVEL(side, 2), KV_LEVEL(side, 3), KV_LEVEL(side, 4), KV_LEVEL(side, 5), \
        KV_LEVEL(side, 6), KV_LEVEL(side, 7), KV_LEVEL(side, 8), KV_LEVEL(side, 9), KV_LEVEL(side, 10)

constexpr kv::Column kBid[] = {KV_CONTRACT, KV_TEN_LEVELS("Bid")};
constexpr kv::Column kOffer[] = {KV_CONTRACT, KV_TEN_LEVELS("Offer")};

constexpr kv::Column kImplied[] = {
    KV_CONTRACT,
    price("ImpliedBidPrice", 1), qty("ImpliedBidVolume", 2),
    price("ImpliedOfferPrice", 3), qty("ImpliedOfferVolume", 4),
};

constexpr kv::Column kHighLow[] = {KV_CONTRACT, price("High", 1), price("Low", 2)};
constexpr kv::Column kOpenClose[] = {KV_CONTRACT, price("Opening", 1), price("Closing", 2)};
constexpr kv::Column kSettle[] = {KV_CONTRACT, price("CurrStl", 1), price("NewStl", 2)};

kv::CommonRef common;

kv::Record trade{.qualname = "FTickDataTrade", .doc = "即時成交價量", .columns = kTrade, .common = &common,
                 .typed = true};
kv::Record bid{.qualname = "FTickDataBid", .doc = "即時最佳買進報價", .columns = kBid, .common = &common,
               .typed = true};
kv::Record offer{.qualname = "FTickDataOffer", .doc = "即時最佳賣出報價", .columns = kOffer, .common = &common,
                 .typed = true};
kv::Record implied{.qualname = "FTickDataImplied", .doc = "即時隱含買賣價量", .columns = kImplied, .common = &common,
                   .typed = true};
kv::Record high_low{.qualname = "FTickDataHighLow", .doc = "即時最高最低價", .columns = kHighLow, .common = &common,
                    .typed = true};
kv::Record open_close{.qualname = "FTickDataOpenclose", .doc = "即時開收盤價", .columns = kOpenClose,
                      .common = &common, .typed = true};
kv::Record settle{.qualname = "FTickDataSettle", .doc = "即時結算價", .columns = kSettle, .common = &common,
                  .typed = true};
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
    {"exchage", "str"}, {"symbol", "str"}, {"ym", "str"}, {"strike", "str"},
    {"cp", "str"},      {"display_denominator", "float"}, {"display_multiply", "float"},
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
    m.attr("BarDataResponse") =
        kv::make_reply_record(m, "BarDataResponse", "List[BarData]", "K線資料回覆物件", true);
}
