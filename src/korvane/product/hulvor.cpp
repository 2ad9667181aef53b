// Plain-class twins of the foreign product record and its table holder.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

const kv::rows::Record kHulvor{"HULVOR", "外期商品", product::kForeignProduct};

}  // namespace

NB_MODULE(hulvor, m) {
    m.attr("HULVORS") = kv::rows::table_holder(m, "HULVORS", false);
    m.attr("HULVOR") = kv::rows::record_class<kHulvor>(m, false);
}
