// Errors about texts that may be secret (a password, a text to sign or to
// encipher, a key): the interpreter's own error, without the text in it.
#pragma once

#include "support/support.hpp"

namespace kv {

// With a UnicodeEncodeError pending, replaces it by the same error (same
// encoding, positions, reason and message) whose `object` has every
// character outside the failing span masked with '*', so neither the error
// nor its text form carries the rest of the text.  Any other pending error
// is left as it is.
void mask_encode_error();

}  // namespace kv
