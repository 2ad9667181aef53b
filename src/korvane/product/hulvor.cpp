// Plain-class twins of the foreign product record and its table holder.
#include "support/rows.hpp"

namespace nb = nanobind;

namespace {

const kv::Field kHulvorFields[] = {
    {"exchange", "str"},
    {"symbol", "str"},
    {"type", "str"},
    {"name", "str"},
    {"shortname", "str"},
    {"country", "str"},
    {"currency", "str"},
};

const kv::rows::Record kHulvor{"HULVOR", "外期商品", kHulvorFields};

}  // namespace

NB_MODULE(hulvor, m) {
    m.attr("HULVORS") = kv::rows::table_holder(m, "HULVORS", false);
    m.attr("HULVOR") = kv::rows::record_class<kHulvor>(m, false);
}
