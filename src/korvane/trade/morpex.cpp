// Domestic futures trading: the service object on the shared life cycle of
// src/service (construction, start, server functions, connection handlers,
// close), with its report channel, order entry, queries and working-order
// reload (morpex.hpp).
#include "korvane/trade/morpex.hpp"

namespace nb = nanobind;

namespace kv::morpex {

kv::ModuleGlobals *g_globals = nullptr;

nb::object lookup(nb::handle mapping, nb::handle key) {
    PyObject *v = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) kv::throw_python();
    PyErr_Clear();
    return nb::none();
}

nb::object account_of(nb::handle settings, nb::handle actno) {
    nb::object accounts = get(settings, "accounts");
    nb::object found = lookup(accounts, actno);
    if (!found.is_none() || !PyUnicode_Check(actno.ptr())) return found;
    nb::object trimmed = call(get(actno, "strip"), {});
    if (compare(trimmed, actno, Py_EQ)) return found;
    return lookup(accounts, trimmed);
}

}  // namespace kv::morpex

namespace {

const char *const kOrderDoc = "下單\nArgs:\n    obj (DOrderObject): 下單物件";
const char *const kReplaceDoc = "改單\nArgs:\n    obj (DReplaceObject): 改單物件";
const char *const kQueryReplyDoc = "查詢委託回報";
const char *const kQueryMatchDoc = "查詢成交回報";

void define_methods(nb::module_ m, nb::dict body) {
    using kv::Kind;
    using kv::Wording;
    const Wording py = Wording::Python;
    kv::define_all(m, "Morpex", body,
                   {
                       {{"_gavrel_on_message", {"self", "message"}, 2, py}, &kv::morpex::on_message},
                       {{"order", {"self", "obj"}, 2, py, Kind::Method, kOrderDoc}, &kv::morpex::order},
                       {{"replace_order", {"self", "obj"}, 2, py, Kind::Method, kReplaceDoc}, &kv::morpex::replace_order},
                       {{"query_reply",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
                          "end_order_time", "workingorder"},
                         7, py, Kind::Method, kQueryReplyDoc},
                        &kv::morpex::query_reply},
                       {{"query_match",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
                          "end_match_time"},
                         7, py, Kind::Method, kQueryMatchDoc},
                        &kv::morpex::query_match},
                       {{"reload_working_orders", {"self"}, 1, py}, &kv::morpex::reload_working_orders},
                       {{"_normalize_orderreply", {"self", "orderreply"}, 2, py}, &kv::morpex::normalize_orderreply},
                   });
}

// A started service loads the working orders, through the method a script
// sees.
void reload_after_start(nb::handle self) {
    kv::call_method(self, "reload_working_orders", {});
}

const kv::service::Profile kMorpex = kv::service::trading_profile({
    .module = "korvane.trade.morpex",
    .cls = "Morpex",
    .doc = nullptr,
    .log_file = "morpex.txt",
    .auth = "auth_morpex",
    .host_key = "morpex_default_serverip",
    .port_key = "morpex_default_serverport",
    .servers_key = "morpex_server_list",
    .limit_key = "morpex_limit_counts",
    .reply_record = "DOrderReply",
    .match_record = "DMatchReply",
    .made = {"_replylogic", "Brisen"},
    .hooks = {.methods = define_methods, .started = reload_after_start},
});

}  // namespace

NB_MODULE(morpex, m) {
    kv::register_module(m);
    kv::morpex::g_globals = new kv::ModuleGlobals();
    kv::morpex::g_globals->bind(m, {"Brisen", "Common", "DOrderResponse", "Error", "ServiceSpec", "Sign"});
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.logger", "korvane.core.common",
                            "korvane.core.limiter", "korvane.core.error", "korvane.core.sign", "korvane.trade.ulvada",
                            "korvane.trade.brisen"})
        kv::reexport(m, mod);
    kv::service::define_service(m, kMorpex);
}
