// Securities quotes: the service object, its connection and server choice,
// on the shared life cycle of src/service.
#include "service/service.hpp"

namespace nb = nanobind;
using kv::service::Init;

namespace {

constexpr const char *kAny = "Optional[Callable[[Any, Any], None]]";

const kv::service::Profile kTavelo = {
    .module = "korvane.quote.tavelo",
    .cls = "Tavelo",
    .doc = nullptr,
    .log_file = "tavelo.txt",
    .auth = "auth_tavelo",
    .host_key = "tavelo_default_serverip",
    .port_key = "tavelo_default_serverport",
    .servers_key = "tavelo_server_list",
    .channel = kv::service::Channel::tavelo,
    .heads = {"HEAD_REAL", "HEAD_REPLY"},
    .bar_path = nullptr,
    .limit_key = nullptr,
    .attrs = {{"_usersettings", Init::none}, {"_gavrel", Init::none}, {"logger", Init::none},
              {"_enabled", Init::false_}, {"on_error", Init::none}, {"on_connected", Init::none},
              {"on_disonnected", Init::none},
              {"on_base_data", Init::none}, {"on_tick_data", Init::none}, {"on_tick_data_open_close", Init::none},
              {"on_index_data", Init::none}, {"on_otc_base_data", Init::none}, {"on_otc_tick_data", Init::none},
              {"on_otc_tick_data_open_close", Init::none}, {"on_otc_index_data", Init::none},
              {"base_data_queue", Init::queue}, {"otc_base_data_queue", Init::queue},
              {"tick_data_queue", Init::queue}, {"tick_data_open_close_queue", Init::queue},
              {"index_data_queue", Init::queue},
              {"subscribes", Init::list}, {"timeoutinterval", Init::thirty}, {"last_disconnect_seconds", Init::zero},
              {"last_disconnect_status", Init::false_}},
    .callbacks = {{"on_error", kAny},
                  {"on_connected", kAny},
                  {"on_disonnected", kAny},
                  {"on_base_data", "Optional[Callable[[Any, BaseData], None]]", true},
                  {"on_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
                  {"on_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
                  {"on_index_data", "Optional[Callable[[Any, IndexData], None]]", true},
                  {"on_otc_base_data", "Optional[Callable[[Any, OTCBaseData], None]]", true},
                  {"on_otc_tick_data", "Optional[Callable[[Any, TickData], None]]", true},
                  {"on_otc_tick_data_open_close", "Optional[Callable[[Any, TickDataOpenClose], None]]", true},
                  {"on_otc_index_data", "Optional[Callable[[Any, IndexData], None]]", true}},
    .error_label = "gavrel_on_message -Exception ",
    .error_logs_first = true,
    .getters_refuse_always = false,
    .switch_ = {.checks_first = false, .pairs = false, .refusal = nullptr, .unknown = "查無主機"},
    .close_slots = {},
    .close_lists = {"subscribes"},
    // The stored subscriptions are registered again once the subscriptions
    // keep the kind each was made as.
    .walk = kv::service::Walk::none,
    .relists = {},
    .getters = {},
};

}  // namespace

NB_MODULE(tavelo, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.error", "korvane.quote.axmera", "korvane.core.logger"})
        kv::reexport(m, mod);

    nb::dict f;
    const std::pair<const char *, const char *> codes[] = {
        {"Data01", "1"},      {"Data03", "3"},      {"Data06", "6"},      {"Data10", "10"},
        {"Data12", "12"},     {"OTC_Data01", "22"}, {"OTC_Data03", "24"}, {"OTC_Data06", "27"},
        {"OTC_Data11", "32"}, {"OTC_Data12", "33"}};
    for (auto [name, value] : codes) f[name] = nb::str(value);
    m.attr("Format") = kv::make_class(m, "Format", f);

    kv::service::define_service(m, kTavelo);
}
