// The foreign quote service's queries (seven kinds, one "PT" request for
// all of them) on the quote services' query engine, and its bar history.
#include "sevrin.hpp"

#include "quotekit/bars.hpp"
#include "quotekit/queries.hpp"

namespace kv::sevrin {
namespace {

using kv::quotekit::Query;

// Before anything is sent: a contract text that would shift the request's
// fields is refused as a failed query (reported); a product the user may
// not see is refused without a report.
nb::object check(nb::handle self, kv::Args a) {
    nb::object refusal = separator_refusal(a, {{1, "exchange"}, {2, "symbol"}, {3, "ym"}, {4, "strike"}, {5, "cp"}});
    if (refusal.is_valid()) {
        kv::report(self, refusal);
        return refusal;
    }
    if (kv::equals_false(kv::call_method(g_module->globals.get("Common"), "check_symbol", {a[1], a[2]})))
        return nb::str("無此商品權限");
    return {};
}

// The query frame: the fourth argument (strike) goes into the frame's
// strike field, the fifth (cp) into its cp field, cp first on the wire.
nb::object request(const Query &, nb::handle, nb::handle settings, kv::Args a) {
    nb::object spec = g_module->globals.get("QuoteSpec");
    return kv::call(kv::get(spec, "yorvix"), {kv::get(settings, "userid"), kv::get(spec, "FHEAD_QUERY"), nb::str("PT"),
                                              a[1], a[2], a[3], a[5], a[4]});
}

// A record names its contract by its five texts, compared exactly; the
// answer's contract alone (an `FContract`) says that the answer held no
// record of the kind.
kv::quotekit::QueryShape kShape = {
    .owner = "Sevrin",
    .params = {"exchange", "symbol", "ym", "strike", "cp"},
    .pieces = {{" exchange", 1}, {" symbol", 2}, {" ym", 3}, {" cp", 5}, {" strike", 4}},
    .begin_word = "begin",
    .names = {{"exchage", 1}, {"symbol", 2}, {"ym", 3}, {"strike", 4}, {"cp", 5}},
    .match = kv::quotekit::Match::exact,
    .check = check,
    .request = request,
    .queues = kKinds,
    .empty_class = "FContract",
    .doc_params =
        "| exchange | str | 交易所 |\n| symbol | str | 商品代號 |\n| ym | str | 年月 |\n| strike | str | 履約價 |\n"
        "| cp | str | CP |\n",
    .doc_service = "sevrin",
    .doc_example = "\"CME\", \"NQ\", \"202509\", \"\", \"F\"",
};

// Each row asks for its kind (the profile's kinds, in order).
const kv::quotekit::Asking kQueries[] = {
    {&kShape, "query_tick_data_trade", 0, "query_tickdatatrade", " response", "查詢最後成交價量", "最後成交價量"},
    {&kShape, "query_tick_data_bid", 1, "query_tickdatabid", " response", "查詢最佳買進報價", "最佳買進報價"},
    {&kShape, "query_tick_data_offer", 2, "query_tickdataoffer", " response", "最佳賣出報價", "最佳賣出報價"},
    {&kShape, "query_tick_data_implied", 3, "query_tickdataimplied", " response", "隱含買賣價量", "隱含買賣價量"},
    {&kShape, "query_tick_data_open_close", 5, "query_tickdataopenclose", " response", "查詢開收盤價", "開收盤價"},
    {&kShape, "query_tick_data_high_low", 4, "query_tickdatahighlow", " response", "查詢最高最低價", "最高最低價"},
    {&kShape, "query_tick_data_settle", 6, "query_tickdatasettle", " response", "查詢結算價", "結算價"},
};

// The bar history names the product by its five texts joined by "|", cp
// before strike.
nb::object productid_of(kv::Args a) {
    return kv::concat({kv::text(a[5]), nb::str("|"), kv::text(a[6]), nb::str("|"), kv::text(a[7]), nb::str("|"),
                       kv::text(a[8]), nb::str("|"), kv::text(a[9])});
}

kv::quotekit::BarRequest kBars = {
    .owner = "Sevrin",
    .product = {"exchange", "symbol", "ym", "cp", "strike"},
    .product_doc =
        "| exchange | str | 交易所 |\n| symbol | str | 商品代號 |\n| ym | str | 年月 |\n| cp | str | CP |\n"
        "| strike | str | 履約價 |\n",
    .begin = {{"get_history_bardata -begin interval:", 1},
              {", startdate:", 2},
              {", enddate:", 3},
              {", productkind:", 4},
              {", exchange:", 5},
              {", symbol:", 6},
              {", ym:", 7},
              {", cp:", 8},
              {", strike:", 9},
              {" count:", 10}},
    .interval = 1,
    .start = 2,
    .end = 3,
    .kind = 4,
    .count = 10,
    .productid = productid_of,
};

}  // namespace

void define_operations(nb::module_ m, nb::dict body) {
    kShape.globals = &g_module->globals;
    kBars.globals = &g_module->globals;
    define_subscriptions(m, body);
    kv::quotekit::define_queries(m, body, kv::quotekit::queries_of(g_module->streams, kQueries));
    kv::quotekit::define_bars(m, body, kBars);
}

}  // namespace kv::sevrin
