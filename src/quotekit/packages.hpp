// Cutting market-data bodies into packages and packages into fields.
//
// The quote channels carry frames of a fixed header, a text body and one end
// byte.  A real-time body is a list of packages separated by "|" (the piece
// before the first "|" is not a package); a package or a query reply is a
// kind code followed by fields.  Everything here works on byte views of the
// frame: "|", "@" and the kind codes are ASCII, so cutting the UTF-8 bytes
// gives the same pieces as cutting the decoded text.
#pragma once

#include "support/support.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv::quotekit {

// The text of a frame after its `header` bytes, with the end byte `end` cut
// off when the frame ends in it.  Empty when the frame is no longer than the
// header.
std::string_view body_of(std::string_view frame, std::size_t header, char end);

// Whether every byte of `s` is below 0x80 (eight bytes at a time).
inline bool is_ascii(std::string_view s) {
    const char *p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) & 0x80) return false;
    return true;
}

// Raises the interpreter's UnicodeDecodeError, exactly as bytes.decode()
// would, when `text` is not valid UTF-8.
void check_utf8(std::string_view text);

// A record: its kind code (the first 2 characters, or 4 when the first is
// "X") and the rest.  A record shorter than its code gives a shorter code
// and an empty rest.  A code holding non-ASCII bytes matches no kind.
struct Record {
    std::string_view code;
    std::string_view detail;
};
Record split_code(std::string_view record);

// Calls `fn(piece, last)` for each package of a real-time body: every piece
// after the first "|".  A body without "|" has none.
template <class F>
void for_each_package(std::string_view body, F &&fn) {
    std::size_t bar = body.find('|');
    if (bar == std::string_view::npos) return;
    std::size_t from = bar + 1;
    for (;;) {
        std::size_t next = body.find('|', from);
        if (next == std::string_view::npos) {
            fn(body.substr(from), true);
            return;
        }
        fn(body.substr(from, next - from), false);
        from = next + 1;
    }
}

// A text from valid UTF-8 bytes.  New reference.
nb::object text_of(std::string_view bytes);

// The fields of `detail` split at `sep`, as a new list of texts.
nb::object field_list(std::string_view detail, char sep);

}  // namespace kv::quotekit
