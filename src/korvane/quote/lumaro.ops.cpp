// The domestic quote service's operations: subscriptions, the queries that
// wait for replies, and bar history.
#include "lumaro.hpp"

#include "service/service.hpp"
#include "support/args.hpp"
#include "support/wait.hpp"
#include "support/untrusted.hpp"

#include <cmath>

namespace kv::lumaro {
namespace {

nb::object msg(const char *name) { return get(g_globals->get("Error"), name); }

nb::object pair(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

// The failure being handled, for a failure path: an ordinary exception, or
// anything else passed on.
nb::object failure(nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::borrow(e.value());
}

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
            nb::object refusal = msg("MSG011");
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
            Py_ssize_t n = PyObject_Length(get(self, s.limit_list).ptr());
            if (n < 0) kv::throw_python();
            PyObject *r = PyObject_RichCompare(nb::int_(n).ptr(), get(settings, "lumrao_max_reg_counts").ptr(), Py_GE);
            if (!r) kv::throw_python();
            if (truth(nb::steal(r))) {
                nb::object refusal = msg("MSG013");
                report(self, refusal);
                return pair(false, refusal);
            }
        }
        nb::object kind = s.index ? nb::borrow(a[1]) : call_method(g_globals->get("Common"), "get_productkind", {id});
        const bool x = s.frames[0].x_test && is_x_product(id);
        nb::object spec = g_globals->get("QuoteSpec");
        nb::object head = get(spec, s.subscribe ? "REG_ITEM" : "UNREG_ITEM");
        nb::object userid = get(settings, "userid");
        {
            // Frames and lists change together under the service lock, so a
            // re-registration walk sees a subscription whole or not at all.
            // On a connection whose walk has not run yet (its gate is still
            // shut) the change is only listed: the walk writes what the
            // lists hold once the connecting frame is out.
            Held held(kv::service::lock_of(self));
            nb::object sock = get(get(self, "_gavrel"), "socket");
            const bool listed_only = truth(get_or_none(sock, "_gated"));
            for (const Frame &f : s.frames) {
                if (listed_only) break;
                if (x && !f.xcode) continue;
                nb::object frame = x ? call_method(spec, "xdata", {userid, head, nb::str(f.xcode), kind, id})
                                     : call_method(spec, "data", {userid, head, nb::str(f.code), kind, id});
                call_method(sock, "sendall", {frame});
            }
            for (const char *name : s.lists) {
                nb::object list = get(self, name);
                int has = PySequence_Contains(list.ptr(), id.ptr());
                if (has < 0) kv::throw_python();
                if (s.subscribe && !has) call_method(list, "append", {id});
                if (!s.subscribe && has) call_method(list, "remove", {id});
            }
            if (s.index) kv::service::remember_kind(self, id, s.subscribe ? kind : nb::handle());
        }
        log(self, line(s.index ? " fineshed" : " finished"));
        return pair(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::str message = text(err);
        nb::object line = concat({nb::str(s.fail_label), message});
        report(self, line);
        log(self, line);
        return pair(false, concat({nb::str(s.fail_text), message}));
    }
}

// ------------------------------------------------------------------ queries

struct Query {
    const char *method;
    int kind;               // index into kKindTable
    const char *code, *xcode;
    const char *response;   // reply record class
    const char *prefix, *end_word, *timeout_text, *fail_prefix;
    const char *summary, *data_doc, *data_type;
};

const Query kQueries[] = {
    {.method = "query_tick_data_trade",
     .kind = 0,
     .code = "20",
     .xcode = "X020",
     .response = "DTickDataTradeResponse",
     .prefix = "query_tickdatatrade productid",
     .end_word = " end response",
     .timeout_text = "query_tickdatatrade -timeout",
     .fail_prefix = "query_tickdatatrade -Exception ",
     .summary = "查詢最後成交價量",
     .data_doc = "最後成交價量",
     .data_type = "DTickDataTrade"},
    {.method = "query_tick_data_high_low",
     .kind = 1,
     .code = "21",
     .xcode = "X021",
     .response = "DTickDataHighLowResponse",
     .prefix = "query_tickdatahighlow productid",
     .end_word = " response",
     .timeout_text = "query_tickdatahighlow -timeout",
     .fail_prefix = "query_tickdatahighlow -Exception ",
     .summary = "查詢最高最低價",
     .data_doc = "最高最低價",
     .data_type = "DTickDataHighLow"},
    {.method = "query_tick_data_before_trade",
     .kind = 2,
     .code = "22",
     .xcode = nullptr,
     .response = "DTickDataBeforeTradeResponse",
     .prefix = "query_tickdatabeforetrade productid",
     .end_word = " response",
     .timeout_text = "query_tickdatabeforetrade -timeout",
     .fail_prefix = "query_tickdatabeforetrade -Exception ",
     .summary = "查詢最後盤前成交價量",
     .data_doc = "最後盤前成交價量",
     .data_type = "DTickDataBeforeTrade"},
    {.method = "query_tick_data_open",
     .kind = 3,
     .code = "23",
     .xcode = nullptr,
     .response = "DTickDataOpenResponse",
     .prefix = "query_tickdataopen productid",
     .end_word = " response",
     .timeout_text = "query_tickdataopen -timeout",
     .fail_prefix = "query_tickdataopen -Exception ",
     .summary = "查詢開盤價",
     .data_doc = "開盤價",
     .data_type = "DTickDataOpen"},
    {.method = "query_index_data",
     .kind = 6,
     .code = "60",
     .xcode = "X060",
     .response = "DIndexDataResponse",
     .prefix = "query_indexdata productid",
     .end_word = " response",
     .timeout_text = "query_indexdata -timeout",
     .fail_prefix = "query_indexdata -Exception ",
     .summary = "查詢現貨成交價",
     .data_doc = "現貨成交價",
     .data_type = "DIndexData"},
    {.method = "query_tick_data_bid_offer",
     .kind = 4,
     .code = "80",
     .xcode = "X080",
     .response = "DTickDataBidOfferResponse",
     .prefix = "query_tickdatabidoffer productid",
     .end_word = " response",
     .timeout_text = "query_tickdatabidoffer -timeout",
     .fail_prefix = "query_tickdatabidoffer -Exception ",
     .summary = "查詢最後五檔",
     .data_doc = "最後五檔",
     .data_type = "DTickDataBidOffer"},
    {.method = "query_tick_data_before_bid_offer",
     .kind = 5,
     .code = "82",
     .xcode = nullptr,
     .response = "DTickDataBeforeBidOfferResponse",
     .prefix = "query_tickdatabeforebidoffer productid",
     .end_word = " response",
     .timeout_text = "query_tickdatabeforebidoffer -timeout",
     .fail_prefix = "query_tickdatabeforebidoffer -Exception ",
     .summary = "查詢最後盤前五檔",
     .data_doc = "最後盤前五檔",
     .data_type = "DTickDataBeforeBidOffer"},
    {.method = "query_tick_data_settle",
     .kind = 7,
     .code = "72",
     .xcode = nullptr,
     .response = "DTickDataSettleResponse",
     .prefix = "query_tick_data_settle productid",
     .end_word = " response",
     .timeout_text = "query_tick_data_settle -timeout",
     .fail_prefix = "query_tick_data_settle -Exception ",
     .summary = "查詢收盤行情資料訊息含結算價及未平倉合約數",
     .data_doc = "收盤行情資料訊息含結算價及未平倉合約數",
     .data_type = "DTickDataSettle"},
};

// One lock per reply kind and service: queries of a kind run one at a time,
// so a reply can only be the answer of the query that is waiting.  Kept
// beside the service, not in its attributes.
nb::object kind_lock(nb::handle self, int kind) {
    kv::service::Hidden &h = kv::service::hidden(self);
    if (h.kind_locks.empty()) {
        static PyObject *lock_cls = nullptr;
        std::vector<nb::object> locks;
        for (int i = 0; i < kKinds; ++i) locks.push_back(call(kv::imported(lock_cls, "threading", "Lock"), {}));
        // Another thread may have made them meanwhile: the first ones stay.
        if (h.kind_locks.empty()) h.kind_locks = std::move(locks);
    }
    return h.kind_locks[std::size_t(kind)];
}

nb::object response(const Query &q, bool ok, nb::handle error, nb::handle data) {
    nb::object cls = g_globals->get(q.response);
    nb::object kw = nb::make_tuple("ok", "error", "data");
    PyObject *argv[] = {ok ? Py_True : Py_False, error.ptr(), data.ptr()};
    PyObject *r = PyObject_Vectorcall(cls.ptr(), argv, 0, kw.ptr());
    if (!r) kv::throw_python();
    return nb::steal(r);
}

// Whether a queued reply belongs to `productid`: a record names its product
// in `commodityid`; the empty answer and records without one are taken.
bool for_product(nb::handle item, nb::handle productid) {
    if (item.is_none()) return true;
    PyObject *c = PyObject_GetAttrString(item.ptr(), "commodityid");
    if (!c) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kv::throw_python();
        PyErr_Clear();
        return true;
    }
    nb::object id = nb::steal(c);
    if (!PyUnicode_Check(id.ptr()) || !PyUnicode_Check(productid.ptr())) return true;
    nb::object a = call_method(id, "strip", {}), b = call_method(productid, "strip", {});
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) kv::throw_python();
    return eq != 0;
}

