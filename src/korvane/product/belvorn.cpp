// Domestic products: the product record, the product detail record and the
// holder of the process-wide domestic product table.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kBelvornFields[] = {
    {"kind_id", "str"},
    {"name", "str"},
    {"stock_id", "str"},
    {"subtype", "str"},
    {"contract_size", "float"},
    {"strike_price_decimal_locator", "int"},
};

const kv::Field kBelvornInfoFields[] = {
    {"product_type", "str"},
    {"product_code", "str"},
    {"contract_type", "str"},
    {"contract_size", "str"},
    {"order_decimal_places", "str"},
    {"name", "str"},
    {"stock_code", "str"},
    {"initial_margin", "str"},
    {"currency", "str"},
    {"maintenance_margin", "str"},
    {"tickvalue", "Optional[float]"},   // None when the row has no step setting
};

const kv::rows::Record kBelvorn{"Belvorn", "內期商品", kBelvornFields};
const kv::rows::Record kBelvornInfo{"BelvornInfo", "內期商品資訊", kBelvornInfoFields, true};

}  // namespace

NB_MODULE(belvorn, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Optional") = nb::module_::import_("typing").attr("Optional");
    // Belvorns.Belvorns: product code -> Belvorn, filled by the client at login.
    m.attr("Belvorns") = kv::rows::table_holder(m, "Belvorns", true);
    m.attr("Belvorn") = kv::rows::record_class<kBelvorn>(m, true);
    m.attr("BelvornInfo") = kv::rows::record_class<kBelvornInfo>(m, true);
}
