// Foreign contracts: one record per contract of a foreign product.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kEmvart{"Emvart", "外期商品合約檔", product::kForeignContract};

}  // namespace

NB_MODULE(emvart, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Emvart") = kv::rows::record_class<kEmvart>(m, true);
}