double seconds_of(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) kv::throw_python();
    return d;
}

struct TimedOut {};

// The service has closed (or was never entitled): what a query answers
// before it sends anything, also once it has begun to wait.
bool closed(nb::handle self) { return equals_false(get(self, "_enabled")); }

nb::object query(const Query &q, kv::Args a) {
    const Kind &kind = kKindTable[q.kind];
    nb::handle self = a[0], productid = a[1];
    auto refuse_closed = [&] {
        nb::object refusal = msg("MSG011");
        report(self, refusal);
        return response(q, false, refusal, nb::none());
    };
    try {
        if (closed(self)) return refuse_closed();
        log(self, concat({nb::str(q.prefix), text(productid), nb::str(" begin")}));
        nb::object client = get(self, "_gavrel");
        if (!truth(get(client, "connected"))) {
            nb::object refusal = msg("MSG014");
            report(self, refusal);
            return response(q, false, refusal, nb::none());
        }
        nb::object settings = get(self, "_usersettings");
        nb::object kind_code = call_method(g_globals->get("Common"), "get_productkind", {productid});
        nb::object spec = g_globals->get("QuoteSpec");
        const bool x = q.xcode && is_x_product(productid);
        nb::object frame = call_method(spec, x ? "xdata" : "data",
                                       {get(settings, "userid"), get(spec, "HEAD_QUERY"),
                                        nb::str(x ? q.xcode : q.code), kind_code, productid});
        const double deadline = kv::monotonic_seconds() + kv::wait_seconds(seconds_of(get(self, "timeoutinterval")));
        auto left = [&] { return deadline - kv::monotonic_seconds(); };
        // A close while the query waits (for the kind's lock or for its
        // reply) ends the wait within a fraction of a second.
        auto gone = [&] { return closed(self); };

        nb::object item;
        kv::Waited w = kv::Waited::ready;
        {
            // Waiting for the kind's lock releases the GIL; it is held for the
            // write and the wait only, never while a script callback runs.
            nb::object lock = kind_lock(self, q.kind);
            w = kv::acquire(lock, left(), gone);
            if (w == kv::Waited::timeout) throw TimedOut{};
            if (w == kv::Waited::ready) {
                Held held = Held::adopt(lock);
                if (closed(self)) {
                    w = kv::Waited::closed;
                } else {
                    // What is queued now answered an earlier query that gave up.
                    nb::object queue = get(self, kind.queue);
                    drain(queue);
                    call_method(get(client, "socket"), "sendall", {frame});
                    do {
                        w = kv::queue_get(queue, left(), item, gone);
                        if (w == kv::Waited::timeout) throw TimedOut{};
                        // another product's reply is skipped
                    } while (w == kv::Waited::ready && !for_product(item, productid));
                }
            }
        }
        if (w == kv::Waited::closed) return refuse_closed();
        log(self, concat({nb::str(q.prefix), text(productid), nb::str(q.end_word), text(item)}));
        if (item.is_none()) {
            // No record: reported alike by every query.
            return response(q, false, nb::str("查無資料"), nb::none());
        }
        return response(q, true, nb::str(""), item);
    } catch (TimedOut &) {
        nb::str line(q.timeout_text);
        report(self, line);
        log(self, line);
        return response(q, false, nb::str("timeout"), nb::none());
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::object line = concat({nb::str(q.fail_prefix), text(err)});
        report(self, line);
        log(self, line);
        return response(q, false, err, nb::none());
    }
}

