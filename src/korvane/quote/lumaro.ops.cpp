// The domestic quote service's operations: subscriptions, the queries that
// wait for replies, and bar history.
#include "lumaro.hpp"

#include "service/service.hpp"
#include "support/args.hpp"
#include "quotekit/bars.hpp"
#include "quotekit/queries.hpp"
#include "quotekit/subscriptions.hpp"
#include "support/outcome.hpp"

namespace kv::lumaro {
namespace {

// ------------------------------------------------------------------ subscriptions

using kv::quotekit::Holds;
using kv::quotekit::Subscription;

// The request codes of a subscription: its kind's code, and the X code an X
// product is registered with (null: the kind sends nothing for one).
struct Frame {
    const char *code;
    const char *xcode;
};

// A row's codes and its help text.
struct Registers {
    // Sent in this order, one frame per entry; an X product may skip some of them.
    std::vector<Frame> frames;
    // When false, the plain code goes out for X products too and a null xcode is never looked at.
    // When true, a null xcode means that an X product gets no frame for that entry.
    bool x_test;          // the operation tells X products apart
    const char *doc;
};

const char *const kParams =
    "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n| productid | str | 商品代碼 |\n"
    "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";
const char *const kIndexParams =
    "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n| index | str | 商品代碼 |\n"
    "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";

// The entry: the product, the last argument.
nb::object entry(const Subscription &s, kv::Args a) { return nb::borrow(a[s.shape->params.size()]); }

// The frames: the product's kind (an index's is the argument), then each
// code's frame, the X code's for an X product.
void frames(const Subscription &s, nb::handle spec, nb::handle head, nb::handle userid, kv::Args a, nb::handle id,
            nb::object &held, std::vector<nb::object> &out) {
    // `own` is untyped, so every row of kSubscriptions has to point it at a Registers; the cast
    // cannot notice another type.
    const Registers &r = *static_cast<const Registers *>(s.own);
    // Holds::kind also decides the argument layout: the row then takes (self, kind, index), so
    // a[1] is the kind and the entry is a[2]. Otherwise a[1] is the product itself.
    const bool index = s.holds == Holds::kind;
    // An index's kind is whatever the caller passed. For a product it is asked of Common, which is
    // looked up on each call, so a rebinding of that name in the module takes effect.
    nb::object kind = index ? nb::borrow(a[1]) : call_method(g_module->globals.get("Common"), "get_productkind", {id});
    // Hands the kind back to the caller of this function, since register_frames needs it to repeat
    // the index's frame later. For products `held` stays as it came in.
    if (index) held = kind;
    // The product is tested only when the row tells X products apart.
    const bool x = r.x_test && is_x_product(id);
    for (const Frame &f : r.frames) {
        // With kTradeFrames an X product gets two frames, X020 and X080, as the entries for 22 and
        // 82 have no X code; another product gets all four, in the order 20, 80, 22, 82.
        if (x && !f.xcode) continue;
        out.push_back(x ? call_method(spec, "xdata", {userid, head, nb::str(f.xcode), kind, id})
                        : call_method(spec, "data", {userid, head, nb::str(f.code), kind, id}));
    }
}

// Chooses the parameter table by the same Holds::kind test as frames(), so the help text and the
// argument layout change together.
std::string subscription_doc(const Subscription &s) {
    const Registers &r = *static_cast<const Registers *>(s.own);
    return std::string(r.doc) + (s.holds == Holds::kind ? kIndexParams : kParams);
}

// Not const, because define_operations fills in `globals` once the module state exists. The
// numbers in `pieces` are argument positions, with 0 being self.
kv::quotekit::SubscriptionShape kProductShape = {
    .owner = "Lumaro",
    .params = {"productid"},
    .pieces = {{"", 1}},
    .begin_word = " begin",
    .finish_word = " finished",
    .spec = "QuoteSpec",
    .heads = {"REG_ITEM", "UNREG_ITEM"},
    .entry = entry,
    .frames = frames,
    .doc = subscription_doc,
};
// Copies kProductShape while statics are initialised, so it must stay below it in this file. The
// two-element `params` is what makes entry() return a[2], the index, instead of a[1].
kv::quotekit::SubscriptionShape kIndexShape = [] {
    kv::quotekit::SubscriptionShape sh = kProductShape;
    sh.params = {"kind", "index"};
    sh.pieces = {{"", 1}, {" index", 2}};
    sh.finish_word = " fineshed";
    return sh;
}();

// A null X code here has to agree with x_sends_none on the same stream of the profile; otherwise a
// reconnection would register other frames than the subscription did.
const std::vector<Frame> kTradeFrames = {{"20", "X020"}, {"80", "X080"}, {"22", nullptr}, {"82", nullptr}};
// One list for each code of kTradeFrames, in the same order: 20, 80, 22, 82.
const std::vector<const char *> kTradeLists = {"i020_subscribes", "i080_subscribes", "i022_subscribes",
                                               "i082_subscribes"};

// Both directions send the same codes and differ in help text alone; the head passed to frames()
// tells registering from unregistering. The frames are copied from kTradeFrames, which must
// therefore be defined first.
const Registers kTrade{kTradeFrames, true, "註冊成交.賣賣價量"}, kUntrade{kTradeFrames, true, "反註冊成交.賣賣價量"};
const Registers kHighLow{{{"21", "X021"}}, true, "註冊最高最低價"},
    kUnhighLow{{{"21", "X021"}}, true, "反註冊最高最低價"};
// No X test: an X product is registered with plain 23, as register_frames does for a stream that
// has neither an X code nor x_sends_none.
const Registers kOpen{{{"23", nullptr}}, false, "註冊開盤價"}, kUnopen{{{"23", nullptr}}, false, "反註冊開盤價"};
// The X test is applied to the index argument, not to its kind.
const Registers kIndex{{{"60", "X060"}}, true, "註冊現貨價"}, kUnindex{{{"60", "X060"}}, true, "反註冊現貨價"};
const Registers kSettle{{{"72", nullptr}}, false, "註冊收盤行情資料訊息含結算價及未平倉合約數"},
    kUnsettle{{{"72", nullptr}}, false, "反註收盤行情資料訊息含結算價及未平倉合約數"};

// Holds::kind belongs with kIndexShape and Holds::nothing with kProductShape: frames() reads the
// arguments by the former and entry() by the latter, so a mixed row would take the wrong argument.
const Subscription kSubscriptions[] = {
    {&kProductShape, "subscribe_trade_bid_offer", true, "subscribe_tradebidoffer productid",
     "subscribe_tradebidoffer -Exception ", "註冊發生失敗 ", kTradeLists, "i020_subscribes", Holds::nothing, &kTrade},
    {&kProductShape, "unsubscribe_trade_bid_offer", false, "unsubscribe_tradebidoffer productid",
     "unsubscribe_tradebidoffer -Exception ", "反註冊發生錯誤 ", kTradeLists, nullptr, Holds::nothing, &kUntrade},
    {&kProductShape,
     "subscribe_high_low",
     true,
     "subscribe_highlow productid",
     "subscribe_highlow -Exception ",
     "註冊發生失敗 ",
     {"i021_subscribes"},
     "i021_subscribes",
     Holds::nothing,
     &kHighLow},
    {&kProductShape,
     "unsubscribe_high_low",
     false,
     "unsubscribe_highlow productid",
     "unsubscribe_highlow -Exception ",
     "反註冊發生失敗 ",
     {"i021_subscribes"},
     nullptr,
     Holds::nothing,
     &kUnhighLow},
    {&kProductShape,
     "subscribe_open",
     true,
     "subscribe_open productid",
     "subscribe_open -Exception ",
     "註冊發生失敗 ",
     {"i023_subscribes"},
     "i023_subscribes",
     Holds::nothing,
     &kOpen},
    {&kProductShape,
     "unsubscribe_open",
     false,
     "unsubscribe_open productid",
     "unsubscribe_open -Exception ",
     "反註冊發生失敗 ",
     {"i023_subscribes"},
     nullptr,
     Holds::nothing,
     &kUnopen},
    {&kIndexShape,
     "subscribe_index_data",
     true,
     "subscribe_indexdata kind",
     "subscribe_indexdata -Exception ",
     "註冊發生失敗 ",
     {"i060_subscribes"},
     "i060_subscribes",
     Holds::kind,
     &kIndex},
    {&kIndexShape,
     "unsubscribe_index_data",
     false,
     "unsubscribe_indexdata kind",
     "unsubscribe__indexdata -Exception ",
     "反註冊發生失敗 ",
     {"i060_subscribes"},
     nullptr,
     Holds::kind,
     &kUnindex},
    {&kProductShape,
     "subscribe_settle",
     true,
     "subscribe_settle productid",
     "subscribe_settle -Exception ",
     "註冊發生失敗 ",
     {"i072_subscribes"},
     "i072_subscribes",
     Holds::nothing,
     &kSettle},
    {&kProductShape,
     "unsubscribe_settle",
     false,
     "unsubscribe_settle productid",
     "unsubscribe_settle -Exception ",
     "反註冊發生失敗 ",
     {"i072_subscribes"},
     nullptr,
     Holds::nothing,
     &kUnsettle},
};

// ------------------------------------------------------------------ queries

// The request of a domestic query: its kind's code, or the X code for an X
// product where the kind has one.
nb::object request(const kv::quotekit::Query &q, nb::handle, nb::handle settings, kv::Args a) {
    const kv::quotekit::Stream &k = *q.kind;
    nb::handle productid = a[1];
    kv::Owned kind_code = call_method(g_module->globals.get("Common"), "get_productkind", {productid});
    nb::object spec = g_module->globals.get("QuoteSpec");
    // Unlike a subscription, a query does not look at x_sends_none. For an X product, kind 22 has
    // no X code, so the query still goes out with plain 22, while the trade subscription sends
    // nothing for it.
    const bool x = k.xcode && is_x_product(productid);
    return call_method(
        spec, x ? "xdata" : "data",
        {get(settings, "userid"), get(spec, "HEAD_QUERY"), nb::str(x ? k.xcode : k.code), kind_code, productid});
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
    .queues = kKinds,
    .doc_params = "| productid | str | 商品代碼 |\n",
    .doc_service = "lumaro",
    .doc_example = "\"TXFG5\"",
};

// Each row asks for its kind (the profile's kinds, in order).
const kv::quotekit::Asking kQueries[] = {
    {&kShape, "query_tick_data_trade", 0, "query_tickdatatrade", " end response", "查詢最後成交價量", "最後成交價量"},
    {&kShape, "query_tick_data_high_low", 1, "query_tickdatahighlow", " response", "查詢最高最低價", "最高最低價"},
    {&kShape, "query_tick_data_before_trade", 2, "query_tickdatabeforetrade", " response", "查詢最後盤前成交價量",
     "最後盤前成交價量"},
    {&kShape, "query_tick_data_open", 3, "query_tickdataopen", " response", "查詢開盤價", "開盤價"},
    {&kShape, "query_index_data", 4, "query_indexdata", " response", "查詢現貨成交價", "現貨成交價"},
    {&kShape, "query_tick_data_bid_offer", 5, "query_tickdatabidoffer", " response", "查詢最後五檔", "最後五檔"},
    {&kShape, "query_tick_data_before_bid_offer", 6, "query_tickdatabeforebidoffer", " response", "查詢最後盤前五檔",
     "最後盤前五檔"},
    {&kShape, "query_tick_data_settle", 7, "query_tick_data_settle", " response",
     "查詢收盤行情資料訊息含結算價及未平倉合約數", "收盤行情資料訊息含結算價及未平倉合約數"},
};

// ------------------------------------------------------------------ bar history

nb::object productid_of(kv::Args a) { return nb::borrow(a[5]); }

// The bar-history request: the product is the one argument.
kv::quotekit::BarRequest kBars = {
    .owner = "Lumaro",
    .product = {"productid"},
    .product_doc = "| productid | str | 商品代碼 |\n",
    .begin = {{"get_history_bardata -begin interval:", 1},
              {", startdate:", 2},
              {", enddate:", 3},
              {", productkind:", 4},
              {", productid:", 5},
              {", count:", 6}},
    .interval = 1,
    .start = 2,
    .end = 3,
    .kind = 4,
    .count = 6,
    .productid = productid_of,
};

}  // namespace

// An X product got the X code where the kind has one and no frame where it
// sends none; an index the kind it was subscribed with.
void register_frames(const kv::quotekit::Again &g, nb::handle spec, nb::handle head, nb::handle userid, nb::handle id,
                     nb::handle held, std::vector<nb::object> &out) {
    // `own` is the stream that the module's load code stored with this list, a pointer into
    // kQuote.streams, so that vector must not be resized afterwards.
    const kv::quotekit::Stream &k = *static_cast<const kv::quotekit::Stream *>(g.own);
    // True only if the stream treats X products specially. For 23 and 72 it stays false and the
    // plain code is used.
    const bool x = (k.xcode || k.x_sends_none) && is_x_product(id);
    // Past this return, a true `x` implies a non-null xcode, which the frame below relies on.
    if (x && k.x_sends_none) return;
    // Only the index stream keeps a kind. A null `held` falls back to asking Common, as for a
    // product.
    nb::object kind = k.kind_kept && held.ptr() ? nb::borrow(held)
                                                : call_method(g_module->globals.get("Common"), "get_productkind", {id});
    // Adds at most one frame, since each list stands for one stream. An X product in all four
    // trade lists thus gets X020 and X080 again over four calls.
    out.push_back(x ? call_method(spec, "xdata", {userid, head, nb::str(k.xcode), kind, id})
                    : call_method(spec, "data", {userid, head, nb::str(k.code), kind, id}));
}

// Needs g_module to be set already, which the module's load code does before it calls
// define_module.
void define_operations(nb::module_ m, nb::dict cls) {
    kProductShape.globals = &g_module->globals;
    // Needs its own assignment: the shape was copied from kProductShape before any globals were
    // set.
    kIndexShape.globals = &g_module->globals;
    kv::quotekit::define_subscriptions(m, cls, kSubscriptions);
    kShape.globals = &g_module->globals;
    kBars.globals = &g_module->globals;
    // Pairs each row of kQueries with a stream by position: row number 4 is the fifth stream,
    // I060, and so asks with code 60 or X060. Inserting or moving a stream in the profile means
    // renumbering these rows.
    kv::quotekit::define_queries(m, cls, kv::quotekit::queries_of(g_module->streams, kQueries));
    kv::quotekit::define_bars(m, cls, kBars);
}

}  // namespace kv::lumaro
