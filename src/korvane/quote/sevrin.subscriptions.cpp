// The foreign quote service's subscriptions: one register or unregister
// frame per contract, and the list of subscribed contracts that the next
// connection registers again.
#include "sevrin.hpp"

#include "quotekit/subscriptions.hpp"

namespace kv::sevrin {
namespace {

using kv::quotekit::Subscription;

// The contract texts must not shift the frame's fields: refused, reported.
nb::object refusal(nb::handle, kv::Args a) {
    return separator_refusal(a, {{1, "exchange"}, {2, "symbol"}, {3, "ym"}, {4, "cp"}, {5, "strike"}});
}

// The entry: the contract, as the list holds it.
nb::object entry(const Subscription &, kv::Args a) {
    return kv::call(g_module->globals.get("FContract"), {a[1], a[2], a[3], a[5], a[4], nb::int_(0), nb::int_(0)});
}

// A symbol the exchange does not list is refused, not reported.
nb::object check(nb::handle, kv::Args a) {
    if (kv::equals_false(kv::call_method(g_module->globals.get("Common"), "check_symbol", {a[1], a[2]})))
        return nb::str("商品不存在");
    return {};
}

// One "PT" frame: the contract's texts, cp before strike.
void frames(const Subscription &, nb::handle spec, nb::handle head, nb::handle userid, kv::Args a, nb::handle,
            nb::object &, std::vector<nb::object> &out) {
    out.push_back(kv::call(kv::get(spec, "yorvix"), {userid, head, nb::str("PT"), a[1], a[2], a[3], a[4], a[5]}));
}

std::string doc_of(const Subscription &s) {
    return std::string(static_cast<const char *>(s.own)) +
           "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n"
           "| exchange | str | 交易所 |\n| symbol | str | 商品代號 |\n| ym | str | 年月 |\n| cp | str | CP |\n"
           "| strike | str | 履約價 |\n"
           "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";
}

kv::quotekit::SubscriptionShape kShape = {
    .owner = "Sevrin",
    .params = {"exchange", "symbol", "ym", "cp", "strike"},
    .exact_texts = {1, 2, 3, 4, 5},
    .pieces = {{"", 1}, {" symbol", 2}, {" ym", 3}, {" cp", 4}, {" strike", 5}},
    .begin_word = "begin",
    .finish_word = " finished",
    .spec = "QuoteSpec",
    .heads = {"FREG_ITEM", "FUNREG_ITEM"},
    .refusal = refusal,
    .entry = entry,
    .check = check,
    .frames = frames,
    .doc = doc_of,
};

const Subscription kSubscriptions[] = {
    {&kShape,
     "subscribe",
     true,
     "subscribe exchange",
     "subscribe_tradebidoffer -Exception ",
     "註冊商品發生失敗 ",
     {"subscribes"},
     "subscribes",
     kv::quotekit::Holds::nothing,
     "註冊"},
    {&kShape,
     "unsubscribe",
     false,
     "unsubscribe_ exchange",
     "unsubscribe_tradebidoffer -Exception ",
     "反註冊發生失敗 ",
     {"subscribes"},
     nullptr,
     kv::quotekit::Holds::nothing,
     "反註冊"},
};

}  // namespace

nb::object separator_refusal(kv::Args a, std::initializer_list<std::pair<std::size_t, const char *>> args) {
    for (const auto &[i, name] : args) {
        nb::handle v = a[i];
        if (!PyUnicode_Check(v.ptr())) continue;   // not text: the frame builder refuses it
        for (const char *sep : {"\x01", "|", "@"}) {
            const Py_ssize_t at = PyUnicode_Find(v.ptr(), nb::str(sep).ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (at == -2) kv::throw_python();
            if (at >= 0) return kv::concat({nb::str("參數 "), nb::str(name), nb::str(" 含有分隔字元")});
        }
    }
    return {};
}

void define_subscriptions(nb::module_ m, nb::dict body) {
    kShape.globals = &g_module->globals;
    kv::quotekit::define_subscriptions(m, body, kSubscriptions);
}

}  // namespace kv::sevrin
