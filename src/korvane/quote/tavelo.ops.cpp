// The securities quote service's operations: the eight subscriptions with
// the kinds each item holds, and the queries that wait for replies.
#include "tavelo.hpp"

#include "quotekit/queries.hpp"
#include "service/py.hpp"
#include "service/service.hpp"
#include "support/interp.hpp"
#include "support/outcome.hpp"

#include <span>
#include <string>

namespace kv::tavelo {
namespace {

using kv::failure;
constexpr auto pair = kv::result;

// ------------------------------------------------------------------ subscriptions

// The data kinds of an item: the record codes (`TaveloSpec.TransCode`
// members) one subscription of the kind registers, in the order written.
using Codes = std::span<const char *const>;
constexpr const char *kStock[] = {"Data01", "Data06", "Data12"};
constexpr const char *kOtc[] = {"OTC_Data01", "OTC_Data06", "OTC_Data11"};
constexpr const char *kIndex[] = {"Data10"};
constexpr const char *kOtcIndex[] = {"OTC_Data12"};

struct Subscription {
    const char *method;
    bool subscribe;
    Codes codes;
    const char *label, *fail_label, *fail_text;
    const char *title;
    bool index;   // an index code, not a stock code
    const char *table;   // the indices the help text lists, or null
};

const char *const kListedIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 臺股指數 | IX0001 |\n| 臺灣50指數 | TW50 |\n"
    "\n上市指數共44檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";
const char *const kOtcIndices =
    "\n\n##### 指數代碼表\n| 指數名稱 | 指數代碼 |\n|---|---|\n| 櫃買指數 | IX0043 |\n| 富櫃五十指數 | GTSM50 |\n"
    "\n櫃買指數共13檔；此處只列出以上兩檔，其餘指數的代碼不在此列。";

const Subscription kSubscriptions[] = {
    {"sub_stock", true, kStock, "sub_stock item", "sub_stock -Exception ", "註冊發生失敗 ", "註冊股票行情", false,
     nullptr},
    {"unsub_stock", false, kStock, "unsub_stock  item", "unsub_stock -Exception ", "反註冊發生失敗 ", "反註冊", false,
     nullptr},
    {"sub_otc", true, kOtc, "sub_otc item", "sub_otc -Exception ", "註冊發生失敗 ", "註冊otc行情", false, nullptr},
    {"unsub_otc", false, kOtc, "unsub_otc  item", "unsub_otc -Exception ", "反註冊發生失敗 ", "反註冊", false,
     nullptr},
    {"sub_index", true, kIndex, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ", "註冊指數資訊", true,
     kListedIndices},
    {"unsub_index", false, kIndex, "unsub_index item", "unsub_index -Exception ", "反註冊指數發生失敗 ",
     "反註冊指數資訊", true, kListedIndices},
    {"sub_otc_index", true, kOtcIndex, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 ",
     "註冊櫃買指數資訊", true, kOtcIndices},
    {"unsub_otc_index", false, kOtcIndex, "unsub_otc_index item", "unsub_otc_index -Exception ",
     "反註冊櫃買發生失敗 ", "反註冊櫃買指數資訊", true, kOtcIndices},
};

std::string subscription_doc(const Subscription &s) {
    return std::string(s.title) +
           "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| item | str | " + (s.index ? "指數代碼" : "股票代碼") +
           " |\n\n##### 回傳值\n| 型別 | 說明 |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |" +
           (s.table ? s.table : "");
}

// The codes `item` holds (Hidden::kinds), a list; a new one when it has
// none yet.  Under the service lock.
nb::object held_codes(nb::handle kinds, nb::handle item, bool make) {
    PyObject *found = PyDict_GetItemWithError(kinds.ptr(), item.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) kv::throw_python();
    if (!make) return nb::object();
    nb::object made = nb::steal(PyList_New(0));
    if (PyDict_SetItem(kinds.ptr(), item.ptr(), made.ptr()) < 0) kv::throw_python();
    return made;
}

// The list and the kinds after a subscription of `codes` to `item`: the
// item is appended to the list when absent and holds the codes; after an
// unsubscription it no longer holds them and leaves the list once it holds
// none.
void keep_lists(nb::handle self, nb::handle kinds, const Subscription &s, nb::handle item,
                const std::vector<nb::object> &codes) {
    nb::object list = kv::get(self, "subscribes");
    const int listed = PySequence_Contains(list.ptr(), item.ptr());
    if (listed < 0) kv::throw_python();
    if (s.subscribe) {
        nb::object held = held_codes(kinds, item, true);
        for (const nb::object &c : codes) {
            const int has = PySequence_Contains(held.ptr(), c.ptr());
            if (has < 0) kv::throw_python();
            if (!has && PyList_Append(held.ptr(), c.ptr()) < 0) kv::throw_python();
        }
        if (!listed) kv::call_method(list, "append", {item});
        return;
    }
    nb::object held = held_codes(kinds, item, false);
    if (held.is_valid()) {
        nb::object left = nb::steal(PyList_New(0));
        for (nb::handle c : nb::borrow<nb::list>(held)) {
            bool dropped = false;
            for (const nb::object &d : codes) dropped = dropped || kv::equals(c, d);
            if (!dropped && PyList_Append(left.ptr(), c.ptr()) < 0) kv::throw_python();
        }
        if (PyList_GET_SIZE(left.ptr()) > 0) {
            if (PyDict_SetItem(kinds.ptr(), item.ptr(), left.ptr()) < 0) kv::throw_python();
            return;   // another kind of the item remains: it stays listed
        }
        if (PyDict_DelItem(kinds.ptr(), item.ptr()) < 0) kv::throw_python();
    }
    if (listed) kv::call_method(list, "remove", {item});
}

nb::object subscription(const Subscription &s, kv::Args a) {
    nb::handle self = a[0], item = a[1];
    kv::require_exact(item, &PyUnicode_Type, "item");
    try {
        if (kv::equals_false(kv::get(self, "_enabled"))) {
            nb::object refusal = g_globals->error_text("MSG011");
            kv::report(self, refusal);
            return pair(false, refusal);
        }
        kv::log(self, kv::concat({nb::str(s.label), item, nb::str(" begin")}));
        nb::object spec = global("TaveloSpec");
        nb::object head = kv::get(spec, s.subscribe ? "REG_ITEM" : "UNREG_ITEM");
        nb::object trans = kv::get(spec, "TransCode");
        std::vector<nb::object> codes;
        for (const char *c : s.codes) codes.push_back(kv::get(trans, c));
        nb::object userid = kv::get(kv::get(self, "_usersettings"), "userid");
        // Frames, list and kinds change together under the service lock, by
        // the one rule of every subscription change: while the connection is
        // down the change is only listed, for the walk of the next one.
        // The frames are built first, so that an item no frame can carry is
        // refused also while the change would only be listed.
        std::vector<nb::object> frames;
        for (const nb::object &c : codes) frames.push_back(kv::call_method(spec, "data", {userid, head, c, item}));
        kv::service::Hidden &h = kv::service::hidden(self);
        kv::service::change_subscription(
            self,
            [&](nb::handle sock) {
                for (const nb::object &f : frames) kv::call_method(sock, "sendall", {f});
            },
            [&] { keep_lists(self, h.kinds, s, item, codes); });
        kv::log(self, kv::concat({nb::str(s.label), item, nb::str(" finished")}));
        return pair(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::str message = kv::text(err);
        kv::report_line(self, kv::concat({nb::str(s.fail_label), message}));
        return pair(false, kv::concat({nb::str(s.fail_text), message}));
    }
}

void put(nb::handle body, const char *name, nb::handle fn) {
    if (PyObject_SetItem(body.ptr(), nb::str(name).ptr(), fn.ptr()) < 0) kv::throw_python();
}

void define_subscriptions(nb::module_ m, nb::handle cls) {
    for (const Subscription &s : kSubscriptions) {
        const std::string doc = subscription_doc(s);
        put(cls, s.method,
            kv::define(m, "Tavelo", {s.method, {"self", "item"}, 2, kv::Wording::Python, kv::Kind::Method, doc.c_str()},
                       {s, subscription}));
    }
}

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
    const std::string r = q.response;
    const std::string example = asked.data_type == std::string("IndexData") ? "IX0001" : "2330";
    return std::string(asked.summary) +
           "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| item | str | 股票代碼 |\n"
           "\n##### 回傳值 " + r + "\n| 參數 | 型別 | 說明 |\n|---|---|---|\n| ok | bool | 是否成功 |\n"
           "| error | str | 錯誤訊息 |\n| data | " + asked.data_type + " | " + asked.data_doc + " |\n"
           "\n##### 範例\n```python\nreply = api.tavelo." + q.method + "(\"" + example + "\")\nprint(reply)\n# " + r +
           "(ok=True, error='', data=" + asked.data_type + "(...))\n```";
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
};
kv::quotekit::QueryShape kIndexShape = [] {
    kv::quotekit::QueryShape s = kStockShape;
    s.names = {{"index_code", 1}};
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

void forget_replies(nb::handle self) { kv::quotekit::forget_replies(self, {}, kQueues); }

void define_operations(nb::module_ m, nb::dict cls) {
    define_subscriptions(m, cls);
    kStockShape.globals = g_globals;
    kIndexShape.globals = g_globals;
    kv::quotekit::define_queries(m, cls, kQueries);
    kv::define_all(m, "Tavelo", cls,
                   {
                       {{"_gavrel_on_message", {"self", "message"}, 2, kv::Wording::Python}, on_message},
                   });
}

}  // namespace kv::tavelo
