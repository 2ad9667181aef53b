// The trading core's glue: account lookup, the module's names, and the
// methods each service's class body gets from its desk.
#include "tradekit/tradekit.hpp"

#include "support/interp.hpp"
#include "support/wait.hpp"
#include "tradekit/fast.hpp"

namespace kv::tradekit {

// Goes through PyObject_GetItem, so a mapping's own `__getitem__` decides what is found. Only a
// KeyError turns into None; another exception, such as the TypeError of an unhashable key, is
// thrown on. A key stored with the value None therefore reads the same as a missing one.
nb::object lookup(nb::handle mapping, nb::handle key) {
    PyObject *v = kv::parked_on_exit([&] { return PyObject_GetItem(mapping.ptr(), key.ptr()); });
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) kv::throw_python();
    // The handled KeyError must not stay set: a later Python C API call would run with an error
    // pending though this one returned normally.
    PyErr_Clear();
    return nb::none();
}

// The account is tried as given and, only on a miss, without its surrounding blanks: " 123 " finds
// the entry "123". The stored keys are not stripped, so an entry whose own key has blanks is found
// by its exact text alone. None means that neither form is listed.
nb::object account_of(nb::handle settings, nb::handle actno) {
    kv::Owned accounts = kv::get(settings, names().accounts);
    kv::Owned found = lookup(accounts, actno);
    // A key that is not a str ends here with the first answer, since `strip` below is a str
    // method.
    if (!found.is_none() || !PyUnicode_Check(actno.ptr())) return found;
    kv::Owned trimmed = call(get(actno, "strip"), {});
    // Nothing was stripped, so a second lookup would only repeat the miss.
    if (compare(trimmed, actno, Py_EQ)) return found;
    return lookup(accounts, trimmed);
}

// Has to run before the desk's methods are called: the queries take their error texts straight
// from `d.globals`.
void bind(nb::module_ m, Desk &d) {
    // Lives as long as the process, as the class's methods do.
    d.globals = new kv::ModuleGlobals();
    // The logic and response names vary by desk, the others are fixed. `normalize` asks for
    // "Common", `prepared_hook` for "Limiter" and "Hobrin".
    d.globals->bind(m, {d.logic, "Common", d.response, "Error", "ServiceSpec", "Sign", "Limiter", "Hobrin"});
    bind_fast(m, d);
}

namespace {

const char *const kQueryReplyDoc = "查詢委託回報";
const char *const kQueryMatchDoc = "查詢成交回報";
// The number returned counts distinct order numbers, not rows: if two accounts each list an order
// "A1", both rows are handled but count once. Rows with an empty order number are left out, and 0
// is also the plain answer when nothing is listed.
const char *const kReloadDoc =
    "Brings the tracked working orders up to the server's list and returns how\n"
    "many orders it listed (0 when closed, or when the load failed: the failure\n"
    "goes to on_error).\n"
    "\n"
    "Queries the working orders of every account allowed to order and files each\n"
    "listed order under its order number, network id and account, where no record\n"
    "that reports reached holds it already (that record stays, listed or not, and\n"
    "reports go on updating it).  A row an earlier load filed that no report\n"
    "touched is replaced by the new one, or taken out when the server no longer\n"
    "lists it; an account whose query fails keeps every row it had.\n"
    "\n"
    "Log-in runs it once.  Call it again after a reconnect to learn what the\n"
    "server holds of orders whose reports were lost with the connection: orders\n"
    "placed elsewhere appear, rows no report touched are brought up to date.  It\n"
    "does not change a record that reports reached; query_reply() shows what the\n"
    "server holds of those.";

// The order logic's constants, from START to INFOR_SRC, in their order.
void copy_constants(nb::module_ m, nb::dict body, Desk &d) {
    // Read at once, so the logic class must already be in the module when this class body is
    // built.
    nb::object cls = m.attr(d.logic);
    // A class's `__dict__` keeps definition order, which is what makes a range between two names
    // meaningful. The list is a copy of the names alone.
    nb::object names = nb::steal(PySequence_List(get(cls, "__dict__").ptr()));
    if (!names.ptr()) kv::throw_python();
    bool inside = false;
    for (nb::handle name : nb::borrow<nb::list>(names)) {
        // Names ahead of START are passed over; once inside, the test is no longer made.
        if (!inside && !compare(name, nb::str("START"), Py_EQ)) continue;
        inside = true;
        body[name] = get(cls, nb::borrow<nb::str>(name).c_str());
        // Tested after the copy, so the end name is included: from A, START, B, INFOR_SRC, C the
        // body gets START, B and INFOR_SRC. Without INFOR_SRC the copy would run to the last name;
        // without START nothing is copied.
        if (compare(name, nb::str("INFOR_SRC"), Py_EQ)) break;
    }
}

}  // namespace

