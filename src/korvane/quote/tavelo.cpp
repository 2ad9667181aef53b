// Securities quotes: the service object, its connection and server choice,
// on the shared life cycle of src/service.  The decoder is
// tavelo.decode.cpp, the subscriptions and queries tavelo.ops.cpp.
#include "service/service.hpp"

#include "tavelo.hpp"

namespace nb = nanobind;

namespace {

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
    .bar_path = nullptr,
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
    // Every listed item is registered again with the codes of each kind it
    // still holds.
    .walk = {.head = "REG_ITEM", .build = "data", .spec = "TaveloSpec", .codes_kept = true},
    .getters = {{"get_subscribe", "subscribes", "get_subscribe begin", "get_subscribe", false,
                 "查詢已註冊商品\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| list[str] | 註冊商品清單 |"}},
    .hooks = {.methods = [](const kv::service::Profile &, nb::module_ m,
                            nb::dict body) { kv::tavelo::define_operations(m, body); },
              .connected = [](const kv::service::Profile &, nb::handle self) { kv::tavelo::forget_replies(self); },
              .closed = [](const kv::service::Profile &, nb::handle self) { kv::tavelo::forget_replies(self); }},
};

}  // namespace

NB_MODULE(tavelo, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.error", "korvane.quote.axmera", "korvane.core.logger"})
        kv::reexport(m, mod);
    kv::tavelo::g_globals = new kv::ModuleGlobals();
    kv::tavelo::g_globals->bind(m, {"Error", "TaveloSpec", "BaseData", "OTCBaseData", "TickData",
                                    "TickDataOpenClose", "IndexData", "BaseDataResponse", "OTCBaseDataResponse",
                                    "TickDataResponse", "TickDataOpenCloseResponse", "IndexDataResponse"});
    kv::service::define_service(m, kTavelo);
    kv::tavelo::bind_records(m, nb::module_::import_("korvane.quote.axmera"));
}
