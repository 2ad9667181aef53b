// Plain-class twins of the domestic product record and its table holder.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kX42{"X42", "內期商品", product::kDomesticProduct};

}  // namespace

NB_MODULE(x42, m) {
    m.attr("X42S") = kv::rows::table_holder(m, "X42S", false);
    m.attr("X42") = kv::rows::record_class<kX42>(m, false);
}
