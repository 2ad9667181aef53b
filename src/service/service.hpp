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

#include "support/interp.hpp"
#include "support/support.hpp"

#include <vector>

namespace kv::service {
namespace nb = nanobind;

// One kind of data a service carries: the constructor attributes, what
// close empties and the record its callback receives come from the rows.  A
// field left null is not generated for that row.
struct Stream {
    const char *queue = nullptr;      // a new queue.Queue at construction
    const char *temp = nullptr;       // None at construction and after close
    const char *subscribes = nullptr; // the kind's subscription list: a new list at construction (what
                                      // close and a new connection do with it is the family's)
    const char *record = nullptr;     // the record its callback receives
    const char *callback = nullptr;   // the script's callback
};

// A script callback: its declared type and where None stands for it.
struct Callback {
    const char *name = nullptr;       // null: the callback of stream `kind`
    const char *record = nullptr;     // the record handed over; null: Any (or stream `kind`'s)
    bool on_instance = true;          // set to None by the constructor
    bool on_class = false;            // the class also carries None under the name
    int kind = -1;                    // the stream whose callback and record this is
};

// A getter of a subscription list.
struct ListGetter {
    const char *method;
    const char *list;
    const char *first_line;    // logged first
    const char *count_label;   // then this, a blank and the number of entries
    bool refusal_is_list;      // not entitled: a new empty list (else None)
    const char *doc;           // null: none
};

// The frame family of the channel: the class that builds the heartbeat
// and connecting frames and names the accepted heads.
struct Channel {
    const char *spec;                 // "QuoteSpec"
    const char *head_class = nullptr; // the class naming the accepted heads; null: `spec`
    bool alive_names_api = true;      // the heartbeat is built as alive("API"), else alive()
    bool userid_bytes = false;        // the connecting frame takes the user id UTF-8 encoded
    const char *event = "error";      // the connection handlers' second parameter
};

// How `set_sever_by_name` answers.
struct Switch {
    bool checks_first;        // entitlement tested before the begin line is logged
    bool pairs;               // answers (ok, text) pairs instead of True/False/None
    const char *refusal;      // not entitled: the text reported (null: Error.MSG011)
    const char *unknown;      // a name that is not in the table
};

// An attribute holding a new instance of a class of the module, built with
// no arguments.
struct Made {
    const char *name = nullptr;
    const char *cls = nullptr;
};

struct Profile;

// What a service adds to the shared life cycle.  Each hook runs with the
// GIL held, receives the service's profile and raises as a C++ exception.
struct Hooks {
    // Adds the service's own methods to the class body before the class is
    // made; a name the core defines is replaced in its place.
    void (*methods)(const Profile &p, nb::module_ m, nb::dict body) = nullptr;
    // `start`, before anything else: what an earlier start left.
    void (*restarting)(const Profile &p, nb::handle self) = nullptr;
    // `start`, once the client and the entitlement are set, before the
    // entitlement is tested.
    void (*prepared)(const Profile &p, nb::handle self, nb::handle settings) = nullptr;
    // `start`, entitled and with a server, just before `_connect`.
    void (*connecting)(const Profile &p, nb::handle self, nb::handle settings) = nullptr;
    // The last step of `start`, after `_connect`.
    void (*started)(const Profile &p, nb::handle self) = nullptr;
    // A new connection, before it is announced; not while close is under way.
    void (*connected)(const Profile &p, nb::handle self) = nullptr;
    // A new connection, after its connecting frame: the service's own frames
    // before the script's threads may write (the socket's gate, which the
    // hook may open itself while it holds its own lock).
    void (*registering)(const Profile &p, nb::handle self, nb::handle userid, nb::handle sock) = nullptr;
    // The connection dropped, or the service ended it to connect again (a
    // server switch: once the old connection is shut, before the new one is
    // made).  Before the script's callback hears of a drop; the script hears
    // nothing of a switch.  Not while close is under way.
    void (*disconnected)(const Profile &p, nb::handle self) = nullptr;
    // `close`, once the service is no longer entitled: the waits it ends.
    void (*closing)(const Profile &p, nb::handle self) = nullptr;
    // The last step of `close`.
    void (*closed)(const Profile &p, nb::handle self) = nullptr;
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
    const Channel *channel;
    const char *heads[2];      // attribute names of the accepted heads on the channel's head class
    std::vector<Stream> streams;
    std::vector<Callback> callbacks;
    Made made = {};                      // constructed after the callbacks
    const char *subscribes = nullptr;    // the one list of all subscriptions, or null
    int timeoutinterval = -1;            // the `timeoutinterval` attribute's start; negative: none
    const char *error_label;   // the error handler's report label
    bool error_logs_first;     // the error handler logs before it reports
    bool getters_refuse_always;// server getters refuse while not entitled even without on_error
    Switch switch_;
    std::vector<ListGetter> getters;
    Hooks hooks = {};
    // The family's own data for its hooks, or null.
    const void *own = nullptr;
};

// Makes the service class described by `p` in `m` (as `m.<cls>`), after
// the modules it uses have been imported into `m`'s name space.
void define_service(nb::module_ m, const Profile &p);

}  // namespace kv::service
