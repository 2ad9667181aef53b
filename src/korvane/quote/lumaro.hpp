// What the parts of the domestic quote module share.
#pragma once

#include "quotekit/decoder.hpp"
#include "service/py.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"

#include <string>

namespace kv::lumaro {
namespace nb = nanobind;
// The services' shared steps, by their short names.
using kv::service::call;
using kv::service::compare;
using kv::service::concat;
using kv::service::equals_false;
using kv::service::get;
using kv::service::get_or_none;
using kv::service::lock_of;
using kv::service::log;
using kv::service::remember_kind;
using kv::service::report;
using kv::service::set;
using kv::service::text;
using kv::service::truth;
using kv::service::Held;
using kv::service::is_x_product;

// The names of the module's namespace its code reads (bound once at load;
// kept as long as the process).
extern kv::ModuleGlobals *g_globals;

// A name of the module's namespace, as module-level code would see it now.
nb::object global(const char *name);

nb::object call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args);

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
