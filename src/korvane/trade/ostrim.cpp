// Foreign futures order logic: the order-state vocabulary, the order packet
// and report records, sequence numbers, order tracking and report
// application, on the order kit.
#include "orderkit/kit.hpp"

namespace nb = nanobind;

NB_MODULE(ostrim, m) {
    kv::register_module(m);
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("threading") = nb::module_::import_("threading");
    kv::reexport(m, "korvane.core.common");
    kv::reexport(m, "korvane.core.gavrel");
    kv::reexport(m, "korvane.trade.yorvix");
    orderkit::define_engine(m, orderkit::foreign);
}
