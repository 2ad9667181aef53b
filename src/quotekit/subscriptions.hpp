// The subscription engine of the quote services: subscribe and unsubscribe
// as rows of a table, the one rule for a change made while the connection is
// down, and the re-registration of every stored subscription at a new
// connection.
//
// A row is one method (its texts, the codes it registers, the lists it
// changes); what the rows of one service share (their arguments, the log
// lines, how an entry and its frames are made) is one `SubscriptionShape`.
//
// The guarantees, the same for every row:
//   - a service that is not entitled answers (False, Error.MSG011), reported;
//   - a subscription over the settings' limit is refused unless its entry is
//     already listed;
//   - every frame of a change is built before anything is written or listed:
//     an entry no frame can carry is refused also while the change would
//     only be listed;
//   - frames and lists change together under the service's subscription lock
//     (`change`), so that the walk at a new connection sees a change whole
//     or not at all;
//   - a failure is reported and logged with the row's label and answers
//     (False, the row's text + the failure).
#pragma once

#include "quotekit/queries.hpp"
#include "support/args.hpp"
#include "support/attach.hpp"
#include "support/globals.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kv::quotekit {
namespace nb = nanobind;

struct Subscription;

// What an entry holds beside its place in the lists.
enum class Holds : unsigned char {
    nothing,
    kind,    // the product kind it was subscribed with, replaced by each subscription
    codes,   // the codes of every kind subscribed, in order; it stays listed while it holds any
};

struct SubscriptionShape {
    const char *owner;                     // the class, for argument errors ("Lumaro")
    std::vector<const char *> params;      // the parameters after self
    std::vector<std::size_t> exact_texts;  // arguments that must be exactly str (checked first)
    std::vector<Piece> pieces;             // begin and finished lines: label, pieces, word
    const char *begin_word;
    const char *finish_word;
    const char *spec;                      // the frame class ("QuoteSpec")
    const char *heads[2];                  // its register and unregister heads
    // Optional, after the begin line: a refusal text, reported.
    nb::object (*refusal)(nb::handle self, Args a) = nullptr;
    // The entry the lists hold for the arguments.
    nb::object (*entry)(const Subscription &s, Args a) = nullptr;
    // Optional, subscriptions only, after the limit: a refusal text, not reported.
    nb::object (*check)(nb::handle self, Args a) = nullptr;
    // The frames of row `s` for `entry`, appended to `out`; `held` receives
    // what the entry holds by it (Holds::kind: the kind; Holds::codes: a list).
    void (*frames)(const Subscription &s, nb::handle spec, nb::handle head, nb::handle userid, Args a, nb::handle entry,
                   nb::object &held, std::vector<nb::object> &out) = nullptr;
    // The help text of a row.
    std::string (*doc)(const Subscription &s) = nullptr;
    kv::ModuleGlobals *globals = nullptr;  // `Error`, `Common` and the frame class
};

struct Subscription {
    const SubscriptionShape *shape;
    const char *method;
    bool subscribe;
    const char *label;             // the lines' first piece
    const char *fail_label;        // before a failure's text to on_error and the log
    const char *fail_text;         // before a failure's text in the answer
    std::vector<const char *> lists;   // the lists the entry joins or leaves
    const char *limit_list = nullptr;  // the list the limit counts; null: no limit
    Holds holds = Holds::nothing;
    const void *own = nullptr;     // the service's data for its frames and help text
};

// Adds a method per row to a class body.
void define_subscriptions(nb::module_ m, nb::handle body, std::span<const Subscription> rows);

// ---------------------------------------------------------------- re-registration

// A list whose entries a new connection registers again: the frames of one
// entry, with what it holds (null when it holds nothing).
struct Again {
    const char *list;
    Holds holds = Holds::nothing;   // what its entries hold
    const void *own = nullptr;
    void (*frames)(const Again &g, nb::handle spec, nb::handle head, nb::handle userid, nb::handle entry,
                   nb::handle held, std::vector<nb::object> &out) = nullptr;
};

struct Walk {
    const char *spec;                  // the frame class
    const char *head;                  // the register head
    std::vector<Again> lists;
    // Each entry under its own guard: one that cannot be registered is
    // reported once the walk is over, and the next is registered.
    bool guard_each = false;
    kv::ModuleGlobals *globals = nullptr;
};

// Registers every stored subscription again on a new connection's socket,
// under the subscription lock, and then opens the socket's gate while it
// still holds the lock: a subscription made meanwhile is either in the lists
// the walk read (and only listed) or written after the walk.
void register_again(const Walk &w, nb::handle self, nb::handle userid, nb::handle sock);

// Empties the subscription lists and what their entries hold (close).
void forget_subscriptions(nb::handle self, std::span<const char *const> lists);

}  // namespace kv::quotekit
