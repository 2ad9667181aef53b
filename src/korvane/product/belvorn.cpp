// Domestic products: the product record, the product detail record and the
// holder of the process-wide domestic product table.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kBelvorn{"Belvorn", "內期商品", product::kDomesticProduct};
const kv::rows::Record kBelvornInfo{"BelvornInfo", "內期商品資訊", product::kDomesticProductInfo, true};

}  // namespace

NB_MODULE(belvorn, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    // Belvorns.Belvorns: product code -> Belvorn, filled by the client at login.
    m.attr("Belvorns") = kv::rows::table_holder(m, "Belvorns", true);
    m.attr("Belvorn") = kv::rows::record_class<kBelvorn>(m, true);
    m.attr("BelvornInfo") = kv::rows::record_class<kBelvornInfo>(m, true);
}
