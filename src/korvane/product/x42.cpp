// Plain-class twins of the domestic product record and its table holder.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kX42Fields[] = {
    {"kind_id", "str"},
    {"name", "str"},
    {"stock_id", "str"},
    {"subtype", "str"},
    {"contract_size", "float"},
    {"strike_price_decimal_locator", "int"},
};

const kv::rows::Record kX42{"X42", "內期商品", kX42Fields};

}  // namespace

NB_MODULE(x42, m) {
    m.attr("X42S") = kv::rows::table_holder(m, "X42S", false);
    m.attr("X42") = kv::rows::record_class<kX42>(m, false);
}
