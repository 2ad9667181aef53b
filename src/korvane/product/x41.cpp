// Plain-class twin of the domestic contract record.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kX41Fields[] = {
    {"prod_id", "str"},
    {"month", "str"},
    {"cp", "str"},
    {"stikeprice", "float"},  // spelled so by the server
    {"maxprice", "float"},
    {"minprice", "float"},
    {"premium", "float"},
    {"divdate", "str"},
};

const kv::rows::Record kX41{"X41", "內期商品合約檔", kX41Fields};

}  // namespace

NB_MODULE(x41, m) {
    m.attr("X41") = kv::rows::record_class<kX41>(m, false);
}
