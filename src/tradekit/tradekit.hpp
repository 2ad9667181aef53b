// The trading core: what the domestic and the foreign trading services add
// to the shared life cycle of src/service, written once.
//
//   the report channel   (channel.cpp)  the connected frame's prefix and one
//                                       report subscription per account; order
//                                       reports, match reports and order answers
//                                       applied by the order logic, then handed
//                                       to on_reply / on_match
//   order entry          (orders.cpp)   the chain of checks, the packet, signing,
//                                       numbering and one whole-frame write
//   queries and reload   (queries.cpp)  the order and match queries over HTTP and
//                                       the working-order reload built on them
//
// What differs between the two services (function codes, record and class
// names, the packet's fields, texts, the order of a report and a log line)
// is one `Desk` row each, side by side in desks.cpp.  Each method body
// receives its row; it reads the service's attributes and the module's names
// (the order logic class, ServiceSpec, Common, the trade records, ...) at
// every use, so what a script replaced is what the method uses.
#pragma once

#include "service/service.hpp"
#include "support/attach.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"

#include <span>
#include <string>

namespace kv::tradekit {
namespace nb = nanobind;
// The interpreter vocabulary, by its short names.
using kv::call;
using kv::compare;
using kv::concat;
using kv::equals_false;
using kv::get;
using kv::get_or_none;
using kv::log;
using kv::report;
using kv::set;
using kv::text;
using kv::truth;

// The texts of one order operation.
struct OrderTexts {
    const char *label;          // "order": the begin line and the send log line's head
    const char *refusal;        // "order - ": before a refusal's text to on_error
    const char *failure;        // before a signing or sending failure's text to on_error
    bool failure_reports_first; // such a failure goes to on_error before the log
    const char *sign_error;     // "orderSend -sign error "
    const char *exception;      // "orderSend -Exception "
};

// One query over HTTP.
struct Query {
    const char *name;         // "query_reply"
    const char *refusal;      // the head of the refusal texts to on_error
    const char *time_begin;   // route keys of the time range
    const char *time_end;
    const char *route;        // "/DOrderReply?investorNo="
    const char *record;       // row record
    const char *reply;        // reply record
    std::span<const char *const> keys;
    bool reports_first;       // the failure guard reports before it logs
};

// How the product kind of a new order is told.
enum class KindRule : unsigned char {
    Product,   // Common.get_productkind(obj.productid)
    Legs,      // the legs: one leg "1" for a future ("F"), else "2"; two legs
               // by the second leg's putorcall2, "3" for a future, else "4"
};

// How an order answer ("200") is read.
enum class AnswerRule : unsigned char {
    Every,       // every answer is a refusal, handed to on_reply
    CodeZero,    // a code of "0" or all zeros accepts: nothing is handed on
};

struct Desk {
    const char *cls;          // the service class ("Morpex")
    const char *order_doc;    // help texts of the two order operations
    const char *replace_doc;
    const char *logic;        // the order logic class ("Brisen")
    const char *response;     // the order operations' answer record
    // The report channel.
    const char *message_param;   // the frame handler's parameter name
    const char *reply_code;   // order report function code ("300")
    const char *reply_report; // the order logic's nested report record
    const char *match_code;
    const char *match_report;
    AnswerRule answers;
    // Order entry.
    OrderTexts order, replace;
    const char *packet;       // the order logic's nested packet class
    bool symbol_check;        // a new order's first leg passes Common.check_symbol first
    KindRule kind_rule;
    std::span<const char *const> new_fields;       // copied from the request into a new order's packet
    std::span<const char *const> tracked_fields;   // carried from the tracked order into a change's packet
    bool price_base;          // the packet carries pricebase 0 and the request's stopprice
    const char *signed_id;    // the packet's `id` when signing; null: the settings' signid
    // Queries and reload.
    Query reply_query, match_query;
    std::span<const char *const> float_fields;    // normalised with Common.parse_float
    std::span<const char *const> number_fields;   // normalised with Common.parse_number
    bool carries_constants;   // the service class carries the order logic's constants
    // The module's names, bound while the module loads.
    kv::ModuleGlobals *globals = nullptr;
};

extern Desk domestic;
extern Desk foreign;

inline nb::object global(const Desk &d, const char *name) { return d.globals->get(name); }

// `dict.get(key)` for any mapping (None when absent).
nb::object lookup(nb::handle mapping, nb::handle key);

// The account of `actno` in the settings: looked up as given, then (for a
// text with blanks around it) trimmed.  None when there is none.
nb::object account_of(nb::handle settings, nb::handle actno);

// The methods, their arguments bound as declared in define_methods (the
// instance first).
nb::object on_message(Desk &d, kv::Args a);
nb::object order(Desk &d, kv::Args a);
nb::object replace_order(Desk &d, kv::Args a);
nb::object query_reply(Desk &d, kv::Args a);
nb::object query_match(Desk &d, kv::Args a);
nb::object reload_working_orders(Desk &d, kv::Args a);
nb::object normalize_orderreply(Desk &d, kv::Args a);

// Binds the names the desk's code reads in the service module `m`; call
// while it loads, before define_service.
void bind(nb::module_ m, Desk &d);

// Adds the desk's methods (and, when it carries them, the order logic's
// constants) to the class body of its service.
void define_methods(nb::module_ m, nb::dict body, Desk &d);

// The profile of a trading service on the shared life cycle: the two
// services differ in their names and texts only, and in their desk.
struct TradingNames {
    const char *module, *cls, *doc, *log_file;
    const char *auth, *host_key, *port_key, *servers_key;
    const char *limit_key;     // requests per 1,000 ms in the settings
    const char *reply_record, *match_record;
    kv::service::Made made = {};   // the order logic kept beside the service
    Desk *desk = nullptr;
};
kv::service::Profile trading_profile(const TradingNames &n);

// What a trading service keeps per instance beside its attributes: the
// account each report subscription of the current connection was sent for,
// by its sequence number.  Receive thread only.
struct Subscribed {
    static constexpr const char *kName = "korvane.tradekit.Subscribed";
    nb::object accounts = nb::dict();
    int traverse(visitproc visit, void *arg) const { return kv::visit(accounts, visit, arg); }
    void clear() { accounts.reset(); }
};
inline nb::dict subscribed(nb::handle self) {
    return nb::borrow<nb::dict>(kv::Attached<Subscribed>::of(self).accounts);
}

}  // namespace kv::tradekit
