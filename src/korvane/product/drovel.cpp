// Foreign products: the product record and the holder of the process-wide
// foreign product table.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record drovel{.qualname = "Drovel", .doc = "外期商品", .columns = kv::product::kForeignProduct};

}  // namespace

NB_MODULE(drovel, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    // Drovels.Drovels: "<exchange>|<symbol>" -> Drovel, filled by the client at login.
    m.attr("Drovels") = kv::table_holder(m, "Drovels", true);
    m.attr("Drovel") = kv::record_class<&drovel>(m);
}
