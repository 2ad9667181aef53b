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

// A row's side and the items it names (the kinds whose codes it
// registers, in their order), and its help text.
struct Registers {
    // Index into SecurityKind::sides, so it must be 0 (kListed) or 1 (kOtc); anything larger reads
    // past the two-element array.
    std::size_t side;
    // Compared with each kKinds row's own item. No row below uses Item::none, so kinds marked that
    // way are never registered by a subscription.
    Item item;
    const char *title;
    const char *table;   // the indices the help text lists, or null
};

const char *const kListedIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 臺股指數 | IX0001 |\n| 臺灣50指數 | TW50 |\n"
    "\n上市指數共44檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";
const char *const kOtcIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 櫃買指數 | IX0043 |\n| 富櫃五十指數 | GTSM50 |\n"
    "\n櫃買指數共13檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";

// Builds the help text from the row alone: the title, a parameter table whose wording follows the
// item kind, the fixed return table, then the index list if there is one.
std::string subscription_doc(const Subscription &s) {
    // The cast is unchecked, so every Subscription that uses kShape must point `own` at a
    // Registers.
    const Registers &r = *static_cast<const Registers *>(s.own);
    // Wrapping the title in std::string first makes each + a string append; two bare char pointers
    // could not be added. A null table is replaced by "" because appending a null pointer is
    // undefined.
    return std::string(r.title) + "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| item | str | " +
           (r.item == Item::index ? "指數代碼" : "股票代碼") +
           " |\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |" +
           (r.table ? r.table : "");
}

// Argument 0 is the instance, so the item is argument 1. The borrow takes a reference of its own.
nb::object entry(const Subscription &, kv::Args a) { return nb::borrow(a[1]); }

// One frame per code; the item holds the codes.
void frames(const Subscription &s, nb::handle spec, nb::handle head, nb::handle userid, kv::Args, nb::handle item,
            nb::object &held, std::vector<nb::object> &out) {
    const Registers &r = *static_cast<const Registers *>(s.own);
    kv::Owned trans = kv::get(spec, "TransCode");
    // An out parameter: the list filled here is both what the caller receives as the item's
    // holding and what the second loop walks.
    held = nb::steal(PyList_New(0));
    // All codes are gathered before any frame is built, so a TransCode member that is missing
    // raises while `out` is still untouched. For sub_otc (side 1, Item::stock), each stock row
    // contributes the member named by sides[1].format, in kKinds order.
    for (const SecurityKind &k : kKinds)
        if (k.item == r.item && PyList_Append(held.ptr(), kv::get(trans, k.sides[r.side].format).ptr()) < 0)
            kv::throw_python();
    // Registering and unregistering share this loop, since the only difference in the frame is the
    // head passed in. Frames come out in the order of the held codes.
    for (nb::handle c : nb::borrow<nb::list>(held))
        out.push_back(kv::call_method(spec, "data", {userid, head, c, item}));
}

// One shape serves all eight rows, and what differs between them arrives through `own`. It is not
// const because define_operations fills in `globals` at load.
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

// An unregister row repeats the side and item of its partner, so both arrive at the same list of
// codes; change them together. kSubscriptions keeps the addresses of these rows, so they need
// static storage.
const Registers kStockRow{kListed, Item::stock, "註冊股票行情", nullptr},
    kUnstockRow{kListed, Item::stock, "反註冊", nullptr};
const Registers kOtcRow{kOtc, Item::stock, "註冊otc行情", nullptr}, kUnotcRow{kOtc, Item::stock, "反註冊", nullptr};
const Registers kIndexRow{kListed, Item::index, "註冊指數資訊", kListedIndices},
    kUnindexRow{kListed, Item::index, "反註冊指數資訊", kListedIndices};
const Registers kOtcIndexRow{kOtc, Item::index, "註冊櫃買指數資訊", kOtcIndices},
    kUnotcIndexRow{kOtc, Item::index, "反註冊櫃買指數資訊", kOtcIndices};

