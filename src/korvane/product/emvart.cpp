// Foreign contracts: one record per contract of a foreign product.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kEmvartFields[] = {
    {"exchange", "str"},
    {"symbol", "str"},
    {"type", "str"},
    {"monthyear", "str"},
    {"strikeprice", "str"},   // decimal text, all zeros for futures
    {"cp", "str"},            // empty text for futures
    {"lasttradedate", "str"},
    {"firsttradedate", "str"},
    {"deliverydate", "str"},
};

const kv::rows::Record kEmvart{"Emvart", "外期商品合約檔", kEmvartFields};

}  // namespace

NB_MODULE(emvart, m) {
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Emvart") = kv::rows::record_class<kEmvart>(m, true);
}
