// What the parts of the securities quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <string_view>

namespace kv::tavelo {
namespace nb = nanobind;

// The record codes of the channel: for each, the record it becomes, the
// reply queue its answers wait in and the script's callback for its
// real-time records.  Listed and over-the-counter records of one record type
// share a queue; their callbacks differ.
inline constexpr int kCodes = 8;
extern const kv::quotekit::Kind kCodeTable[kCodes];
// The row whose code is exactly `code`, or -1.
int code_of(std::string_view code);

// The names of the module's namespace its code reads (bound once at load;
// kept as long as the process).
extern kv::ModuleGlobals *g_globals;
nb::object global(const char *name);

// Reads the record classes of the record module as loaded; the record
// classes are then read from `self_module`'s namespace at each use.
void bind_records(nb::module_ self_module, nb::module_ records);

// Empties the reply queues: what an earlier connection (or login) left
// there answers no later query.
void forget_replies(nb::handle self);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);

// Adds the subscriptions, the subscription getter's help text, the queries
// and the frame handler to the class body.
void define_operations(nb::module_ m, nb::dict cls);

}  // namespace kv::tavelo
