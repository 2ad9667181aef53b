// What the parts of the domestic quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "service/py.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <span>
#include <string>

namespace kv::lumaro {
namespace nb = nanobind;
// The services' X-product test, by its short name.
using kv::service::is_x_product;

// The names of the module's namespace its code reads (bound once at load;
// kept as long as the process): g_globals->get("Common") is `Common` as
// module-level code would see it now.
extern kv::ModuleGlobals *g_globals;

// The message kinds, in the order of the profile's streams.
using Kind = kv::quotekit::Kind;
inline constexpr int kKinds = 8;
std::span<const Kind> kinds();
// The kind whose codes hold `code`, or -1.
int kind_of(std::string_view code);

// Empties every pending reply and reply queue: what an earlier connection
// left there can answer no later query.
void forget_replies(nb::handle self);

// Reads the record classes and `Common` of the record module as loaded;
// the record classes are then read from `self_module`'s namespace at each use.
// `table`: the kinds, made from the profile's streams.
void bind_records(nb::module_ self_module, nb::module_ records, std::span<const Kind> table);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);
// Adds the subscriptions, queries, history bars and frame handler to the
// class body.
void define_operations(nb::module_ m, nb::dict cls);

}  // namespace kv::lumaro
