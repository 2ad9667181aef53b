// Securities quotes: the service object, its connection and server choice,
// on the shared life cycle of src/service.  The decoder is
// tavelo.decode.cpp, the subscriptions and queries tavelo.ops.cpp.
#include "service/service.hpp"

#include "tavelo.hpp"

#include "quotekit/service.hpp"

namespace nb = nanobind;

namespace {

// Every listed item is registered again with the codes of each kind it
// still holds.
void register_frames(const kv::quotekit::Again &, nb::handle spec, nb::handle head, nb::handle userid,
                     nb::handle item, nb::handle held, std::vector<nb::object> &out) {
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

// The channel's record codes (the decoder's table pairs each with its
// record, queue and callback), and the queues the records wait in.
const kv::service::Profile kTavelo = {
    .module = "korvane.quote.tavelo",
    .cls = "Tavelo",
    .doc = nullptr,
    .log_file = "tavelo.txt",
    .auth = "auth_tavelo",
    .host_key = "tavelo_default_serverip",
    .port_key = "tavelo_default_serverport",
    .servers_key = "tavelo_server_list",
    .channel = &kTaveloChannel,
    .heads = {"HEAD_REAL", "HEAD_REPLY"},
    .streams = {{.format = "Data01", .code = "1"},
                {.format = "Data03", .code = "3"},
                {.format = "Data06", .code = "6"},
                {.format = "Data10", .code = "10"},
                {.format = "Data12", .code = "12"},
                {.format = "OTC_Data01", .code = "22"},
                {.format = "OTC_Data03", .code = "24"},
                {.format = "OTC_Data06", .code = "27"},
                {.format = "OTC_Data11", .code = "32"},
                {.format = "OTC_Data12", .code = "33"},
                {.queue = "base_data_queue"},
                {.queue = "otc_base_data_queue"},
                {.queue = "tick_data_queue"},
                {.queue = "tick_data_open_close_queue"},
                {.queue = "index_data_queue"}},
    .callbacks = {{.name = "on_error"},
                  {.name = "on_connected"},
                  {.name = "on_disonnected"},
                  {.name = "on_base_data", .record = "BaseData", .on_class = true},
                  {.name = "on_tick_data", .record = "TickData", .on_class = true},
                  {.name = "on_tick_data_open_close", .record = "TickDataOpenClose", .on_class = true},
                  {.name = "on_index_data", .record = "IndexData", .on_class = true},
                  {.name = "on_otc_base_data", .record = "OTCBaseData", .on_class = true},
                  {.name = "on_otc_tick_data", .record = "TickData", .on_class = true},
                  {.name = "on_otc_tick_data_open_close", .record = "TickDataOpenClose", .on_class = true},
                  {.name = "on_otc_index_data", .record = "IndexData", .on_class = true}},
    .subscribes = "subscribes",
    .timeoutinterval = 30,
    .error_label = "gavrel_on_message -Exception ",
    .error_logs_first = true,
    .getters_refuse_always = false,
    .switch_ = {.checks_first = false, .pairs = false, .refusal = nullptr, .unknown = "查無主機"},
    .getters = {{"get_subscribe", "subscribes", "get_subscribe begin", "get_subscribe", false,
                 "查詢已註冊商品\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| list[str] | 註冊商品清單 |"}},
    .hooks = kv::quotekit::quote_hooks(),
    .own = &kQuote,
};

}  // namespace

NB_MODULE(tavelo, m) {
    kv::tavelo::g_module = new kv::quotekit::Module();
    kv::quotekit::define_module(
        m, *kv::tavelo::g_module, kTavelo, kQuote,
        {.reexports = {"korvane.core.gavrel", "korvane.core.error", "korvane.quote.axmera", "korvane.core.logger"},
         .names = {"Error", "TaveloSpec", "BaseData", "OTCBaseData", "TickData", "TickDataOpenClose", "IndexData",
                   "BaseDataResponse", "OTCBaseDataResponse", "TickDataResponse", "TickDataOpenCloseResponse",
                   "IndexDataResponse"},
         .records = "korvane.quote.axmera"},
        kv::tavelo::kCodeTable);
}
