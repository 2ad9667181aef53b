// Foreign futures trading: the service object, its connection and server
// choice, on the shared life cycle of src/service.  The connected handler
// writes the connecting frame; the server's answers wait for the report
// channel and are dropped until then.
#include "service/service.hpp"

namespace nb = nanobind;

namespace {

const kv::service::Profile kNuvart = kv::service::trading_profile({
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
});

}  // namespace

NB_MODULE(nuvart, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign"})
        kv::reexport(m, mod);
    kv::service::define_service(m, kNuvart);
}
