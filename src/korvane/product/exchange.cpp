// Foreign exchanges: the exchange record and the holder of the process-wide
// exchange table.  Both are plain classes.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record exchange{
    .qualname = "EXCHANGE", .doc = "外期交易所物件 ", .columns = kv::product::kExchange, .shape = kv::Shape::Annotated};

}  // namespace

NB_MODULE(exchange, m) {
    // EXCHANGES.EXCHANGES: exchange code -> EXCHANGE, filled by the client at login.
    m.attr("EXCHANGES") = kv::table_holder(m, "EXCHANGES", false);
    m.attr("EXCHANGE") = kv::record_class<&exchange>(m);
}
