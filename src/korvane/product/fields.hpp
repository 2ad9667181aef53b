// Field tables of the master-data records: row key = field name, declared
// type text, in declared order; each value is stored as the row holds it.
// A record and its plain-class twin read the same rows, so they share one
// table.
#pragma once

#include "support/records.hpp"

namespace kv::product {

// One domestic product (a row of the product list).
inline constexpr kv::Column kDomesticProduct[] = {
    {"kind_id", "str"},         {"name", "str"},
    {"stock_id", "str"},        {"subtype", "str"},
    {"contract_size", "float"}, {"strike_price_decimal_locator", "int"},
};

// The detail of one domestic product.
inline constexpr kv::Column kDomesticProductInfo[] = {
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
    // None when the row has no step setting.
    {.name = "tickvalue", .type = "Optional[float]", .start = kv::Start::None},
};

// One domestic contract.
inline constexpr kv::Column kDomesticContract[] = {
    {"prod_id", "str"},      {"month", "str"},      {"cp", "str"},            // None on futures rows
    {"stikeprice", "float"},  // spelled so by the server
    {"maxprice", "float"},   {"minprice", "float"}, {"premium", "float"}, {"divdate", "str"},
};

// One foreign product.
inline constexpr kv::Column kForeignProduct[] = {
    {"exchange", "str"},  {"symbol", "str"},  {"type", "str"},     {"name", "str"},
    {"shortname", "str"}, {"country", "str"}, {"currency", "str"},
};

// One foreign contract.
inline constexpr kv::Column kForeignContract[] = {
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

// One foreign exchange.
inline constexpr kv::Column kExchange[] = {
    {"exchange", "str"},
    {"name", "str"},
    {"country", "str"},
    {"currency", "str"},
};

}  // namespace kv::product