std::string query_doc(const Query &q) {
    std::string r = q.response;
    return std::string(q.summary) +
           "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| productid | str | 商品代碼 |\n"
           "\n##### 回傳值 " + r + "\n| 型別 | 說明 |\n|---|---|\n| ok | bool | 是否成功 |\n"
           "| error | str | 錯誤訊息 |\n| data | " + q.data_type + " | " + q.data_doc + " |\n"
           "\n##### 範例\n```python\nreply = api.lumaro." + q.method + "(\"TXFG5\")\nprint(reply)\n# " + r +
           "(ok=True, error='', data=" + q.data_type + "(...))\n```";
}

// ------------------------------------------------------------------ bar history

nb::object bar_result(bool ok, nb::handle error, nb::handle data) {
    nb::object cls = g_globals->get("BarDataResponse");
    nb::object kw = nb::make_tuple("ok", "error", "data");
    PyObject *argv[] = {ok ? Py_True : Py_False, error.ptr(), data.ptr()};
    PyObject *r = PyObject_Vectorcall(cls.ptr(), argv, 0, kw.ptr());
    if (!r) kv::throw_python();
    return nb::steal(r);
}

nb::object refuse_bar(nb::handle self, const char *why) {
    nb::str t(why);
    report(self, t);
    return bar_result(false, t, nb::none());
}