// Each entry pairs a Python signature with a shared C++ function and this desk, so one
// implementation serves every service. The parameter order is a contract: `run` picks its
// arguments by position. The number after the names is how many are required, self included:
// `query_reply` has eight and requires seven, leaving `workingorder` optional, while `query_match`
// requires all seven.
void define_methods(nb::module_ m, nb::dict body, Desk &d) {
    using kv::Kind;
    using kv::Wording;
    const Wording py = Wording::Python;
    if (d.carries_constants) copy_constants(m, body, d);
    kv::define_all(m, d.cls, body,
                   {
                       {{"_gavrel_on_message", {"self", d.message_param}, 2, py}, {d, &on_message}},
                       {{"order", {"self", "obj"}, 2, py, Kind::Method, d.order_doc}, {d, &order}},
                       {{"replace_order", {"self", "obj"}, 2, py, Kind::Method, d.replace_doc}, {d, &replace_order}},
                       {{"query_reply",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_order_time",
                          "end_order_time", "workingorder"},
                         7,
                         py,
                         Kind::Method,
                         kQueryReplyDoc},
                        {d, &query_reply}},
                       {{"query_match",
                         {"self", "actno", "num_of_query", "network_id_start", "network_id_end", "begin_match_time",
                          "end_match_time"},
                         7,
                         py,
                         Kind::Method,
                         kQueryMatchDoc},
                        {d, &query_match}},
                       {{"reload_working_orders", {"self"}, 1, py, Kind::Method, kReloadDoc}, {d, &reload_working_orders}},
                       {{"_normalize_orderreply", {"self", "orderreply"}, 2, py}, {d, &normalize_orderreply}},
                   });
}

namespace {

const kv::service::Channel kTradingChannel = {
    .spec = "ServiceSpec", .head_class = "Raw", .alive_names_api = false, .userid_bytes = true};

// The cast holds only for profiles built by `trading_profile`, which puts a TradingNames in `own`.
const TradingNames &names_of(const kv::service::Profile &p) { return *static_cast<const TradingNames *>(p.own); }

void methods_hook(const kv::service::Profile &p, nb::module_ m, nb::dict body) {
    define_methods(m, body, *names_of(p).desk);
}

// The order limiter and the HTTP client of the queries, made by every start.
void prepared_hook(const kv::service::Profile &p, nb::handle self, nb::handle settings) {
    // Both objects must exist before `started_hook` runs, because the reload's queries call the
    // limiter and then post through `hobrin`.
    const Desk &d = *names_of(p).desk;
    set(self, "_limmiter", call(global(d, "Limiter"), {get(settings, names_of(p).limit_key), nb::int_(1000)}));
    set(self, "hobrin", call(global(d, "Hobrin"), {get(settings, "url"), nb::str("")}));
}

// A started service loads the working orders, through the method a script
// sees.
void started_hook(const kv::service::Profile &, nb::handle self) { kv::call_method(self, "reload_working_orders", {}); }

// The requests on their way on a connection that dropped are in doubt: the
// order logic takes them out (a report naming one later is placed as any).
void disconnected_hook(const kv::service::Profile &p, nb::handle self) {
    // A desk without a report road, or whose road has no `withdraw_open`, has nothing to take out,
    // and the drop passes without touching the logic.
    const kv::orderkit::ReportRoad *road = fast(*names_of(p).desk).reports;
    if (!road || !road->withdraw_open) return;
    kv::Owned logic = get(self, "_replylogic");
    // A negative result means a Python exception is set, which is thrown on here.
    if (road->withdraw_open(logic.ptr()) < 0) kv::throw_python();
}

// Queries waiting on the server answer now, as ones made after the close.
void closing_hook(const kv::service::Profile &, nb::handle self) { kv::cancel_requests(get_or_none(self, "hobrin")); }

}  // namespace

// What differs between trading services comes from `n`; the channel, callbacks' names and hooks
// are common to them. `n` itself is copied, so the caller's may go, but the copy refers to the
// same desk, which must outlive the service.
kv::service::Profile trading_profile(const TradingNames &n) {
    return kv::service::Profile{
        .module = n.module,
        .cls = n.cls,
        .doc = n.doc,
        .log_file = n.log_file,
        .auth = n.auth,
        .host_key = n.host_key,
        .port_key = n.port_key,
        .servers_key = n.servers_key,
        .channel = &kTradingChannel,
        .heads = {"HEAD_CONNECTED", "HEAD_VIPMSG"},
        .streams = {},
        .callbacks = {{"on_error"},
                      {"on_connected"},
                      {"on_disonnected"},
                      {"on_reply", n.reply_record},
                      {"on_match", n.match_record}},
        .made = n.made,
        .error_label = "_gavrel_on_error -Exception ",
        .error_logs_first = true,
        .getters_refuse_always = false,
        .switch_ = {.checks_first = false, .pairs = false, .refusal = "不允許連線", .unknown = "不存在主機名稱"},
        .getters = {},
        .hooks = {.methods = methods_hook,
                  .prepared = prepared_hook,
                  .started = started_hook,
                  .disconnected = disconnected_hook,
                  .closing = closing_hook},
        // Kept as long as the process, as the profile is.
        .own = new TradingNames(n),
    };
}

}  // namespace kv::tradekit
