// Domestic futures trading: the service object on the shared life cycle of
// src/service (construction, start, server functions, connection handlers,
// close), with the report channel, order entry, queries and working-order
// reload of the trading core (src/tradekit), as its domestic desk.
#include "tradekit/tradekit.hpp"

namespace nb = nanobind;

namespace {

const kv::service::Profile kMorpex = kv::tradekit::trading_profile({
    .module = "korvane.trade.morpex",
    .cls = "Morpex",
    .doc = nullptr,
    .log_file = "morpex.txt",
    .auth = "auth_morpex",
    .host_key = "morpex_default_serverip",
    .port_key = "morpex_default_serverport",
    .servers_key = "morpex_server_list",
    .limit_key = "morpex_limit_counts",
    .reply_record = "DOrderReply",
    .match_record = "DMatchReply",
    .made = {"_replylogic", "Brisen"},
    .desk = &kv::tradekit::domestic,
});

}  // namespace

NB_MODULE(morpex, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign", "korvane.trade.ulvada",
                            "korvane.trade.brisen"})
        kv::reexport(m, mod);
    kv::tradekit::bind(m, kv::tradekit::domestic);
    kv::service::define_service(m, kMorpex);
}
