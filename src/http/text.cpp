/*
 * Escapes text for HTTP requests and picks one parameter out of a reply header, keeping no state
 * between calls. form_encode and wire_url share the percent-escape helper but not the set of bytes
 * they leave alone: "&" and "/" are escaped by the first and kept by the second, which expects an
 * already assembled URL. charset_of stands apart and only slices its input.
 */
#include "http/text.hpp"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace kv::http {

namespace {

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

const char kHex[] = "0123456789ABCDEF";

void put_escape(std::string &out, unsigned char c) {
    out += '%';
    // The unsigned type keeps both indexes within 0 to 15; "|" (0x7C) gives 7 and 12, hence "%7C".
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

}  // namespace

void form_encode(std::string &out, std::string_view s) {
    for (unsigned char c : s) {
        if (is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~')
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            put_escape(out, c);
    }
}

// `out` is untouched if the scheme or "://" check fails, but holds the part before the path if the
// host check fails.
std::string wire_url(std::string_view s, std::string &out) {
    std::size_t colon = s.find(':');
    std::string scheme(s.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (char &c : scheme) c = char(std::tolower((unsigned char) c));
    if (colon == std::string_view::npos || scheme.empty()) return "the URL has no scheme; http or https is needed";
    if (scheme != "http" && scheme != "https")
        return "URL scheme '" + scheme + "' is not supported; http or https is needed";
    if (s.substr(colon, 3) != "://") return "the URL has no host after its scheme";

    // Searching from colon + 3 skips the slashes of "://".
    std::size_t path = s.find_first_of("/?#", colon + 3);
    if (path == std::string_view::npos) path = s.size();
    out.assign(s.substr(0, path));
    for (unsigned char c : out)
        if (c <= 0x20 || c == 0x7F) return "the URL's host part holds a blank or a control character";
    for (std::size_t i = path; i < s.size(); ++i) {
        unsigned char c = (unsigned char) s[i];
        // A "%" without two hex digits after it is escaped itself, so "/100%" becomes "/100%25"
        // while "/a%20b" stays unchanged.
        if (c == '%' && i + 2 < s.size() && is_hex((unsigned char) s[i + 1]) && is_hex((unsigned char) s[i + 2]))
            out += '%';
        else if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}%", c))
            put_escape(out, c);
        else
            out += char(c);
    }
    return {};
}

std::string charset_of(std::string_view ct) {
    std::size_t pos = 0;
    while ((pos = ct.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::size_t b = ct.find_first_not_of(" \t", pos);
        if (b == std::string_view::npos) break;
        std::size_t e = ct.find(';', b);
        std::string_view param = ct.substr(b, e == std::string_view::npos ? ct.size() - b : e - b);
        // An empty "charset=" is skipped, and the search goes on to later parameters.
        if (param.size() > 8 && strncasecmp(param.data(), "charset=", 8) == 0) {
            std::string_view v = param.substr(8);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            // The size check keeps a lone quote from counting as both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

}  // namespace kv::http
