// Values that come from outside: the bodies of HTTP replies and the settings
// a login reply carries.  A reply may be anything; what is read from it
// either has the form its reader needs or fails with a short text that names
// what was wrong, never with the whole value in it.
#pragma once

#include <nanobind/nanobind.h>

namespace kv {
namespace nb = nanobind;

// json.loads(text) for a text or bytes body.  A body nested deeper than the
// interpreter's reader goes is a ValueError that says so (the reader itself
// raises RecursionError); every other failure is the reader's own.
nb::object read_json(nb::handle text);

// repr(value) bounded: long texts, big or deep containers shortened the way
// reprlib does, and the whole cut to about `limit` characters.  For naming a
// bad value in an error text.
nb::str short_repr(nb::handle value, Py_ssize_t limit = 40);

// What a numeric setting must be.
enum class SettingRule {
    non_negative,   // a finite number not below 0 (an interval, a limit)
    port,           // a whole number from 1 to 65535
};

// A numeric setting as a number: an int or a finite float, or a short text
// that reads as one; true and false are not numbers.  A port comes back as
// an int.  Anything else raises ValueError naming `key` and the value cut
// short.
nb::object setting_number(nb::handle value, const char *key, SettingRule rule);

}  // namespace kv
