// What the parts of the securities quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "quotekit/service.hpp"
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

// The module's state (made at load, kept as long as the process).
extern kv::quotekit::Module *g_module;
nb::object global(const char *name);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);

// Adds the subscriptions and the queries to the class body.
void define_operations(nb::module_ m, nb::dict cls);

}  // namespace kv::tavelo
