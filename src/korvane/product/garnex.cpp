// Plain-class twin of the foreign contract record.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kGarnexFields[] = {
    {"exchange", "str"},
    {"symbol", "str"},
    {"type", "str"},
    {"monthyear", "str"},
    {"strikeprice", "str"},
    {"cp", "str"},
    {"lasttradedate", "str"},
    {"firsttradedate", "str"},
    {"deliverydate", "str"},
};

const kv::rows::Record kGarnex{"GARNEX", "外期商品合約檔", kGarnexFields};

}  // namespace

NB_MODULE(garnex, m) {
    m.attr("GARNEX") = kv::rows::record_class<kGarnex>(m, false);
}
