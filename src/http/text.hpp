// The texts of a request and a reply that are HTTP's own: a URL in wire
// form, a form-encoded value, the charset of a Content-Type.  Plain C++.
#pragma once

#include <string>
#include <string_view>

namespace kv::http {

// `url` ready for the wire into `out`, or the reason it cannot be sent.
// Only http and https are accepted.  After the host, bytes that a URL cannot
// carry literally (blanks, controls, non-ASCII, "|", quotes, braces, ...) are
// percent-encoded; reserved characters and existing %XX escapes stay as they
// are.  Returns "" on success, else why (a message that quotes nothing of
// the URL but its scheme).
std::string wire_url(std::string_view url, std::string &out);

// Appends the form encoding of `s`: letters, digits and "_.-~" stay, a blank
// becomes "+", every other byte "%XX".
void form_encode(std::string &out, std::string_view s);

// The charset parameter of a Content-Type value (quotes removed), or "".
std::string charset_of(std::string_view content_type);

}  // namespace kv::http
