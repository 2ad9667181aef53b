// Domestic products: the product record, the product detail record and the
// holder of the process-wide domestic product table.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record belvorn{.qualname = "Belvorn", .doc = "內期商品", .columns = kv::product::kDomesticProduct};
kv::Record belvorn_info{.qualname = "BelvornInfo", .doc = "內期商品資訊", .columns = kv::product::kDomesticProductInfo};

}  // namespace

NB_MODULE(belvorn, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    // Belvorns.Belvorns: product code -> Belvorn, filled by the client at login.
    m.attr("Belvorns") = kv::table_holder(m, "Belvorns", true);
    m.attr("Belvorn") = kv::record_class<&belvorn>(m);
    m.attr("BelvornInfo") = kv::record_class<&belvorn_info>(m);
}
