// Domestic futures trading: the service object, its connection and server
// choice, on the shared life cycle of src/service.  The connected handler
// writes the connecting frame; the server's answers wait for the report
// channel and are dropped until then.
#include "service/service.hpp"

namespace nb = nanobind;
using kv::service::Init;

namespace {

constexpr const char *kAny = "Optional[Callable[[Any, Any], None]]";

const kv::service::Profile kMorpex = {
    .module = "korvane.trade.morpex",
    .cls = "Morpex",
    .doc = nullptr,
    .log_file = "morpex.txt",
    .auth = "auth_morpex",
    .host_key = "morpex_default_serverip",
    .port_key = "morpex_default_serverport",
    .servers_key = "morpex_server_list",
    .channel = kv::service::Channel::trading,
    .heads = {"HEAD_CONNECTED", "HEAD_VIPMSG"},
    .bar_path = nullptr,
    .limit_key = "morpex_limit_counts",
    .attrs = {{"_usersettings", Init::none}, {"_gavrel", Init::none}, {"logger", Init::none},
              {"_enabled", Init::false_}, {"on_error", Init::none}, {"on_connected", Init::none},
              {"on_disonnected", Init::none}, {"on_reply", Init::none}, {"on_match", Init::none},
              {"last_disconnect_seconds", Init::zero}, {"last_disconnect_status", Init::false_}},
    .callbacks = {{"on_error", kAny},
                  {"on_connected", kAny},
                  {"on_disonnected", kAny},
                  {"on_reply", "Optional[Callable[[Any, DOrderReply], None]]"},
                  {"on_match", "Optional[Callable[[Any, DMatchReply], None]]"}},
    .error_label = "_gavrel_on_error -Exception ",
    .error_logs_first = true,
    .getters_refuse_always = false,
    .switch_ = {.checks_first = false, .pairs = false, .refusal = "不允許連線", .unknown = "不存在主機名稱"},
    .close_slots = {},
    .close_lists = {},
    .walk = kv::service::Walk::none,
    .relists = {},
    .getters = {},
};

}  // namespace

NB_MODULE(morpex, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign"})
        kv::reexport(m, mod);
    kv::service::define_service(m, kMorpex);
}
