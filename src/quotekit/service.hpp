// What the quote kit adds to the shared life cycle of src/service: the
// module state every quote service keeps (`Module`), and the hooks every
// quote service runs (re-registration at a new connection, the bar-history
// client, what close empties, the replies an earlier connection left), from
// one `QuoteProfile` per service.
#pragma once

#include "quotekit/decoder.hpp"
#include "quotekit/streams.hpp"
#include "quotekit/subscriptions.hpp"
#include "service/service.hpp"
#include "support/globals.hpp"

namespace kv::quotekit {
namespace nb = nanobind;

// The frame family of the futures quote channels.
inline const kv::service::Channel kQuoteChannel = {.spec = "QuoteSpec"};

// The state of a quote service module, the same for every one: made while
// the module loads, kept for the life of the process.  Call its members with
// the GIL held.
struct Module {
    kv::ModuleGlobals globals;            // the names of the module's namespace its code reads
    std::span<const Stream> streams;      // its kinds, as its profile writes them
    Decoder *decoder = nullptr;           // its kinds, their record classes and callbacks
    std::vector<PyObject *> slots;        // per kind, the pending reply's name (interned), or null
    std::vector<PyObject *> queues;       // per kind, the reply queue's name (interned)
    PyObject *failure_label = nullptr;    // "gavrel_on_message -Exception "

    // A failure of a frame, a package or a record: reported and logged; a
    // failure of the report itself leaves the handler.
    void report_failure(nb::handle self, nb::python_error &e) const;
    // Empties every pending reply and reply queue: what an earlier connection
    // left there answers no later query.
    void forget_replies(nb::handle self) const;
};

struct QuoteProfile {
    std::vector<Stream> streams;        // the kinds, written once
    // The kinds' indices in the order `Format` lists them, where it is not
    // theirs (empty: theirs).
    std::vector<std::size_t> format_order;
    Walk walk;                          // what a new connection registers again
    const char *bar_path = nullptr;     // the bar-history client's path, or null
    // Adds the service's own methods to the class body.
    void (*methods)(nb::module_ m, nb::dict body) = nullptr;
    // The frame handler's body: (self, message).
    nb::object (*on_message)(Args a) = nullptr;
    Module *module = nullptr;           // set by define_module
};

// What a quote service module loads beside its profile.
struct Loading {
    std::initializer_list<const char *> reexports;   // modules whose public names it takes
    std::initializer_list<const char *> names;       // the names its code reads (Module::globals)
    const char *records;                             // its record module
};

// Loads a quote service module into `m`: the names of the modules it
// re-exports, its module state `out` (bound first, so that the profile's
// methods hook may read it), `Format` and the service class of the profile
// `p` (whose `own` is `q`, and whose streams are made from q's), and the
// decoder of q's kinds bound to the record module.
void define_module(nb::module_ m, Module &out, const kv::service::Profile &p, QuoteProfile &q, const Loading &l);

// A product identifier of more than five characters whose fifth character,
// upper-cased, is "X".
bool is_x_product(nb::handle id);

// The hooks of a quote service whose Profile::own is its QuoteProfile.
kv::service::Hooks quote_hooks();

// `p` completed as the quote service named `name` ("sevrin"): the module
// "korvane.quote.sevrin", the log file "sevrin.txt", the entitlement
// "auth_sevrin", the settings' server keys "sevrin_default_serverip",
// "sevrin_default_serverport" and "sevrin_server_list"; the quote hooks,
// with `q` as the profile's own.
kv::service::Profile quote_profile(const char *name, QuoteProfile &q, kv::service::Profile p);

// `p` as a quote service whose subscriptions are one list, "subscribes",
// read by `get_subscribe` (help text `doc`): a client error is reported
// under the message handler's label and logged first, the server getters
// refuse only where `on_error` is set, the server switch answers a flag,
// and queries wait 30 s.
kv::service::Profile one_list(const char *doc, kv::service::Profile p);

}  // namespace kv::quotekit
