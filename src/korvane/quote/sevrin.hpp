// What the parts of the foreign quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "quotekit/service.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"

#include <span>

namespace kv::sevrin {
namespace nb = nanobind;

// The module's state (made at load, kept as long as the process).
extern kv::quotekit::Module *g_module;

// The data kinds, in the order of the profile's streams: trade, bids,
// offers, implied, high and low, open and close, settlement.
inline constexpr std::size_t kKinds = 7;

// Binds the contract class of the record module as loaded and as the
// module's namespace holds it.
void bind_contract(nb::module_ self_module, nb::module_ records);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);

// A contract text holding a field or package separator would shift the
// fields of the frames it goes into: the refusal text naming the argument,
// or a null object when the texts at `args` (with their parameter names)
// are clean.
nb::object separator_refusal(kv::Args a, std::initializer_list<std::pair<std::size_t, const char *>> args);

// Adds subscribe and unsubscribe to the class body.
void define_subscriptions(nb::module_ m, nb::dict body);

// Adds the subscriptions, queries and bar history to the class body.
void define_operations(nb::module_ m, nb::dict body);

}  // namespace kv::sevrin
