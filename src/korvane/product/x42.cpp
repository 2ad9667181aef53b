// Plain-class twins of the domestic product record and its table holder.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record x42{
    .qualname = "X42", .doc = "內期商品", .columns = kv::product::kDomesticProduct, .shape = kv::Shape::Annotated};

}  // namespace

NB_MODULE(x42, m) {
    m.attr("X42S") = kv::table_holder(m, "X42S", false);
    m.attr("X42") = kv::record_class<&x42>(m);
}
