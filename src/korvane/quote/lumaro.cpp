// Domestic futures quotes: the service object, its connection and server
// choice.  The life cycle is the shared one of src/service; this file holds
// what is the domestic quote service's own.
#include "service/service.hpp"

#include "lumaro.hpp"

#include "quotekit/domestic.hpp"
#include "quotekit/streams.hpp"

namespace nb = nanobind;
namespace domestic = kv::quotekit::domestic;
using kv::quotekit::Stream;
using kv::service::Callback;

namespace {

// The kinds of the domestic quote channel.  The frames each list's
// subscription sent: an X product got the X code where the kind has one and
// no pre-open frames; an index its own kind.  Every list is registered
// again with the frames its subscription sent (the walk's lists come from
// the kinds, at load).
kv::quotekit::QuoteProfile kQuote = {
    // The trade's own step reads the further matches only from a message of
    // more than 11 elements: up to there its two lists are empty.
    .streams = {{.format = "I020",
                 .code = "20",
                 .xcode = "X020",
                 .heads = {"21", "51"},
                 .queue = "i020_queue",
                 .temp = "i020_temp",
                 .subscribes = "i020_subscribes",
                 .record = "DTickDataTrade",
                 .callback = "on_tick_data_trade",
                 .fields = domestic::kTrade,
                 .fast_limit = 11},
                {.format = "I021",
                 .code = "21",
                 .xcode = "X021",
                 .heads = {"25", "55"},
                 .queue = "i021_queue",
                 .temp = "i021_temp",
                 .subscribes = "i021_subscribes",
                 .record = "DTickDataHighLow",
                 .callback = "on_tick_data_high_low",
                 .fields = domestic::kHighLow},
                {.format = "I022",
                 .code = "22",
                 .heads = {"27", "57"},
                 .queue = "i022_queue",
                 .temp = "i022_temp",
                 .subscribes = "i022_subscribes",
                 .x_sends_none = true,
                 .record = "DTickDataBeforeTrade",
                 .callback = "on_tick_data_before_trade",
                 .fields = domestic::kBeforeTrade},
                {.format = "I023",
                 .code = "23",
                 .heads = {"26", "56"},
                 .queue = "i023_queue",
                 .temp = "i023_temp",
                 .subscribes = "i023_subscribes",
                 .record = "DTickDataOpen",
                 .callback = "on_tick_data_open",
                 .fields = domestic::kOpen},
                {.format = "I060",
                 .code = "60",
                 .xcode = "X060",
                 .heads = {"15"},
                 .queue = "i060_queue",
                 .temp = "i060_temp",
                 .subscribes = "i060_subscribes",
                 .kind_kept = true,
                 .record = "DIndexData",
                 .callback = "on_index_data",
                 .fields = domestic::kIndex},
                {.format = "I080",
                 .code = "80",
                 .xcode = "X080",
                 .heads = {"22", "52"},
                 .queue = "i080_queue",
                 .temp = "i080_temp",
                 .subscribes = "i080_subscribes",
                 .record = "DTickDataBidOffer",
                 .callback = "on_tick_data_bid_offer",
                 .fields = domestic::kBook},
                {.format = "I082",
                 .code = "82",
                 .heads = {"28", "58"},
                 .queue = "i082_queue",
                 .temp = "i082_temp",
                 .subscribes = "i082_subscribes",
                 .x_sends_none = true,
                 .record = "DTickDataBeforeBidOffer",
                 .callback = "on_tick_data_before_bid_offer",
                 .fields = domestic::kBook},
                {.format = "I072",
                 .code = "72",
                 .heads = {"33", "63"},
                 .queue = "i072_queue",
                 .temp = "i072_temp",
                 .subscribes = "i072_subscribes",
                 .record = "DTickDataSettle",
                 .callback = "on_tick_data_settle",
                 .fields = domestic::kSettle}},
    .walk = {.spec = "QuoteSpec", .head = "REG_ITEM"},
    .bar_path = "/Bar",
    .methods = kv::lumaro::define_operations,
    .on_message = kv::lumaro::on_message,
};

const kv::service::Profile kLumaro = kv::quotekit::quote_profile(
    "lumaro", kQuote,
    {
        .cls = "Lumaro",
        .doc = "內期行情\n註冊接收即時和查詢",
        .channel = &kv::quotekit::kQuoteChannel,
        .heads = {"HEAD_REAL", "HEAD_QUERY"},
        // The records' callbacks are None on the class, not on the instance.
        .callbacks = {{.name = "on_error", .on_class = true},
                      {.name = "on_connected", .on_instance = false, .on_class = true},
                      {.name = "on_disonnected", .on_instance = false, .on_class = true},
                      {.on_instance = false, .on_class = true, .kind = 0},    // trade
                      {.on_instance = false, .on_class = true, .kind = 1},    // high and low
                      {.on_instance = false, .on_class = true, .kind = 4},    // index
                      {.on_instance = false, .on_class = true, .kind = 5},    // bids and offers
                      {.on_instance = false, .on_class = true, .kind = 2},    // pre-open trade
                      {.on_instance = false, .on_class = true, .kind = 6},    // pre-open bids and offers
                      {.on_instance = false, .on_class = true, .kind = 3},    // open
                      {.on_instance = false, .on_class = true, .kind = 7}},   // settlement
        .timeoutinterval = 30,
        .error_label = "gavrel_on_connected -Exception ",
        .error_logs_first = false,
        .getters_refuse_always = true,
        .switch_ = {.checks_first = true, .pairs = true, .refusal = nullptr, .unknown = "查無主機"},
        .getters = {{"get_subscribe_trade_bid_offer", "i020_subscribes", "get_subscribe_tradebidoffer",
                     "get_subscribe_tradebidoffer", true, nullptr},
                    {"get_subscribe_highlow", "i021_subscribes", "get_subscribe_highlow", "get_subscribe_highlow", true,
                     nullptr},
                    {"get_subscribe_index_data", "i060_subscribes", "get_subscribe_indexdata",
                     "get_subscribe_indexdata", true, nullptr},
                    {"get_subscribe_open", "i023_subscribes", "get_subscribe_open", "get_subscribe_open", true,
                     nullptr}},
    });

}  // namespace

NB_MODULE(lumaro, m) {
    for (const Stream &k : kQuote.streams)
        if (k.subscribes)
            kQuote.walk.lists.push_back({k.subscribes,
                                         k.kind_kept ? kv::quotekit::Holds::kind : kv::quotekit::Holds::nothing, &k,
                                         kv::lumaro::register_frames});
    kv::lumaro::g_module = new kv::quotekit::Module();
    kv::quotekit::define_module(m, *kv::lumaro::g_module, kLumaro, kQuote,
                                {.reexports = {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.error",
                                               "korvane.quote.ulvada", "korvane.core.common", "korvane.core.logger"},
                                 .names = {"BarData", "BarDataResponse", "Common", "Error", "QuoteSpec", "Hobrin"},
                                 .records = "korvane.quote.ulvada"});
    // A code of the channel that nothing sends or matches.
    nb::setattr(m.attr("Format"), "X010", nb::str("X010"));
}
