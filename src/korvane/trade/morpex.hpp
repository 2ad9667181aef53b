// The parts of the domestic trading service beyond the shared life cycle:
// the report channel (morpex.channel.cpp), order entry (morpex.orders.cpp),
// the order and match queries and the working-order reload
// (morpex.queries.cpp).  Each method reads the service's attributes and the
// module's names (Brisen, ServiceSpec, Common, the trade records, ...) at
// every use, so what a script replaced is what the method uses.
#pragma once

#include "service/service.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/support.hpp"

#include <string>

namespace kv::morpex {
namespace nb = nanobind;
// The names of the module korvane.trade.morpex's namespace its code reads,
// bound while it loads.
extern kv::ModuleGlobals *g_globals;

// self.<name>, or None when unset; `dict.get(key)` for any mapping (None
// when absent).
nb::object lookup(nb::handle mapping, nb::handle key);

// The account of `actno` in the settings: looked up as given, then (for a
// text with blanks around it) trimmed.  None when there is none.
nb::object account_of(nb::handle settings, nb::handle actno);

// The methods, their arguments bound as declared in morpex.cpp (the
// instance first).
nb::object on_message(kv::Args a);
nb::object order(kv::Args a);
nb::object replace_order(kv::Args a);
nb::object query_reply(kv::Args a);
nb::object query_match(kv::Args a);
nb::object reload_working_orders(kv::Args a);
nb::object normalize_orderreply(kv::Args a);

}  // namespace kv::morpex
