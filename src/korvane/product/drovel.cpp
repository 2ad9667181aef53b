// Foreign products: the product record and the holder of the process-wide
// foreign product table.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kDrovel{"Drovel", "外期商品", product::kForeignProduct};

}  // namespace

NB_MODULE(drovel, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    // Drovels.Drovels: "<exchange>|<symbol>" -> Drovel, filled by the client at login.
    m.attr("Drovels") = kv::rows::table_holder(m, "Drovels", true);
    m.attr("Drovel") = kv::rows::record_class<kDrovel>(m, true);
}
