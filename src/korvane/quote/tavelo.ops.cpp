// The securities quote service's operations: the eight subscriptions with
// the kinds each item holds, and the queries that wait for replies.
#include "tavelo.hpp"

#include "service/py.hpp"
#include "service/service.hpp"
#include "support/interp.hpp"

#include <span>
#include <string>

namespace kv::tavelo {
namespace {

nb::object pair(bool ok, nb::handle text) { return nb::make_tuple(nb::bool_(ok), text); }

// The failure being handled, for a failure path: an ordinary exception, or
// anything else passed on.
nb::object failure(nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::borrow(e.value());
}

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

// Whether a subscription is only listed, its frames left to the
// re-registration at the next connection: the connection's own frames have
// not gone out yet (its gate is shut), or the client has a server and is
// between connections.
bool listed_only(nb::handle client, nb::handle sock) {
    if (!sock.is_none() && kv::truth(kv::get_or_none(sock, "_gated"))) return true;
    return !kv::truth(kv::get(client, "connected")) && !kv::get(client, "host").is_none() && !sock.is_none();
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
            nb::object refusal = kv::get(global("Error"), "MSG011");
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
        {
            // Frames, list and kinds change together under the service lock,
            // so the re-registration walk sees a subscription whole or not at
            // all.
            kv::service::Hidden &h = kv::service::hidden(self);
            Held held(h.lock);
            nb::object client = kv::get(self, "_gavrel");
            nb::object sock = kv::get(client, "socket");
            if (!listed_only(client, sock))
                for (const nb::object &c : codes)
                    kv::call_method(sock, "sendall", {kv::call_method(spec, "data", {userid, head, c, item})});
            keep_lists(self, h.kinds, s, item, codes);
        }
        kv::log(self, kv::concat({nb::str(s.label), item, nb::str(" finished")}));
        return pair(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::object err = failure(e);
        nb::str message = kv::text(err);
        nb::object line = kv::concat({nb::str(s.fail_label), message});
        kv::report(self, line);
        kv::log(self, line);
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

}  // namespace

void define_operations(nb::module_ m, nb::dict cls) {
    define_subscriptions(m, cls);
    kv::define_all(m, "Tavelo", cls,
                   {
                       {{"_gavrel_on_message", {"self", "message"}, 2, kv::Wording::Python}, on_message},
                   });
}

}  // namespace kv::tavelo
