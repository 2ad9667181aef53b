// The securities quote service's operations: the eight subscriptions with
// the kinds each item holds, and the queries that wait for replies.
#include "tavelo.hpp"

#include "quotekit/queries.hpp"
#include "quotekit/subscriptions.hpp"
#include "support/interp.hpp"

#include <span>
#include <string>

namespace kv::tavelo {
namespace {

// ------------------------------------------------------------------ subscriptions

using kv::quotekit::Subscription;

// The data kinds of an item: the record codes (`TaveloSpec.TransCode`
// members) one subscription of the kind registers, in the order written.
using Codes = std::span<const char *const>;
constexpr const char *kStock[] = {"Data01", "Data06", "Data12"};
constexpr const char *kOtc[] = {"OTC_Data01", "OTC_Data06", "OTC_Data11"};
constexpr const char *kIndex[] = {"Data10"};
constexpr const char *kOtcIndex[] = {"OTC_Data12"};

// A row's codes and its help text.
struct Registers {
    Codes codes;
    const char *title;
    bool index;          // an index code, not a stock code
    const char *table;   // the indices the help text lists, or null
};

const char *const kListedIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 臺股指數 | IX0001 |\n| 臺灣50指數 | TW50 |\n"
    "\n上市指數共44檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";
const char *const kOtcIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 櫃買指數 | IX0043 |\n| 富櫃五十指數 | GTSM50 |\n"
    "\n櫃買指數共13檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";

std::string subscription_doc(const Subscription &s) {
    const Registers &r = *static_cast<const Registers *>(s.own);
    return std::string(r.title) +
           "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| item | str | " + (r.index ? "指數代碼" : "股票代碼") +
           " |\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |" +
           (r.table ? r.table : "");
}

nb::object entry(const Subscription &, kv::Args a) { return nb::borrow(a[1]); }

// One frame per code; the item holds the codes.
void frames(const Subscription &s, nb::handle spec, nb::handle head, nb::handle userid, kv::Args, nb::handle item,
            nb::object &held, std::vector<nb::object> &out) {
    const Registers &r = *static_cast<const Registers *>(s.own);
    nb::object trans = kv::get(spec, "TransCode");
    held = nb::steal(PyList_New(0));
    for (const char *c : r.codes)
        if (PyList_Append(held.ptr(), kv::get(trans, c).ptr()) < 0) kv::throw_python();
    for (nb::handle c : nb::borrow<nb::list>(held)) out.push_back(kv::call_method(spec, "data", {userid, head, c, item}));
}

kv::quotekit::SubscriptionShape kShape = {
    .owner = "Tavelo",
    .params = {"item"},
    .exact_texts = {1},
    .pieces = {{"", 1}},
    .begin_word = " begin",
    .finish_word = " finished",
    .spec = "TaveloSpec",
    .heads = {"REG_ITEM", "UNREG_ITEM"},
    .entry = entry,
    .frames = frames,
    .doc = subscription_doc,
};

const Registers kStockRow{kStock, "註冊股票行情", false, nullptr}, kUnstockRow{kStock, "反註冊", false, nullptr};
const Registers kOtcRow{kOtc, "註冊otc行情", false, nullptr}, kUnotcRow{kOtc, "反註冊", false, nullptr};
const Registers kIndexRow{kIndex, "註冊指數資訊", true, kListedIndices},
    kUnindexRow{kIndex, "反註冊指數資訊", true, kListedIndices};
const Registers kOtcIndexRow{kOtcIndex, "註冊櫃買指數資訊", true, kOtcIndices},
    kUnotcIndexRow{kOtcIndex, "反註冊櫃買指數資訊", true, kOtcIndices};

constexpr auto kCodes = kv::quotekit::Holds::codes;
const Subscription kSubscriptions[] = {
    {&kShape, "sub_stock", true, "sub_stock item", "sub_stock -Exception ", "註冊發生失敗 ", {"subscribes"}, nullptr,
     kCodes, &kStockRow},
    {&kShape, "unsub_stock", false, "unsub_stock  item", "unsub_stock -Exception ", "反註冊發生失敗 ", {"subscribes"},
     nullptr, kCodes, &kUnstockRow},
    {&kShape, "sub_otc", true, "sub_otc item", "sub_otc -Exception ", "註冊發生失敗 ", {"subscribes"}, nullptr, kCodes,
     &kOtcRow},
    {&kShape, "unsub_otc", false, "unsub_otc  item", "unsub_otc -Exception ", "反註冊發生失敗 ", {"subscribes"},
     nullptr, kCodes, &kUnotcRow},
    {&kShape, "sub_index", true, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ", {"subscribes"},
     nullptr, kCodes, &kIndexRow},
    {&kShape, "unsub_index", false, "unsub_index item", "unsub_index -Exception ", "反註冊指數發生失敗 ",
     {"subscribes"}, nullptr, kCodes, &kUnindexRow},
    {&kShape, "sub_otc_index", true, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ", {"subscribes"},
     nullptr, kCodes, &kOtcIndexRow},
    {&kShape, "unsub_otc_index", false, "unsub_otc_index item", "unsub_otc_index -Exception ", "反註冊櫃買發生失敗 ",
     {"subscribes"}, nullptr, kCodes, &kUnotcIndexRow},
};

// ------------------------------------------------------------------ queries

// What a securities query asks for: the record code of its request (a
// `TaveloSpec.TransCode` member), and its help text.
struct Asked {
    const char *code;
    const char *summary, *data_doc, *data_type;
};

nb::object request(const kv::quotekit::Query &q, nb::handle, nb::handle settings, kv::Args a) {
    const Asked &asked = *static_cast<const Asked *>(q.own);
    nb::object spec = global("TaveloSpec");
    return kv::call_method(spec, "data", {kv::get(settings, "userid"), kv::get(spec, "HEAD_QUERY"),
                                          kv::get(kv::get(spec, "TransCode"), asked.code), a[1]});
}

std::string query_doc(const kv::quotekit::Query &q) {
    const Asked &asked = *static_cast<const Asked *>(q.own);
    return kv::quotekit::query_doc(q, asked.summary, asked.data_type, asked.data_doc);
}

// The reply queues, in the order of their locks.
constexpr const char *kQueues[] = {"base_data_queue", "otc_base_data_queue", "tick_data_queue",
                                   "tick_data_open_close_queue", "index_data_queue"};

// A record names its stock in `stock_code`, an index record its index in
// `index_code`; the server fills codes with blanks, so both sides are
// compared after trimming.
kv::quotekit::QueryShape kStockShape = {
    .owner = "Tavelo",
    .params = {"item"},
    .pieces = {{" item", 1}},
    .begin_word = " begin",
    .names = {{"stock_code", 1}},
    .match = kv::quotekit::Match::trimmed,
    .request = request,
    .doc = query_doc,
    .queues = std::size(kQueues),
    .doc_params = "| item | str | 股票代碼 |\n",
    .doc_answer_head = "| 參數 | 型別 | 說明 |\n|---|---|---|\n",
    .doc_service = "tavelo",
    .doc_example = "\"2330\"",
};
kv::quotekit::QueryShape kIndexShape = [] {
    kv::quotekit::QueryShape s = kStockShape;
    s.names = {{"index_code", 1}};
    s.doc_example = "\"IX0001\"";
    return s;
}();

const Asked kBase{"Data01", "查詢普通個股基本資料", "基本資料物件", "BaseData"};
const Asked kTick{"Data06", "查詢最後普通股競價交易即時行情資訊", "即時行情資訊", "TickData"};
const Asked kOpenClose{"Data12", "查詢最後普通股競價交易開(收)盤價資料資訊", "開(收)盤價資料資訊", "TickDataOpenClose"};
const Asked kOtcBase{"OTC_Data01", "查詢otc普通個股基本資料", "otc普通個股基本資料", "OTCBaseData"};
const Asked kOtcTick{"OTC_Data06", "查詢otc最後普通股競價交易即時行情資訊", "即時行情資訊", "TickData"};
const Asked kOtcOpenClose{"OTC_Data11", "查詢otc最後普通股競價交易開(收)盤價資料資訊", "開(收)盤價資料資訊",
                          "TickDataOpenClose"};
const Asked kIndexAsked{"Data10", "查詢最後指數資料資訊", "最後指數資料資訊", "IndexData"};
const Asked kOtcIndexAsked{"OTC_Data12", "查詢最後櫃買指數資料資訊", "最後指數資料資訊", "IndexData"};

// Listed and OTC rows of one record type share a queue, hence its lock.
// The OTC index query logs and reports under the listed one's label.
const kv::quotekit::Query kQueries[] = {
    {&kStockShape, "query_base_data", 0, "base_data_queue", "BaseDataResponse", "query_base_data", "  response",
     &kBase},
    {&kStockShape, "query_tick_data", 2, "tick_data_queue", "TickDataResponse", "query_tick_data", "  response",
     &kTick},
    {&kStockShape, "query_tick_open_close", 3, "tick_data_open_close_queue", "TickDataOpenCloseResponse",
     "query_tick_open_close", "  response", &kOpenClose},
    {&kStockShape, "query_otc_base_data", 1, "otc_base_data_queue", "OTCBaseDataResponse", "query_otc_base_data",
     "  response", &kOtcBase},
    {&kStockShape, "query_otc_tick_data", 2, "tick_data_queue", "TickDataResponse", "query_otc_tick_data",
     "  response", &kOtcTick},
    {&kStockShape, "query_otc_tick_open_close", 3, "tick_data_open_close_queue", "TickDataOpenCloseResponse",
     "query_otc_tick_open_close", "  response", &kOtcOpenClose},
    {&kIndexShape, "query_index_data", 4, "index_data_queue", "IndexDataResponse", "query_index_data", "  response",
     &kIndexAsked},
    {&kIndexShape, "query_otc_index_data", 4, "index_data_queue", "IndexDataResponse", "query_index_data",
     "  response", &kOtcIndexAsked},
};

}  // namespace

void define_operations(nb::module_ m, nb::dict cls) {
    kShape.globals = &g_module->globals;
    kv::quotekit::define_subscriptions(m, cls, kSubscriptions);
    kStockShape.globals = &g_module->globals;
    kIndexShape.globals = &g_module->globals;
    kv::quotekit::define_queries(m, cls, kQueries);
}

}  // namespace kv::tavelo
