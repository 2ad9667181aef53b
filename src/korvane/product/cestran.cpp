// Domestic contracts: one record per contract of a domestic product.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kCestranFields[] = {
    {"prod_id", "str"},
    {"month", "str"},
    {"cp", "str"},            // None on futures rows
    {"stikeprice", "float"},  // spelled so by the server
    {"maxprice", "float"},
    {"minprice", "float"},
    {"premium", "float"},
    {"divdate", "str"},
};

const kv::rows::Record kCestran{"Cestran", "內期商品合約檔", kCestranFields};

}  // namespace

NB_MODULE(cestran, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Cestran") = kv::rows::record_class<kCestran>(m, true);
}
