// Plain-class twin of the foreign contract record.
#include "fields.hpp"

namespace nb = nanobind;

namespace {

kv::Record garnex{.qualname = "GARNEX",
                  .doc = "外期商品合約檔",
                  .columns = kv::product::kForeignContract,
                  .shape = kv::Shape::Annotated};

}  // namespace

NB_MODULE(garnex, m) { m.attr("GARNEX") = kv::record_class<&garnex>(m); }
