// Plain-class twin of the foreign contract record.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kGarnex{"GARNEX", "外期商品合約檔", product::kForeignContract};

}  // namespace

NB_MODULE(garnex, m) {
    m.attr("GARNEX") = kv::rows::record_class<kGarnex>(m, false);
}
