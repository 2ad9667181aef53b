// Plain-class twin of the domestic contract record.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record x41{.qualname = "X41",
               .doc = "內期商品合約檔",
               .columns = kv::product::kDomesticContract,
               .shape = kv::Shape::Annotated};

}  // namespace

NB_MODULE(x41, m) { m.attr("X41") = kv::record_class<&x41>(m); }
