// What the parts of the securities quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "quotekit/service.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <span>
#include <string_view>

namespace kv::tavelo {
namespace nb = nanobind;

// One side of a data kind: listed or over the counter.
struct Side {
    const char *format;     // the code's `Format` constant, also its `TaveloSpec.TransCode` member
    const char *code;       // the record code as the channel writes it ("6")
    const char *callback;   // the script's callback of its real-time records
    // Where the side's records are not the kind's: their class, field table
    // and reply queue.
    const char *record = nullptr;
    std::span<const Column> fields = {};
    const char *queue = nullptr;
};

// What the subscriptions and queries of a kind name.
enum class Item { none, stock, index };

// One data kind of the channel, written once: its listed and OTC codes side
// by side, sharing the kind's record class and reply queue unless a side
// names its own.  The module's kinds (quotekit::Stream rows: `Format`, the
// queues, the callbacks, the decoder), the subscriptions' codes and the
// queries are made from these rows.
struct SecurityKind {
    Item item;
    const char *record;     // null: a code the channel defines and nothing decodes
    std::span<const Column> fields;
    const char *queue;
    Side sides[2];
};

inline constexpr std::size_t kListed = 0, kOtc = 1;
inline constexpr std::size_t kRows = 5;
extern const SecurityKind kKinds[kRows];

// The index among the module's kinds of row `row`'s side `side`.
constexpr std::size_t kind_at(std::size_t row, std::size_t side) { return 2 * row + side; }

// The module's state (made at load, kept as long as the process).
extern kv::quotekit::Module *g_module;
nb::object global(const char *name);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);

// Adds the subscriptions and the queries to the class body.
void define_operations(nb::module_ m, nb::dict cls);

}  // namespace kv::tavelo
