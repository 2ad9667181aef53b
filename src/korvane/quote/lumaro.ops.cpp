// The domestic quote service's operations: subscriptions, the queries that
// wait for replies, and bar history.
#include "lumaro.hpp"

#include "service/service.hpp"
#include "support/args.hpp"
#include "quotekit/bars.hpp"
#include "quotekit/queries.hpp"
#include "support/outcome.hpp"

namespace kv::lumaro {
namespace {

using kv::failure;
constexpr auto pair = kv::result;

// ------------------------------------------------------------------ subscriptions

struct Frame {
    const char *code;     // plain request code
    const char *xcode;    // used for an X product; null: the kind sends nothing for it
    bool x_test;          // the operation tells X products apart
};

struct Subscription {
    const char *method;
    bool subscribe;
    bool index;                    // (kind, index) instead of (productid)
    const char *limit_list;        // null for an unsubscribe
    std::vector<Frame> frames;
    std::vector<const char *> lists;
    const char *label, *fail_label, *fail_text, *doc;
};

const char *const kParams =
    "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n| productid | str | 商品代碼 |\n"
    "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";
const char *const kIndexParams =
    "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n| index | str | 商品代碼 |\n"
    "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";

const std::vector<const char *> kTradeLists = {"i020_subscribes", "i080_subscribes", "i022_subscribes",
                                               "i082_subscribes"};
const std::vector<Frame> kTradeFrames = {
    {"20", "X020", true}, {"80", "X080", true}, {"22", nullptr, true}, {"82", nullptr, true}};

const Subscription kSubscriptions[] = {
    {.method = "subscribe_trade_bid_offer",
     .subscribe = true,
     .index = false,
     .limit_list = "i020_subscribes",
     .frames = kTradeFrames,
     .lists = kTradeLists,
     .label = "subscribe_tradebidoffer productid",
     .fail_label = "subscribe_tradebidoffer -Exception ",
     .fail_text = "註冊發生失敗 ",
     .doc = "註冊成交.賣賣價量"},
    {.method = "unsubscribe_trade_bid_offer",
     .subscribe = false,
     .index = false,
     .limit_list = nullptr,
     .frames = kTradeFrames,
     .lists = kTradeLists,
     .label = "unsubscribe_tradebidoffer productid",
     .fail_label = "unsubscribe_tradebidoffer -Exception ",
     .fail_text = "反註冊發生錯誤 ",
     .doc = "反註冊成交.賣賣價量"},
    {.method = "subscribe_high_low",
     .subscribe = true,
     .index = false,
     .limit_list = "i021_subscribes",
     .frames = {{"21", "X021", true}},
     .lists = {"i021_subscribes"},
     .label = "subscribe_highlow productid",
     .fail_label = "subscribe_highlow -Exception ",
     .fail_text = "註冊發生失敗 ",
     .doc = "註冊最高最低價"},
    {.method = "unsubscribe_high_low",
     .subscribe = false,
     .index = false,
     .limit_list = nullptr,
     .frames = {{"21", "X021", true}},
     .lists = {"i021_subscribes"},
     .label = "unsubscribe_highlow productid",
     .fail_label = "unsubscribe_highlow -Exception ",
     .fail_text = "反註冊發生失敗 ",
     .doc = "反註冊最高最低價"},
    {.method = "subscribe_open",
     .subscribe = true,
     .index = false,
     .limit_list = "i023_subscribes",
     .frames = {{"23", nullptr, false}},
     .lists = {"i023_subscribes"},
     .label = "subscribe_open productid",
     .fail_label = "subscribe_open -Exception ",
     .fail_text = "註冊發生失敗 ",
     .doc = "註冊開盤價"},
    {.method = "unsubscribe_open",
     .subscribe = false,
     .index = false,
     .limit_list = nullptr,
     .frames = {{"23", nullptr, false}},
     .lists = {"i023_subscribes"},
     .label = "unsubscribe_open productid",
     .fail_label = "unsubscribe_open -Exception ",
     .fail_text = "反註冊發生失敗 ",
     .doc = "反註冊開盤價"},
    {.method = "subscribe_index_data",
     .subscribe = true,
     .index = true,
     .limit_list = "i060_subscribes",
     .frames = {{"60", "X060", true}},
     .lists = {"i060_subscribes"},
     .label = "subscribe_indexdata kind",
     .fail_label = "subscribe_indexdata -Exception ",
     .fail_text = "註冊發生失敗 ",
     .doc = "註冊現貨價"},
    {.method = "unsubscribe_index_data",
     .subscribe = false,
     .index = true,
     .limit_list = nullptr,
     .frames = {{"60", "X060", true}},
     .lists = {"i060_subscribes"},
     .label = "unsubscribe_indexdata kind",
     .fail_label = "unsubscribe__indexdata -Exception ",
     .fail_text = "反註冊發生失敗 ",
     .doc = "反註冊現貨價"},
    {.method = "subscribe_settle",
     .subscribe = true,
     .index = false,
     .limit_list = "i072_subscribes",
     .frames = {{"72", nullptr, false}},
     .lists = {"i072_subscribes"},
     .label = "subscribe_settle productid",
     .fail_label = "subscribe_settle -Exception ",
     .fail_text = "註冊發生失敗 ",
     .doc = "註冊收盤行情資料訊息含結算價及未平倉合約數"},
    {.method = "unsubscribe_settle",
     .subscribe = false,
     .index = false,
     .limit_list = nullptr,
     .frames = {{"72", nullptr, false}},
     .lists = {"i072_subscribes"},
     .label = "unsubscribe_settle productid",
     .fail_label = "unsubscribe_settle -Exception ",
     .fail_text = "反註冊發生失敗 ",
     .doc = "反註收盤行情資料訊息含結算價及未平倉合約數"},
};
nb::object subscription(const Subscription &s, kv::Args a) {
    nb::handle self = a[0];
    nb::handle id = s.index ? a[2] : a[1];
    try {
        if (equals_false(get(self, "_enabled"))) {
            nb::object refusal = g_globals->error_text("MSG011");
            report(self, refusal);
            return pair(false, refusal);
        }
        auto line = [&](const char *tail) {
            return s.index ? concat({nb::str(s.label), text(a[1]), nb::str(" index"), text(id), nb::str(tail)})
                           : concat({nb::str(s.label), text(id), nb::str(tail)});
        };
        log(self, line(" begin"));
        nb::object settings = get(self, "_usersettings");
        if (s.subscribe) {
            // A product already listed is never refused by the limit.
            nb::object limited = get(self, s.limit_list);
            Py_ssize_t n = PyObject_Length(limited.ptr());
            if (n < 0) kv::throw_python();
            PyObject *r = PyObject_RichCompare(nb::int_(n).ptr(), get(settings, "lumrao_max_reg_counts").ptr(), Py_GE);
            if (!r) kv::throw_python();
            auto listed = [&] {
                const int has = PySequence_Contains(limited.ptr(), id.ptr());
                if (has < 0) kv::throw_python();
                return has != 0;
            };
            if (truth(nb::steal(r)) && !listed()) {
                nb::object refusal = g_globals->error_text("MSG013");
                report(self, refusal);
                return pair(false, refusal);
            }
        }
        nb::object kind = s.index ? nb::borrow(a[1]) : call_method(g_globals->get("Common"), "get_productkind", {id});
        const bool x = s.frames[0].x_test && is_x_product(id);
        nb::object spec = g_globals->get("QuoteSpec");
        nb::object head = get(spec, s.subscribe ? "REG_ITEM" : "UNREG_ITEM");
        nb::object userid = get(settings, "userid");
        // Frames and lists change together, by the service's one rule for
        // subscriptions: while the connection is down the change is listed
        // and the next connection registers it.
        kv::service::change_subscription(
            self,
            [&](nb::handle sock) {
                for (const Frame &f : s.frames) {
                    if (x && !f.xcode) continue;
                    nb::object frame = x ? call_method(spec, "xdata", {userid, head, nb::str(f.xcode), kind, id})
                                         : call_method(spec, "data", {userid, head, nb::str(f.code), kind, id});
                    call_method(sock, "sendall", {frame});
                }
            },
            [&] {
                for (const char *name : s.lists) {
                    nb::object list = get(self, name);
                    int has = PySequence_Contains(list.ptr(), id.ptr());
                    if (has < 0) kv::throw_python();
                    if (s.subscribe && !has) call_method(list, "append", {id});
                    if (!s.subscribe && has) call_method(list, "remove", {id});
                }
                if (s.index) kv::service::remember_kind(self, id, s.subscribe ? kind : nb::handle());
            });
        log(self, line(s.index ? " fineshed" : " finished"));
        return pair(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::str message = text(err);
        kv::report_line(self, concat({nb::str(s.fail_label), message}));
        return pair(false, concat({nb::str(s.fail_text), message}));
    }
}

// ------------------------------------------------------------------ queries

// The request of a domestic query: its kind code, or the X code for an X
// product where the kind has one.
struct Codes {
    const char *code, *xcode;
    const char *summary, *data_doc, *data_type;
};

nb::object request(const kv::quotekit::Query &q, nb::handle, nb::handle settings, kv::Args a) {
    const Codes &c = *static_cast<const Codes *>(q.own);
    nb::handle productid = a[1];
    nb::object kind_code = call_method(g_globals->get("Common"), "get_productkind", {productid});
    nb::object spec = g_globals->get("QuoteSpec");
    const bool x = c.xcode && is_x_product(productid);
    return call_method(spec, x ? "xdata" : "data",
                       {get(settings, "userid"), get(spec, "HEAD_QUERY"), nb::str(x ? c.xcode : c.code), kind_code,
                        productid});
}

std::string query_doc(const kv::quotekit::Query &q) {
    const Codes &c = *static_cast<const Codes *>(q.own);
    std::string r = q.response;
    return std::string(c.summary) +
           "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| productid | str | 商品代碼 |\n"
           "\n##### 回傳值 " + r + "\n| 型別 | 說明 |\n|---|---|\n| ok | bool | 是否成功 |\n"
           "| error | str | 錯誤訊息 |\n| data | " + c.data_type + " | " + c.data_doc + " |\n"
           "\n##### 範例\n```python\nreply = api.lumaro." + q.method + "(\"TXFG5\")\nprint(reply)\n# " + r +
           "(ok=True, error='', data=" + c.data_type + "(...))\n```";
}

// A reply names its product in `commodityid`, compared after trimming.
kv::quotekit::QueryShape kShape = {
    .owner = "Lumaro",
    .params = {"productid"},
    .pieces = {{" productid", 1}},
    .begin_word = " begin",
    .names = {{"commodityid", 1}},
    .match = kv::quotekit::Match::trimmed,
    .request = request,
    .doc = query_doc,
    .queues = kKinds,
};

const Codes kTradeCodes{"20", "X020", "查詢最後成交價量", "最後成交價量", "DTickDataTrade"};
const Codes kHighLowCodes{"21", "X021", "查詢最高最低價", "最高最低價", "DTickDataHighLow"};
const Codes kBeforeTradeCodes{"22", nullptr, "查詢最後盤前成交價量", "最後盤前成交價量", "DTickDataBeforeTrade"};
const Codes kOpenCodes{"23", nullptr, "查詢開盤價", "開盤價", "DTickDataOpen"};
const Codes kIndexCodes{"60", "X060", "查詢現貨成交價", "現貨成交價", "DIndexData"};
const Codes kBookCodes{"80", "X080", "查詢最後五檔", "最後五檔", "DTickDataBidOffer"};
const Codes kBeforeBookCodes{"82", nullptr, "查詢最後盤前五檔", "最後盤前五檔", "DTickDataBeforeBidOffer"};
const Codes kSettleCodes{"72", nullptr, "查詢收盤行情資料訊息含結算價及未平倉合約數",
                         "收盤行情資料訊息含結算價及未平倉合約數", "DTickDataSettle"};

// The queue of each row is its kind's (the profile's streams, in order).
const kv::quotekit::Query kQueries[] = {
    {&kShape, "query_tick_data_trade", 0, "i020_queue", "DTickDataTradeResponse", "query_tickdatatrade",
     " end response", &kTradeCodes},
    {&kShape, "query_tick_data_high_low", 1, "i021_queue", "DTickDataHighLowResponse", "query_tickdatahighlow",
     " response", &kHighLowCodes},
    {&kShape, "query_tick_data_before_trade", 2, "i022_queue", "DTickDataBeforeTradeResponse",
     "query_tickdatabeforetrade", " response", &kBeforeTradeCodes},
    {&kShape, "query_tick_data_open", 3, "i023_queue", "DTickDataOpenResponse", "query_tickdataopen", " response",
     &kOpenCodes},
    {&kShape, "query_index_data", 4, "i060_queue", "DIndexDataResponse", "query_indexdata", " response",
     &kIndexCodes},
    {&kShape, "query_tick_data_bid_offer", 5, "i080_queue", "DTickDataBidOfferResponse", "query_tickdatabidoffer",
     " response", &kBookCodes},
    {&kShape, "query_tick_data_before_bid_offer", 6, "i082_queue", "DTickDataBeforeBidOfferResponse",
     "query_tickdatabeforebidoffer", " response", &kBeforeBookCodes},
    {&kShape, "query_tick_data_settle", 7, "i072_queue", "DTickDataSettleResponse", "query_tick_data_settle",
     " response", &kSettleCodes},
};

// ------------------------------------------------------------------ bar history

nb::object productid_of(kv::Args a) { return nb::borrow(a[5]); }

// The bar-history request: the product is the one argument.
kv::quotekit::BarRequest kBars = {
    .begin = {{"get_history_bardata -begin interval:", 1}, {", startdate:", 2}, {", enddate:", 3},
              {", productkind:", 4}, {", productid:", 5}, {", count:", 6}},
    .interval = 1, .start = 2, .end = 3, .kind = 4, .count = 6,
    .productid = productid_of,
};

nb::object bardata(kv::Args a) { return kv::quotekit::history_bars(kBars, a); }

const char *const kBarDoc =
    "查詢歷史K線資料\n\n"
    "Parameters\n----------\n| Name | Type | Description |\n|---|---|---|\n"
    "| interval | str | D:日K、1K:分K |\n| startdate | datetime | 開始時間 |\n| enddate | datetime | 結束時間 |\n"
    "| productkind | str | 商品種類 1:期貨 2:選擇權 4:期貨價差 |\n| productid | str | 商品代碼 |\n"
    "| count | str | 筆數 |\n\nReturns\n-------\nBarDataResponse";

// ------------------------------------------------------------------ connection and close

void put(nb::handle body, const char *name, nb::handle fn) {
    if (PyObject_SetItem(body.ptr(), nb::str(name).ptr(), fn.ptr()) < 0) kv::throw_python();
}

void define_subscriptions(nb::module_ m, nb::handle cls) {
    for (const Subscription &s : kSubscriptions) {
        const std::string doc = std::string(s.doc) + (s.index ? kIndexParams : kParams);
        kv::Decl d{s.method, {"self", "productid"}, 2, kv::Wording::Python, kv::Kind::Method, doc.c_str()};
        if (s.index) d = {s.method, {"self", "kind", "index"}, 3, kv::Wording::Python, kv::Kind::Method, doc.c_str()};
        put(cls, s.method, kv::define(m, "Lumaro", d, {s, subscription}));
    }
}

}  // namespace

void define_operations(nb::module_ m, nb::dict cls) {

    define_subscriptions(m, cls);
    kShape.globals = g_globals;
    kBars.globals = g_globals;
    kv::quotekit::define_queries(m, cls, kQueries);
    using kv::Wording;
    kv::define_all(m, "Lumaro", cls,
                   {
                       {{"get_history_bardata",
                         {"self", "interval", "startdate", "enddate", "productkind", "productid", "count"},
                         7,
                         Wording::Python,
                         kv::Kind::Method,
                         kBarDoc},
                        bardata},
                       {{"_gavrel_on_message", {"self", "message"}, 2, Wording::Python}, on_message},
                   });
}

}  // namespace kv::lumaro
