// Domestic futures trading: the service object, its connection and server
// choice, on the shared life cycle of src/service.  The connected handler
// writes the connecting frame; the server's answers wait for the report
// channel and are dropped until then.
#include "service/service.hpp"

namespace nb = nanobind;

namespace {

const kv::service::Profile kMorpex = kv::service::trading_profile({
    .module = "korvane.trade.morpex",
    .cls = "Morpex",
    .doc = nullptr,
    .log_file = "morpex.txt",
    .auth = "auth_morpex",
    .host_key = "morpex_default_serverip",
    .port_key = "morpex_default_serverport",
    .servers_key = "morpex_server_list",
    .limit_key = "morpex_limit_counts",
    .reply_annotation = "Optional[Callable[[Any, DOrderReply], None]]",
    .match_annotation = "Optional[Callable[[Any, DMatchReply], None]]",
});

}  // namespace

NB_MODULE(morpex, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign"})
        kv::reexport(m, mod);
    kv::service::define_service(m, kMorpex);
}
