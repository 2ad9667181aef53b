// The foreign quote service's subscriptions: one register or unregister
// frame per contract, and the list of subscribed contracts that the next
// connection registers again.
#include "sevrin.hpp"

#include "service/service.hpp"
#include "support/outcome.hpp"

namespace kv::sevrin {
namespace {

constexpr auto pair = kv::result;

struct Subscription {
    const char *method;
    bool subscribe;
    const char *label;        // the begin and finished lines' first piece
    const char *fail_label;
    const char *fail_text;
    const char *doc;
};

const Subscription kSubscriptions[] = {
    {"subscribe", true, "subscribe exchange", "subscribe_tradebidoffer -Exception ", "註冊商品發生失敗 ", "註冊"},
    {"unsubscribe", false, "unsubscribe_ exchange", "unsubscribe_tradebidoffer -Exception ", "反註冊發生失敗 ",
     "反註冊"},
};

// The five contract texts, in the order of the operations' parameters.
constexpr const char *kParams[] = {"exchange", "symbol", "ym", "cp", "strike"};

nb::object subscription(const Subscription &s, kv::Args a) {
    nb::handle self = a[0], exchange = a[1], symbol = a[2], ym = a[3], cp = a[4], strike = a[5];
    for (std::size_t i = 0; i < 5; ++i) kv::require_exact(a[i + 1], &PyUnicode_Type, kParams[i]);
    try {
        if (kv::equals_false(kv::get(self, "_enabled"))) {
            nb::object refusal = g_globals->error_text("MSG011");
            kv::report(self, refusal);
            return pair(false, refusal);
        }
        auto line = [&](const char *tail) {
            return kv::concat({nb::str(s.label), exchange, nb::str(" symbol"), symbol, nb::str(" ym"), ym,
                               nb::str(" cp"), cp, nb::str(" strike"), strike, nb::str(tail)});
        };
        kv::log(self, line("begin"));
        nb::object refusal = separator_refusal(a, {{1, "exchange"}, {2, "symbol"}, {3, "ym"}, {4, "cp"}, {5, "strike"}});
        if (refusal.is_valid()) {
            kv::report(self, refusal);
            return pair(false, refusal);
        }
        nb::object settings = kv::get(self, "_usersettings");
        nb::object contract = kv::call(g_globals->get("FContract"),
                                       {exchange, symbol, ym, strike, cp, nb::int_(0), nb::int_(0)});
        auto listed = [&] {
            const int has = PySequence_Contains(kv::get(self, "subscribes").ptr(), contract.ptr());
            if (has < 0) kv::throw_python();
            return has != 0;
        };
        if (s.subscribe) {
            // A contract already listed is never refused by the limit.
            Py_ssize_t n = PyObject_Length(kv::get(self, "subscribes").ptr());
            if (n < 0) kv::throw_python();
            if (kv::compare(nb::int_(n), kv::get(settings, "lumrao_max_reg_counts"), Py_GE) && !listed()) {
                nb::object full = g_globals->error_text("MSG013");
                kv::report(self, full);
                return pair(false, full);
            }
            if (kv::equals_false(kv::call_method(g_globals->get("Common"), "check_symbol", {exchange, symbol})))
                return pair(false, nb::str("商品不存在"));
        }
        nb::object spec = g_globals->get("QuoteSpec");
        nb::object frame =
            kv::call(kv::get(spec, "yorvix"), {kv::get(settings, "userid"), kv::get(spec, s.subscribe ? "FREG_ITEM" : "FUNREG_ITEM"),
                                              nb::str("PT"), exchange, symbol, ym, cp, strike});
        // The service's one rule for subscriptions: while the connection is
        // down the change is listed and the next connection registers it.
        kv::service::change_subscription(
            self, [&](nb::handle sock) { kv::call_method(sock, "sendall", {frame}); },
            [&] {
                nb::object list = kv::get(self, "subscribes");
                if (s.subscribe && !listed()) kv::call_method(list, "append", {contract});
                if (!s.subscribe && listed()) kv::call_method(list, "remove", {contract});
            });
        kv::log(self, line(" finished"));
        return pair(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::str message = kv::text(kv::failure(e));
        kv::report_line(self, kv::concat({nb::str(s.fail_label), message}));
        return pair(false, kv::concat({nb::str(s.fail_text), message}));
    }
}

std::string doc_of(const Subscription &s) {
    return std::string(s.doc) +
           "\n\nParameters\n----------\n| Name | Type | Description |\n|---|---|---|\n"
           "| exchange | str | 交易所 |\n| symbol | str | 商品代號 |\n| ym | str | 年月 |\n| cp | str | CP |\n"
           "| strike | str | 履約價 |\n"
           "\nReturns\n-------\n| Type | Description |\n|---|---|\n| bool | 是否成功 |\n| str | 錯誤訊息 |";
}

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
    for (const Subscription &s : kSubscriptions) {
        const std::string doc = doc_of(s);
        body[s.method] = kv::define(m, "Sevrin",
                                    {s.method, {"self", "exchange", "symbol", "ym", "cp", "strike"}, 6,
                                     kv::Wording::Python, kv::Kind::Method, doc.c_str()},
                                    {s, subscription});
    }
}

}  // namespace kv::sevrin
