// Big5 text from the wire.
//
// The broker writes its texts in Big5, but some names (a company such as
// "宏碁") use byte pairs that only the wider Traditional Chinese code page
// defines.  Every Big5 decode in the library goes through `big5`: the strict
// Big5 codec reads the text, and only a byte pair that Big5 does not define
// is read with the code page, so every pair Big5 defines keeps its Big5
// reading.  A pair that neither defines raises the Big5 codec's
// UnicodeDecodeError, its position counted in the whole text.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace kv {

// The text of `raw`; throws nb::python_error (UnicodeDecodeError) as above.
nanobind::object big5(std::string_view raw);

// Whether `big5` reads the byte pair (lead, trail) as one character: a pair
// Big5 or the code page defines.  With the GIL held.
bool big5_pair(unsigned char lead, unsigned char trail);

}  // namespace kv
