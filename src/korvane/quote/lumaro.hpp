// What the parts of the domestic quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "quotekit/service.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <span>
#include <vector>
#include <string>

namespace kv::lumaro {
namespace nb = nanobind;
// The X-product test, by its short name.
using kv::quotekit::is_x_product;

// The module's state (made at load, kept as long as the process):
// g_module->globals.get("Common") is `Common` as module-level code would see
// it now.
extern kv::quotekit::Module *g_module;

// The message kinds, in the order of the profile's streams.
using Kind = kv::quotekit::Kind;
inline constexpr int kKinds = 8;
std::span<const Kind> kinds();
// The kind whose codes hold `code`, or -1.
int kind_of(std::string_view code);

// The frames that register `id` again on a new connection, for the stream
// (a service::Stream) of `g`: as its subscription sent them.
void register_frames(const kv::quotekit::Again &g, nb::handle spec, nb::handle head, nb::handle userid, nb::handle id,
                     nb::handle held, std::vector<nb::object> &out);

// The frame handler's body: (self, message).
nb::object on_message(kv::Args a);
// Adds the subscriptions, queries and history bars to the class body.
void define_operations(nb::module_ m, nb::dict cls);

}  // namespace kv::lumaro
