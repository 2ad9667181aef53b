// Domestic futures quotes: the service object, its connection and server
// choice.  The life cycle is the shared one of src/service; this file holds
// what is the domestic quote service's own.
#include "service/service.hpp"

#include "lumaro.hpp"

namespace nb = nanobind;
using kv::service::Init;

namespace {

constexpr const char *kAny = "Optional[Callable[[Any, Any], None]]";

const kv::service::Profile kLumaro = {
    .module = "korvane.quote.lumaro",
    .cls = "Lumaro",
    .doc = "內期行情\n註冊接收即時和查詢",
    .log_file = "lumaro.txt",
    .auth = "auth_lumaro",
    .host_key = "lumaro_default_serverip",
    .port_key = "lumaro_default_serverport",
    .servers_key = "lumaro_server_list",
    .channel = kv::service::Channel::quote,
    .heads = {"HEAD_REAL", "HEAD_QUERY"},
    .bar_path = "/Bar",
    .limit_key = nullptr,
    .attrs = {{"_usersettings", Init::none}, {"_gavrel", Init::none}, {"logger", Init::none},
              {"_enabled", Init::false_}, {"on_error", Init::none},
              {"i020_queue", Init::queue}, {"i021_queue", Init::queue}, {"i022_queue", Init::queue},
              {"i023_queue", Init::queue}, {"i060_queue", Init::queue}, {"i080_queue", Init::queue},
              {"i082_queue", Init::queue}, {"i072_queue", Init::queue},
              {"i020_temp", Init::none}, {"i021_temp", Init::none}, {"i022_temp", Init::none},
              {"i023_temp", Init::none}, {"i060_temp", Init::none}, {"i080_temp", Init::none},
              {"i082_temp", Init::none}, {"i072_temp", Init::none},
              {"i020_subscribes", Init::list}, {"i021_subscribes", Init::list}, {"i022_subscribes", Init::list},
              {"i023_subscribes", Init::list}, {"i060_subscribes", Init::list}, {"i080_subscribes", Init::list},
              {"i082_subscribes", Init::list}, {"i072_subscribes", Init::list},
              {"timeoutinterval", Init::thirty}, {"last_disconnect_seconds", Init::zero},
              {"last_disconnect_status", Init::false_}},
    .callbacks = {{"on_error", kAny, true},
                  {"on_connected", kAny, true},
                  {"on_disonnected", kAny, true},
                  {"on_tick_data_trade", "Optional[Callable[[Any, DTickDataTrade], None]]", true},
                  {"on_tick_data_high_low", "Optional[Callable[[Any, DTickDataHighLow], None]]", true},
                  {"on_index_data", "Optional[Callable[[Any, DIndexData], None]]", true},
                  {"on_tick_data_bid_offer", "Optional[Callable[[Any, DTickDataBidOffer], None]]", true},
                  {"on_tick_data_before_trade", "Optional[Callable[[Any, DTickDataBeforeTrade], None]]", true},
                  {"on_tick_data_before_bid_offer", "Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]", true},
                  {"on_tick_data_open", "Optional[Callable[[Any, DTickDataOpen], None]]", true},
                  {"on_tick_data_settle", "Optional[Callable[[Any, DTickDataSettle], None]]", true}},
    .error_label = "gavrel_on_connected -Exception ",
    .error_logs_first = false,
    .getters_refuse_always = true,
    .switch_ = {.checks_first = true, .pairs = true, .refusal = nullptr, .unknown = "查無主機"},
    .close_slots = {"i020_temp", "i021_temp", "i022_temp", "i023_temp", "i060_temp", "i080_temp", "i082_temp",
                    "i072_temp"},
    .close_lists = {"i020_subscribes", "i021_subscribes", "i022_subscribes", "i023_subscribes", "i060_subscribes",
                    "i080_subscribes", "i082_subscribes", "i072_subscribes"},
    .walk = kv::service::Walk::domestic,
    // The frames each list's subscription sent: an X product got the X code
    // where the kind has one and no pre-open frames; an index its own kind.
    .relists = {{"i020_subscribes", "20", "X020", false, false},
                {"i021_subscribes", "21", "X021", false, false},
                {"i022_subscribes", "22", nullptr, true, false},
                {"i023_subscribes", "23", nullptr, false, false},
                {"i060_subscribes", "60", "X060", false, true},
                {"i080_subscribes", "80", "X080", false, false},
                {"i082_subscribes", "82", nullptr, true, false},
                {"i072_subscribes", "72", nullptr, false, false}},
    .getters = {{"get_subscribe_trade_bid_offer", "i020_subscribes", "get_subscribe_tradebidoffer",
                 "get_subscribe_tradebidoffer", true, nullptr},
                {"get_subscribe_highlow", "i021_subscribes", "get_subscribe_highlow", "get_subscribe_highlow", true,
                 nullptr},
                {"get_subscribe_index_data", "i060_subscribes", "get_subscribe_indexdata", "get_subscribe_indexdata",
                 true, nullptr},
                {"get_subscribe_open", "i023_subscribes", "get_subscribe_open", "get_subscribe_open", true, nullptr}},
};

nb::object kinds(std::initializer_list<const char *> codes) {
    nb::object s = nb::steal(PySet_New(nullptr));
    for (const char *c : codes) PySet_Add(s.ptr(), nb::str(c).ptr());
    return s;
}

}  // namespace

NB_MODULE(lumaro, m) {
    kv::register_module(m);
    for (const char *mod : {"korvane.core.gavrel", "korvane.core.hobrin", "korvane.core.error",
                            "korvane.quote.ulvada", "korvane.core.common", "korvane.core.logger"})
        kv::reexport(m, mod);

    nb::dict f;
    for (const char *c : {"20", "21", "22", "23", "60", "80", "82", "72"}) f[(std::string("I0") + c).c_str()] = nb::str(c);
    for (const char *x : {"X020", "X021", "X060", "X080"}) f[x] = nb::str(x);
    f["I020_HEAD"] = kinds({"21", "51"});
    f["I021_HEAD"] = kinds({"25", "55"});
    f["I022_HEAD"] = kinds({"27", "57"});
    f["I023_HEAD"] = kinds({"26", "56"});
    f["I060_HEAD"] = kinds({"15"});
    f["I080_HEAD"] = kinds({"22", "52"});
    f["I082_HEAD"] = kinds({"28", "58"});
    f["I072_HEAD"] = kinds({"33", "63"});
    m.attr("Format") = kv::make_class(m, "Format", f);

    kv::service::define_service(m, kLumaro);
    kv::lumaro::g_globals = new kv::ModuleGlobals();
    kv::lumaro::g_globals->bind(m, {"BarData", "BarDataResponse", "Common", "Error", "QuoteSpec"});
    kv::lumaro::define_operations(m, m.attr("Lumaro"));
    kv::lumaro::bind_records(m, nb::module_::import_("korvane.quote.ulvada"));
}