// Seconds since the epoch, truncated toward zero; a date-time without a
// time zone is the machine's local time.
nb::object epoch_seconds(nb::handle when) {
    return nb::steal(PyNumber_Long(call_method(when, "timestamp", {}).ptr()));
}

nb::object quoted(nb::handle v) {
    static PyObject *quote = nullptr;
    nb::handle fn = kv::imported(quote, "urllib.parse", "quote");
    nb::object kw = nb::make_tuple("safe");
    nb::str safe("");
    nb::str t = text(v);
    PyObject *argv[] = {t.ptr(), safe.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, 1, kw.ptr());
    if (!r) kv::throw_python();
    return nb::steal(r);
}

nb::object bardata(kv::Args a) {
    nb::handle self = a[0], interval = a[1], start = a[2], end = a[3], kind = a[4], pid = a[5], count = a[6];
    auto refuse_closed = [&] {
        nb::object refusal = msg("MSG011");
        report(self, refusal);
        return bar_result(false, refusal, nb::none());
    };
    try {
        if (closed(self)) return refuse_closed();
        log(self, concat({nb::str("get_history_bardata -begin interval:"), text(interval), nb::str(", startdate:"),
                          text(start), nb::str(", enddate:"), text(end), nb::str(", productkind:"), text(kind),
                          nb::str(", productid:"), text(pid), nb::str(", count:"), text(count)}));
        nb::str count_text = text(count);
        if (PyUnicode_GET_LENGTH(count_text.ptr()) == 0 || !truth(call_method(count_text, "isdecimal", {})))
            return refuse_bar(self, "查詢筆數請輸入數字");
        nb::object wanted = nb::steal(PyNumber_Long(count_text.ptr()));
        if (!wanted.ptr()) kv::throw_python();
        const long long limit = PyLong_AsLongLong(wanted.ptr());
        if (limit == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return refuse_bar(self, "查詢不可超過100筆");
        }
        if (limit > 100) return refuse_bar(self, "查詢不可超過100筆");

        nb::object span = nb::steal(PyNumber_Subtract(end.ptr(), start.ptr()));
        if (!span.ptr()) kv::throw_python();
        const bool day = PyUnicode_Check(interval.ptr()) && PyUnicode_CompareWithASCIIString(interval.ptr(), "D") == 0;
        if (day) {
            PyObject *r = PyObject_RichCompare(get(span, "days").ptr(), nb::int_(100).ptr(), Py_GT);
            if (!r) kv::throw_python();
            if (truth(nb::steal(r))) return refuse_bar(self, "查詢日K時指定的日期範圍超過100天");
        } else {
            nb::object minutes = nb::steal(PyNumber_TrueDivide(call_method(span, "total_seconds", {}).ptr(),
                                                               nb::int_(60).ptr()));
            if (!minutes.ptr()) kv::throw_python();
            PyObject *r = PyObject_RichCompare(minutes.ptr(), nb::int_(100).ptr(), Py_GT);
            if (!r) kv::throw_python();
            if (truth(nb::steal(r))) return refuse_bar(self, "查詢分K時指定的日期範圍超過100分鐘");
        }
        nb::object from = epoch_seconds(start), to = epoch_seconds(end);
        if (!from.ptr() || !to.ptr()) kv::throw_python();
        nb::object route = concat({nb::str("?interval="), quoted(interval), nb::str("&fdate=&ftime="), quoted(from),
                                   nb::str("&date=&time="), quoted(to), nb::str("&productkind="), quoted(kind),
                                   nb::str("&productid="), quoted(pid), nb::str("&count="), quoted(count)});
        nb::object token = get(get(self, "_usersettings"), "technical_analysis_token");
        nb::object reply =
            call_method(get(self, "technicalanalysisclient"), "get", {route, nb::none(), token});
        // Closed while the request ran: close cancelled it, or its late reply
        // is dropped.
        if (closed(self)) return refuse_closed();
        log(self, concat({nb::str("get_history_bardata -response "), text(reply)}));
        if (!truth(get(reply, "ok"))) {
            nb::object why = get(reply, "errormessage");
            nb::object line = concat({nb::str("get_history_bardata -Error "), text(why)});
            report(self, line);
            log(self, line);
            return bar_result(false, why, nb::none());
        }
        nb::object body = kv::read_json(get(get(reply, "data"), "content"));
        nb::object success = nb::steal(PyObject_GetItem(body.ptr(), nb::str("success").ptr()));
        if (!success.ptr()) kv::throw_python();
        if (!truth(success)) {
            nb::object why = nb::steal(PyObject_GetItem(body.ptr(), nb::str("message").ptr()));
            if (!why.ptr()) kv::throw_python();
            nb::object line = concat({nb::str("get_history_bardata -Error "), text(why)});
            report(self, line);
            log(self, line);
            return bar_result(false, why, nb::none());
        }
        nb::object rows = nb::steal(PyObject_GetItem(body.ptr(), nb::str("data").ptr()));
        if (!rows.ptr()) kv::throw_python();
        nb::object bars = nb::steal(PyList_New(0));
        nb::object iter = nb::steal(PyObject_GetIter(rows.ptr()));
        if (!iter.ptr()) kv::throw_python();
        nb::object bar_cls = g_globals->get("BarData");
        static const struct {
            const char *key;
            char conv;   // 'k' as is, 'f' float, 'i' integer
        } kFields[] = {{"productId", 'k'}, {"productkind", 'k'}, {"date", 'k'}, {"time", 'k'}, {"open", 'f'},
                       {"high", 'f'},      {"low", 'f'},         {"close", 'f'}, {"volume", 'i'}};
        // `count` bars at most: count 0 asks for none.
        while (PyList_GET_SIZE(bars.ptr()) < limit) {
            nb::object row = nb::steal(PyIter_Next(iter.ptr()));
            if (!row.ptr()) {
                if (PyErr_Occurred()) kv::throw_python();
                break;
            }
            nb::object bar = call(bar_cls, {});
            for (const auto &f : kFields) {
                nb::object v = nb::steal(PyObject_GetItem(row.ptr(), nb::str(f.key).ptr()));
                if (!v.ptr()) kv::throw_python();
                if (f.conv == 'f') v = nb::steal(PyNumber_Float(v.ptr()));
                if (f.conv == 'i') v = nb::steal(PyNumber_Long(v.ptr()));
                if (!v.ptr()) kv::throw_python();
                set(bar, f.key, v);
            }
            if (PyList_Append(bars.ptr(), bar.ptr()) < 0) kv::throw_python();
        }
        return bar_result(true, nb::str(""), bars);
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::str message = text(err);
        nb::object line = concat({nb::str("get_history_bardata -Exception "), message});
        report(self, line);
        log(self, line);
        return bar_result(false, message, nb::none());
    }
}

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

void define_queries(nb::module_ m, nb::handle cls) {
    for (const Query &q : kQueries) {
        const std::string doc = query_doc(q);
        put(cls, q.method,
            kv::define(m, "Lumaro", {q.method, {"self", "productid"}, 2, kv::Wording::Python, kv::Kind::Method,
                                     doc.c_str()},
                       {q, query}));
    }
}

}  // namespace

void define_operations(nb::module_ m, nb::dict cls) {

    define_subscriptions(m, cls);
    define_queries(m, cls);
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
