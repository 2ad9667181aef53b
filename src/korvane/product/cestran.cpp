// Domestic contracts: one record per contract of a domestic product.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kCestran{"Cestran", "內期商品合約檔", product::kDomesticContract};

}  // namespace

NB_MODULE(cestran, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Cestran") = kv::rows::record_class<kCestran>(m, true);
}
