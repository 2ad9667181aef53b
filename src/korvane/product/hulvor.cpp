// Plain-class twins of the foreign product record and its table holder.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record hulvor{
    .qualname = "HULVOR", .doc = "外期商品", .columns = kv::product::kForeignProduct, .shape = kv::Shape::Annotated};

}  // namespace

NB_MODULE(hulvor, m) {
    m.attr("HULVORS") = kv::table_holder(m, "HULVORS", false);
    m.attr("HULVOR") = kv::record_class<&hulvor>(m);
}
