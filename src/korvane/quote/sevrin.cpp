// Foreign futures quotes: the service object, its connection and server
// choice, on the shared life cycle of src/service.
#include "service/service.hpp"

namespace nb = nanobind;
using kv::service::Init;

namespace {

constexpr const char *kAny = "Optional[Callable[[Any, Any], None]]";

const kv::service::Profile kSevrin = {
    .module = "korvane.quote.sevrin",
    .cls = "Sevrin",
    .doc = nullptr,
    .log_file = "sevrin.txt",
    .auth = "auth_sevrin",
    .host_key = "sevrin_default_serverip",
    .port_key = "sevrin_default_serverport",
    .servers_key = "sevrin_server_list",
    .channel = kv::service::Channel::quote,
    .heads = {"FHEAD_REAL", "FHEAD_QUERY"},
    .bar_path = "/Bar_fmarket",
    .limit_key = nullptr,
    .attrs = {{"_usersettings", Init::none}, {"_gavrel", Init::none}, {"logger", Init::none},
              {"_enabled", Init::false_}, {"on_error", Init::none}, {"on_connected", Init::none},
              {"on_disonnected", Init::none},
              {"on_tick_data_trade", Init::none}, {"on_tick_data_bid", Init::none}, {"on_tick_data_offer", Init::none},
              {"on_tick_data_implied", Init::none}, {"on_tick_data_high_low", Init::none},
              {"on_tick_data_open_close", Init::none}, {"on_tick_data_settle", Init::none},
              {"tickdatatrade_queue", Init::queue}, {"tickdatabid_queue", Init::queue},
              {"tickdataoffer_queue", Init::queue}, {"tickdataimplied_queue", Init::queue},
              {"tickdatahighlow_queue", Init::queue}, {"tickdataopenclose_queue", Init::queue},
              {"tickdatasettle_queue", Init::queue},
              {"tickdatatrade_temp", Init::none}, {"tickdatabid_temp", Init::none}, {"tickdataoffer_temp", Init::none},
              {"tickdataimplied_temp", Init::none}, {"tickdatahighlow_temp", Init::none},
              {"tickdataopenclose_temp", Init::none}, {"tickdatasettle_temp", Init::none},
              {"subscribes", Init::list}, {"timeoutinterval", Init::thirty}, {"last_disconnect_seconds", Init::zero},
              {"last_disconnect_status", Init::false_}},
    .callbacks = {{"on_error", kAny},
                  {"on_connected", kAny},
                  {"on_disonnected", kAny},
                  {"on_tick_data_trade", "Optional[Callable[[Any, FTickDataTrade], None]]"},
                  {"on_tick_data_bid", "Optional[Callable[[Any, FTickDataBid], None]]"},
                  {"on_tick_data_offer", "Optional[Callable[[Any, FTickDataOffer], None]]"},
                  {"on_tick_data_implied", "Optional[Callable[[Any, FTickDataImplied], None]]"},
                  {"on_tick_data_high_low", "Optional[Callable[[Any, FTickDataHighLow], None]]"},
                  {"on_tick_data_open_close", "Optional[Callable[[Any, FTickDataOpenclose], None]]"},
                  {"on_tick_data_settle", "Optional[Callable[[Any, FTickDataSettle], None]]"}},
    .error_label = "gavrel_on_message -Exception ",
    .error_logs_first = true,
    .getters_refuse_always = false,
    .switch_ = {.checks_first = false, .pairs = false, .refusal = nullptr, .unknown = "查無主機"},
    .close_slots = {"tickdatatrade_temp", "tickdatabid_temp", "tickdataoffer_temp", "tickdataimplied_temp",
                    "tickdatahighlow_temp", "tickdataopenclose_temp", "tickdatasettle_temp"},
    .close_lists = {"subscribes"},
    .walk = kv::service::Walk::foreign,
    .relists = {},
    .getters = {{"get_subscribe", "subscribes", "get_subscribe begin", "get_subscribe", false, "查詢已註冊商品"}},
};

}  // namespace

NB_MODULE(sevrin, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.error",
                            "korvane.quote.yorvix", "korvane.core.logger", "korvane.core.common"})
        kv::reexport(m, mod);

    nb::dict f;
    const char *names[] = {"TICKDATATRADE", "TICKDATABID", "TICKDATAOFFER", "TICKDATAIMPLIED",
                           "TICKDATAHIGHLOW", "TICKDATAOPENCLOSE", "TICKDATASETTLE"};
    for (int i = 0; i < 7; ++i) f[names[i]] = nb::str(("P" + std::to_string(i + 1)).c_str());
    m.attr("Format") = kv::make_class(m, "Format", f);

    kv::service::define_service(m, kSevrin);
}
