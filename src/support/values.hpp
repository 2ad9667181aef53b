// Wire numbers: the number readers of korvane.core.common (parse_float,
// parse_number) and the interpreter's own int() and float(), each with a
// short path for the plain decimal texts that market data carries and the
// interpreter's own reader for everything else, so every result and every
// error is exactly what the slow form would give.
#pragma once

#include "support/support.hpp"

namespace kv {

// ---------------------------------------------------------------- numbers
//
// Each returns a new reference, or null with the error indicator set.

// Wire text to float: blank text and None give 0.0, other text is read with
// the interpreter's float reader; an int or float gives float(value).
PyObject *parse_float(PyObject *value);

// Wire text to int: blank text and None give 0, other text is read like
// int(value); a plain decimal with an all-zero fraction gives its whole part.
PyObject *parse_number(PyObject *value);

// The interpreter's int(value) and float(value), exact objects of the type
// passed through unchanged.
PyObject *int_of(PyObject *value);
PyObject *float_of(PyObject *value);

}  // namespace kv
