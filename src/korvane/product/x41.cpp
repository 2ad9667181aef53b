// Plain-class twin of the domestic contract record.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kX41{"X41", "內期商品合約檔", product::kDomesticContract};

}  // namespace

NB_MODULE(x41, m) {
    m.attr("X41") = kv::rows::record_class<kX41>(m, false);
}
