// Foreign futures quotes: the service object, its connection and server
// choice, on the shared life cycle of src/service.
#include "service/service.hpp"

#include "quotekit/foreign.hpp"
#include "quotekit/service.hpp"
#include "quotekit/streams.hpp"
#include "sevrin.hpp"

namespace nb = nanobind;
namespace foreign = kv::quotekit::foreign;

namespace {

// Each stored contract is registered again as one "PT" frame.
void register_frames(const kv::quotekit::Again &, nb::handle spec, nb::handle head, nb::handle userid, nb::handle c,
                     nb::handle, std::vector<nb::object> &out) {
    // The values are read from the stored FContract by attribute name, so its own order (strike
    // before cp) doesn't matter; the frame wants cp before strike, the same layout the subscribe
    // frame uses. The attribute is spelled "exchage" on the record, and the lookup must keep that
    // spelling.
    out.push_back(
        kv::call(kv::get(spec, "yorvix"), {userid, head, nb::str("PT"), kv::get(c, "exchage"), kv::get(c, "symbol"),
                                           kv::get(c, "ym"), kv::get(c, "cp"), kv::get(c, "strike")}));
}

// A row's position is its kind number, and other tables rely on it: the decoder indexes its slots
// and queues by it, the query table and the callbacks below name it as a plain integer, and kKinds
// fixes the count at seven. For example, an element starting with "P5" is kind 4, is built as
// FTickDataHighLow, and is what query_tick_data_high_low waits for. Moving or adding a row means
// changing those places too. The walk reads "subscribes", the same list the subscribe and
// unsubscribe rows name.
kv::quotekit::QuoteProfile kQuote = {
    // One row per data kind, in the order the records are queued.
    .streams = {{.format = "TICKDATATRADE",
                 .code = "P1",
                 .queue = "tickdatatrade_queue",
                 .temp = "tickdatatrade_temp",
                 .record = "FTickDataTrade",
                 .callback = "on_tick_data_trade",
                 .fields = foreign::kTrade},
                {.format = "TICKDATABID",
                 .code = "P2",
                 .queue = "tickdatabid_queue",
                 .temp = "tickdatabid_temp",
                 .record = "FTickDataBid",
                 .callback = "on_tick_data_bid",
                 .fields = foreign::kBid},
                {.format = "TICKDATAOFFER",
                 .code = "P3",
                 .queue = "tickdataoffer_queue",
                 .temp = "tickdataoffer_temp",
                 .record = "FTickDataOffer",
                 .callback = "on_tick_data_offer",
                 .fields = foreign::kOffer},
                {.format = "TICKDATAIMPLIED",
                 .code = "P4",
                 .queue = "tickdataimplied_queue",
                 .temp = "tickdataimplied_temp",
                 .record = "FTickDataImplied",
                 .callback = "on_tick_data_implied",
                 .fields = foreign::kImplied},
                {.format = "TICKDATAHIGHLOW",
                 .code = "P5",
                 .queue = "tickdatahighlow_queue",
                 .temp = "tickdatahighlow_temp",
                 .record = "FTickDataHighLow",
                 .callback = "on_tick_data_high_low",
                 .fields = foreign::kHighLow},
                {.format = "TICKDATAOPENCLOSE",
                 .code = "P6",
                 .queue = "tickdataopenclose_queue",
                 .temp = "tickdataopenclose_temp",
                 .record = "FTickDataOpenclose",
                 .callback = "on_tick_data_open_close",
                 .fields = foreign::kOpenClose},
                {.format = "TICKDATASETTLE",
                 .code = "P7",
                 .queue = "tickdatasettle_queue",
                 .temp = "tickdatasettle_temp",
                 .record = "FTickDataSettle",
                 .callback = "on_tick_data_settle",
                 .fields = foreign::kSettle}},
    .walk = {.spec = "QuoteSpec",
             .head = "FREG_ITEM",
             .lists = {{"subscribes", kv::quotekit::Holds::nothing, nullptr, register_frames}}},
    .bar_path = "/Bar_fmarket",
    .methods = kv::sevrin::define_operations,
    .on_message = kv::sevrin::on_message,
};

// Must stay below kQuote: objects in one file are initialized from top to bottom, and this
// initializer passes kQuote on. The entries with a kind refer to the stream rows by index, so kind
// 0 is the on_tick_data_trade row. "on_disonnected" is the name as scripts see it, so respelling
// it would break them.
const kv::service::Profile kSevrin =
    kv::quotekit::quote_profile("sevrin", kQuote,
                                kv::quotekit::one_list("查詢已註冊商品", {.cls = "Sevrin",
                                                                          .channel = &kv::quotekit::kQuoteChannel,
                                                                          .heads = {"FHEAD_REAL", "FHEAD_QUERY"},
                                                                          .callbacks = {{.name = "on_error"},
                                                                                        {.name = "on_connected"},
                                                                                        {.name = "on_disonnected"},
                                                                                        {.kind = 0},
                                                                                        {.kind = 1},
                                                                                        {.kind = 2},
                                                                                        {.kind = 3},
                                                                                        {.kind = 4},
                                                                                        {.kind = 5},
                                                                                        {.kind = 6}}}));

}  // namespace

NB_MODULE(sevrin, m) {
    // Must come before define_module, because define_operations and the decoder reach the module's
    // globals, streams and queues through this pointer. It is never deleted: the query, bar and
    // subscription shapes keep the address of its globals.
    kv::sevrin::g_module = new kv::quotekit::Module();
    // The operations look up Common, QuoteSpec and FContract by name when they run, so these must
    // remain in the list of names.
    kv::quotekit::define_module(
        m, *kv::sevrin::g_module, kSevrin, kQuote,
        {.reexports = {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.error", "korvane.quote.yorvix",
                       "korvane.core.logger", "korvane.core.common"},
         .names = {"BarData", "BarDataResponse", "Common", "Error", "QuoteSpec", "FContract", "Hobrin"},
         .records = "korvane.quote.yorvix"});
    // Remembers the record module's own FContract beside the one in this module's namespace. While
    // both are the same class, the decoder reads contracts straight from the key's bytes; once a
    // script replaces the name, each package's contract is made by calling the replacement.
    kv::sevrin::bind_contract(m, nb::module_::import_("korvane.quote.yorvix"));
}
