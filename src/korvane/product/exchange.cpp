// Foreign exchanges: the exchange record and the holder of the process-wide
// exchange table.  Both are plain classes.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kExchange{"EXCHANGE", "外期交易所物件 ", product::kExchange};

}  // namespace

NB_MODULE(exchange, m) {
    // EXCHANGES.EXCHANGES: exchange code -> EXCHANGE, filled by the client at login.
    m.attr("EXCHANGES") = kv::rows::table_holder(m, "EXCHANGES", false);
    m.attr("EXCHANGE") = kv::rows::record_class<kExchange>(m, false);
}
