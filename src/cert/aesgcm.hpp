// AES-256-GCM sealing of short texts.
#pragma once

#include "cert/ossl.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kv::cert {

using AesKey = std::array<unsigned char, 32>;

// Exactly 64 hexadecimal digits (either case), nothing else.
bool parse_hex_key(std::string_view text, AesKey &key);

// A fresh random 12-byte nonce, then the ciphertext, then the 16-byte tag.
Outcome aes256_gcm_seal(const AesKey &key, std::string_view plain, std::string &out);

}  // namespace kv::cert
