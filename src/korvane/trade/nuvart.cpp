// Foreign futures trading: the service object on the shared life cycle of
// src/service (construction, start, server functions, connection handlers,
// close), with the report channel, order entry, queries and working-order
// reload of the trading core (src/tradekit), as its foreign desk.  The class
// carries the order logic's constants for scripts.
#include "tradekit/tradekit.hpp"

namespace nb = nanobind;

namespace {

const kv::service::Profile kNuvart = kv::tradekit::trading_profile({
    .module = "korvane.trade.nuvart",
    .cls = "Nuvart",
    .doc = "外期交易\n負責下單,改單,回報接收,回報查詢",
    .log_file = "nuvart.txt",
    .auth = "auth_nuvart",
    .host_key = "nuvart_default_serverip",
    .port_key = "nuvart_default_serverport",
    .servers_key = "nuvart_server_list",
    .limit_key = "nuvart_limit_counts",
    .reply_record = "FOrderReply",
    .match_record = "FMatchReply",
    .made = {"_replylogic", "Ostrim"},
    .desk = &kv::tradekit::foreign,
});

}  // namespace

NB_MODULE(nuvart, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign", "korvane.trade.yorvix",
                            "korvane.trade.ostrim"})
        kv::reexport(m, mod);
    kv::tradekit::bind(m, kv::tradekit::foreign);
    kv::service::define_service(m, kNuvart);
}
