// The client facade, shared by the parts of the module korvane.korvane.
//
// Everything the facade keeps is script-visible: the attributes of the
// `Korvane` instance (its log, HTTP client, settings, flag and the seven
// services) and the module's own globals (the classes it builds and calls).
// Both are read by name at each use, exactly as code written in the module
// would see them, so a script or a test may replace any of them.  The facade
// holds no native state and takes no lock.
#pragma once

#include "support/globals.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"

#include <initializer_list>

namespace kv::facade {

namespace nb = nanobind;

// ---------------------------------------------------------------- helpers
//
// Attributes, truth, comparison, text and calls are the support library's
// (support/interp.hpp); these are the facade's own.

// The module's globals: g_globals->get("Hobrin") is `Hobrin` as code in the
// module would see it now (NameError when it is gone).  Bound at load.
extern kv::ModuleGlobals *g_globals;

// label + str(obj)
nb::str cat(const char *label, nb::handle obj);

// urllib.parse.quote(str(value), safe): percent-encoding, UTF-8.
nb::str quoted(nb::handle value, const char *safe);

// json.loads(text); a body nested too deeply is a ValueError that says so.
nb::object json_loads(nb::handle text);

// logger.log(line) when the facade has a log.
void write_log(nb::handle self, nb::handle line);
// on_error(text) when the script set one.
void notify(nb::handle self, nb::handle text);

// The first account of the settings' accounts (IndexError without text
// when there is none).
nb::object first_account(nb::handle settings);

// The foreign entitlement: auth_nuvart, else auth_sevrin.
bool foreign_allowed(nb::handle settings);

// ---------------------------------------------------------------- parts

// Settings classes: UserSettings and account.
void define_settings(nb::module_ m);

// Reads every setting the services use as a number (report spacing, ports,
// limits) once, storing each as a number; raises ValueError naming the key
// of the first that is not usable.
void check_settings(nb::handle settings);

// Product tables, getters and queries: methods added to `attrs`.
void define_products(nb::module_ m, nb::dict attrs);

// Login, logout and parse_version: methods added to `attrs`; the module
// function is set by define_version.
void define_session(nb::module_ m, nb::dict attrs);
void define_version(nb::module_ m);

}  // namespace kv::facade
