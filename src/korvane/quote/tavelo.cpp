// Securities quotes: the service object, its connection and server choice,
// on the shared life cycle of src/service.  The decoder is
// tavelo.decode.cpp, the subscriptions and queries tavelo.ops.cpp.
#include "service/service.hpp"

#include "tavelo.hpp"

#include "quotekit/securities.hpp"
#include "quotekit/service.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace nb = nanobind;

namespace {

// Every listed item is registered again with the codes of each kind it
// still holds.
void register_frames(const kv::quotekit::Again &, nb::handle spec, nb::handle head, nb::handle userid, nb::handle item,
                     nb::handle held, std::vector<nb::object> &out) {
    if (!held.ptr()) return;
    nb::object codes = kv::own(PySequence_List(held.ptr()));
    for (nb::handle code : nb::borrow<nb::list>(codes))
        out.push_back(kv::call_method(spec, "data", {userid, head, code, item}));
}

kv::quotekit::QuoteProfile kQuote = {
    .walk = {.spec = "TaveloSpec",
             .head = "REG_ITEM",
             .lists = {{"subscribes", kv::quotekit::Holds::codes, nullptr, register_frames}},
             .guard_each = true},
    .methods = kv::tavelo::define_operations,
    .on_message = kv::tavelo::on_message,
};

const kv::service::Channel kTaveloChannel = {.spec = "TaveloSpec", .event = "message"};

// The module's kinds: each row's listed side, then its OTC side.
std::vector<kv::quotekit::Stream> streams_of(std::span<const kv::tavelo::SecurityKind> rows) {
    std::vector<kv::quotekit::Stream> out;
    for (const kv::tavelo::SecurityKind &k : rows)
        for (const kv::tavelo::Side &s : k.sides)
            out.push_back({.format = s.format,
                           .code = s.code,
                           .queue = k.record ? (s.queue ? s.queue : k.queue) : nullptr,
                           .record = k.record ? (s.record ? s.record : k.record) : nullptr,
                           .callback = k.record ? s.callback : nullptr,
                           .fields = s.record ? s.fields : k.fields});
    return out;
}

// `Format` lists the listed codes, then the OTC ones, each side's in the
// channel's numbering (Data10 before Data12, though the index row follows
// the open-close row): the kinds' indices in that order.
std::vector<std::size_t> format_order_of(std::span<const kv::tavelo::SecurityKind> rows) {
    std::vector<std::size_t> out;
    for (std::size_t side : {kv::tavelo::kListed, kv::tavelo::kOtc}) {
        std::vector<std::size_t> by_code(rows.size());
        std::iota(by_code.begin(), by_code.end(), std::size_t{0});
        std::stable_sort(by_code.begin(), by_code.end(), [&](std::size_t a, std::size_t b) {
            return std::atoi(rows[a].sides[side].code) < std::atoi(rows[b].sides[side].code);
        });
        for (std::size_t row : by_code) out.push_back(kv::tavelo::kind_at(row, side));
    }
    return out;
}

// The service: the data callbacks, each declared with its record, are the
// kinds' (listed ones first).
kv::service::Profile kTavelo = kv::quotekit::quote_profile(
    "tavelo", kQuote,
    kv::quotekit::one_list(
        "查詢已註冊商品\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| list[str] | 註冊商品清單 |",
        {.cls = "Tavelo",
         .channel = &kTaveloChannel,
         .heads = {"HEAD_REAL", "HEAD_REPLY"},
         .callbacks = {{.name = "on_error"}, {.name = "on_connected"}, {.name = "on_disonnected"}}}));

}  // namespace

namespace kv::tavelo {

namespace sec = kv::quotekit::securities;

// Listed and OTC records of one kind share its queue, except the basic
// data, whose two sides differ in record and queue too.
const SecurityKind kKinds[kRows] = {
    {Item::stock,
     "BaseData",
     sec::kBase,
     "base_data_queue",
     {{"Data01", "1", "on_base_data"},
      {"OTC_Data01", "22", "on_otc_base_data", "OTCBaseData", sec::kOtcBase, "otc_base_data_queue"}}},
    {Item::none, nullptr, {}, nullptr, {{"Data03", "3", nullptr}, {"OTC_Data03", "24", nullptr}}},
    {Item::stock,
     "TickData",
     sec::kTick,
     "tick_data_queue",
     {{"Data06", "6", "on_tick_data"}, {"OTC_Data06", "27", "on_otc_tick_data"}}},
    {Item::stock,
     "TickDataOpenClose",
     sec::kOpenClose,
     "tick_data_open_close_queue",
     {{"Data12", "12", "on_tick_data_open_close"}, {"OTC_Data11", "32", "on_otc_tick_data_open_close"}}},
    {Item::index,
     "IndexData",
     sec::kIndex,
     "index_data_queue",
     {{"Data10", "10", "on_index_data"}, {"OTC_Data12", "33", "on_otc_index_data"}}},
};

}  // namespace kv::tavelo

NB_MODULE(tavelo, m) {
    using kv::tavelo::kKinds;
    kQuote.streams = streams_of(kKinds);
    kQuote.format_order = format_order_of(kKinds);
    for (std::size_t side : {kv::tavelo::kListed, kv::tavelo::kOtc})
        for (std::size_t row = 0; row < kv::tavelo::kRows; ++row)
            if (kKinds[row].record)
                kTavelo.callbacks.push_back({.on_class = true, .kind = int(kv::tavelo::kind_at(row, side))});
    kv::tavelo::g_module = new kv::quotekit::Module();
    kv::quotekit::define_module(
        m, *kv::tavelo::g_module, kTavelo, kQuote,
        {.reexports = {"korvane.core.gavrel", "korvane.core.error", "korvane.quote.axmera", "korvane.core.logger"},
         .names = {"Error", "TaveloSpec", "BaseData", "OTCBaseData", "TickData", "TickDataOpenClose", "IndexData",
                   "BaseDataResponse", "OTCBaseDataResponse", "TickDataResponse", "TickDataOpenCloseResponse",
                   "IndexDataResponse"},
         .records = "korvane.quote.axmera"});
}
