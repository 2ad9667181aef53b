// The life cycle every TCP service shares: construction, start, the server
// functions, the five client handlers with the throttled outage reports, the
// guarded script callbacks and close.
//
// A service is a plain class made at module load whose methods are C++.  Its
// whole script-visible state lives in the instance __dict__, read and written
// by attribute at every use, so a script or a test can read and replace any
// of it.  What differs between the services (texts, labels, settings keys,
// frames, the shape of the answers, what close resets, what is registered
// again after a reconnect) is one `Profile` of plain data per service.
#pragma once

#include "support/support.hpp"

#include <vector>

namespace kv::service {
namespace nb = nanobind;

// The initial value of one constructor attribute.
enum class Init { none, false_, zero, thirty, queue, list, made };

struct Attr {
    const char *name;
    Init init;
    const char *made = nullptr;   // Init::made: a new instance of this name of the module, built with no arguments
};

struct Callback {
    const char *name;
    const char *annotation;     // the declared type text
    bool class_default = false; // the class also carries None under the name
};

// One subscription list of the domestic quote service and the frames that
// register its entries again after a reconnect.
struct Relist {
    const char *list;     // "i020_subscribes"
    const char *code;     // "20": the plain request code
    const char *xcode;    // "X020", or null when the kind has no X form
    bool x_sends_none;    // an X product was stored but never registered for this kind
    bool kind_kept;       // the entry's product kind is the one it was subscribed with
};

// What the connected handler registers again.
enum class Walk { none, domestic, foreign };

// A getter of a subscription list.
struct ListGetter {
    const char *method;
    const char *list;
    const char *first_line;    // logged first
    const char *count_label;   // then this, a blank and the number of entries
    bool refusal_is_list;      // not entitled: a new empty list (else None)
    const char *doc;           // null: none
};

// The frame family of the channel (heartbeat and connecting frames).
enum class Channel { quote, trading, tavelo };

// How `set_sever_by_name` answers.
struct Switch {
    bool checks_first;        // entitlement tested before the begin line is logged
    bool pairs;               // answers (ok, text) pairs instead of True/False/None
    const char *refusal;      // not entitled: the text reported (null: Error.MSG011)
    const char *unknown;      // a name that is not in the table
};

struct Profile {
    const char *module;        // "korvane.quote.lumaro"
    const char *cls;           // "Lumaro"
    const char *doc;           // class help text, or null
    const char *log_file;      // "lumaro.txt"
    const char *auth;          // "auth_lumaro"
    const char *host_key;      // "lumaro_default_serverip"
    const char *port_key;
    const char *servers_key;   // "lumaro_server_list"
    Channel channel;
    const char *heads[2];      // attribute names of the accepted heads on the channel's spec class
    const char *bar_path;      // history-bar client path, or null
    const char *limit_key;     // trading: requests per 1,000 ms, or null
    std::vector<Attr> attrs;   // constructor attributes, in order
    std::vector<Callback> callbacks;
    const char *error_label;   // the error handler's report label
    bool error_logs_first;     // the error handler logs before it reports
    bool getters_refuse_always;// server getters refuse while not entitled even without on_error
    Switch switch_;
    std::vector<const char *> close_slots;   // set to None by close
    std::vector<const char *> close_lists;   // replaced by new lists by close
    Walk walk;
    std::vector<Relist> relists;             // Walk::domestic
    std::vector<ListGetter> getters;
    const char *after_connect = nullptr;   // method that `start` calls last, after `_connect`
};

// The two trading services differ in their names and texts only.
struct TradingNames {
    const char *module, *cls, *doc, *log_file;
    const char *auth, *host_key, *port_key, *servers_key, *limit_key;
    const char *reply_annotation, *match_annotation;
    const char *replylogic = nullptr;      // order logic class kept in `_replylogic`
    const char *after_connect = nullptr;
};
Profile trading_profile(const TradingNames &n);

// Makes the service class described by `p` in `m` (as `m.<cls>`), after the
// modules it uses have been imported into `m`'s name space.
void define_service(nb::module_ m, const Profile &p);

// Steps the services' own methods share: attributes read and written through
// the interpreter, the service's log and error callback.
nb::object get(nb::handle obj, const char *name);
nb::object get_or_none(nb::handle obj, const char *name);   // None when absent
void set(nb::handle obj, const char *name, nb::handle value);
bool truth(nb::handle v);
bool compare(nb::handle a, nb::handle b, int op);
bool equals_false(nb::handle v);                             // `v == False`
nb::str text(nb::handle v);                                  // str(v)
nb::object concat(std::initializer_list<nb::handle> parts);  // texts joined
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args);
void log(nb::handle self, nb::handle value);                 // self.logger.log(value) when there is a logger
void report(nb::handle self, nb::handle value);              // self.on_error(value) when it is set

// The service's one lock: the re-registration walk and every subscription
// change take it, so that a change made while the walk runs is neither lost
// nor sent twice.  It is a `threading.Lock`, never held across a script
// callback; waiting for it releases the GIL.
nb::object lock_of(nb::handle self);

// Records the product kind an index was subscribed with, so that the walk
// registers it again with that kind; forgets it with a null kind.  Call with
// the service lock held.
void remember_kind(nb::handle self, nb::handle index, nb::handle kind);

}  // namespace kv::service
