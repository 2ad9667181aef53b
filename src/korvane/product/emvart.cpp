// Foreign contracts: one record per contract of a foreign product.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record emvart{.qualname = "Emvart", .doc = "外期商品合約檔", .columns = kv::product::kForeignContract};

}  // namespace

NB_MODULE(emvart, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Emvart") = kv::record_class<&emvart>(m);
}
