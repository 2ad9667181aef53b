// Domestic contracts: one record per contract of a domestic product.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record cestran{.qualname = "Cestran", .doc = "內期商品合約檔", .columns = kv::product::kDomesticContract};

}  // namespace

NB_MODULE(cestran, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Cestran") = kv::record_class<&cestran>(m);
}