constexpr auto kCodes = kv::quotekit::Holds::codes;
// Rows come in pairs, with the flag true for registering and false for unregistering, and all
// share the name "subscribes".
const Subscription kSubscriptions[] = {
    {&kShape,
     "sub_stock",
     true,
     "sub_stock item",
     "sub_stock -Exception ",
     "註冊發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kStockRow},
    {&kShape,
     "unsub_stock",
     false,
     "unsub_stock  item",
     "unsub_stock -Exception ",
     "反註冊發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kUnstockRow},
    {&kShape,
     "sub_otc",
     true,
     "sub_otc item",
     "sub_otc -Exception ",
     "註冊發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kOtcRow},
    {&kShape,
     "unsub_otc",
     false,
     "unsub_otc  item",
     "unsub_otc -Exception ",
     "反註冊發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kUnotcRow},
    {&kShape,
     "sub_index",
     true,
     "subscribe item",
     "subscribe -Exception ",
     "註冊商品發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kIndexRow},
    {&kShape,
     "unsub_index",
     false,
     "unsub_index item",
     "unsub_index -Exception ",
     "反註冊指數發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kUnindexRow},
    {&kShape,
     "sub_otc_index",
     true,
     "subscribe item",
     "subscribe -Exception ",
     "註冊商品發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kOtcIndexRow},
    {&kShape,
     "unsub_otc_index",
     false,
     "unsub_otc_index item",
     "unsub_otc_index -Exception ",
     "反註冊櫃買發生失敗 ",
     {"subscribes"},
     nullptr,
     kCodes,
     &kUnotcIndexRow},
};

// ------------------------------------------------------------------ queries

// The request: the kind's code (a `TaveloSpec.TransCode` member) and the
// item.
nb::object request(const kv::quotekit::Query &q, nb::handle, nb::handle settings, kv::Args a) {
    // Looked up on each call instead of being kept, so the request uses whatever TaveloSpec the
    // global holds at that moment.
    kv::Owned spec = global("TaveloSpec");
    // Same argument order as the subscription frames: user, head, code, item. `q.kind` must
    // already be resolved, as it is dereferenced without a check.
    return kv::call_method(spec, "data",
                           {kv::get(settings, "userid"), kv::get(spec, "HEAD_QUERY"),
                            kv::get(kv::get(spec, "TransCode"), q.kind->format), a[1]});
}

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
    .doc_params = "| item | str | 股票代碼 |\n",
    .doc_answer_head = "| 參數 | 型別 | 說明 |\n|---|---|---|\n",
    .doc_service = "tavelo",
    .doc_example = "\"2330\"",
};
// Copies kStockShape during initialization, which works because that object is defined earlier in
// this same file; keep this order. Later changes to kStockShape do not reach the copy.
kv::quotekit::QueryShape kIndexShape = [] {
    kv::quotekit::QueryShape s = kStockShape;
    s.names = {{"index_code", 1}};
    s.doc_example = "\"IX0001\"";
    return s;
}();

// Each row asks for one side of a kind (tavelo.cpp's rows: 0 basic data,
// 2 quotes, 3 opening and closing prices, 4 indices).  The OTC index query
// logs and reports under the listed one's label.
using kv::quotekit::Asking;
// The kind is a position computed from the row order of kKinds: kind_at(2, kOtc) is 2 * 2 + 1 = 5,
// and kind_at(4, kOtc) is 9, the last of ten. Inserting or moving a kKinds row means renumbering
// here.
const Asking kQueries[] = {
    {&kStockShape, "query_base_data", kind_at(0, kListed), "query_base_data", "  response", "查詢普通個股基本資料",
     "基本資料物件"},
    {&kStockShape, "query_tick_data", kind_at(2, kListed), "query_tick_data", "  response",
     "查詢最後普通股競價交易即時行情資訊", "即時行情資訊"},
    {&kStockShape, "query_tick_open_close", kind_at(3, kListed), "query_tick_open_close", "  response",
     "查詢最後普通股競價交易開(收)盤價資料資訊", "開(收)盤價資料資訊"},
    {&kStockShape, "query_otc_base_data", kind_at(0, kOtc), "query_otc_base_data", "  response",
     "查詢otc普通個股基本資料", "otc普通個股基本資料"},
    {&kStockShape, "query_otc_tick_data", kind_at(2, kOtc), "query_otc_tick_data", "  response",
     "查詢otc最後普通股競價交易即時行情資訊", "即時行情資訊"},
    {&kStockShape, "query_otc_tick_open_close", kind_at(3, kOtc), "query_otc_tick_open_close", "  response",
     "查詢otc最後普通股競價交易開(收)盤價資料資訊", "開(收)盤價資料資訊"},
    {&kIndexShape, "query_index_data", kind_at(4, kListed), "query_index_data", "  response", "查詢最後指數資料資訊",
     "最後指數資料資訊"},
    {&kIndexShape, "query_otc_index_data", kind_at(4, kOtc), "query_index_data", "  response",
     "查詢最後櫃買指數資料資訊", "最後指數資料資訊"},
};

}  // namespace

// Needs g_module set and its streams filled in beforehand, since both are read here without a
// check.
void define_operations(nb::module_ m, nb::dict cls) {
    kShape.globals = &g_module->globals;
    kv::quotekit::define_subscriptions(m, cls, kSubscriptions);
    // Both shapes are visited because the index shape is a separate copy, made before these
    // pointers were known.
    for (kv::quotekit::QueryShape *sh : {&kStockShape, &kIndexShape}) {
        sh->globals = &g_module->globals;
        sh->queues = kv::quotekit::queues_of(g_module->streams);
    }
    kv::quotekit::define_queries(m, cls, kv::quotekit::queries_of(g_module->streams, kQueries));
}

}  // namespace kv::tavelo
