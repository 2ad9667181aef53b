/*
 * Reads a 256-bit key from hexadecimal text and enciphers texts under such a key with OpenSSL. The
 * seal writes nonce, ciphertext and tag into one string, and each call makes its own nonce and
 * cipher context, so calls share no state.
 */
#include "cert/aesgcm.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kv::cert {

namespace {

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

constexpr int kNonce = 12;
constexpr int kTag = 16;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_hex_key(std::string_view text, AesKey &key) {
    if (text.size() != 2 * key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Earlier digits have already filled part of the key, so all of it is wiped; a text of
            // the wrong length returns sooner and leaves `key` untouched.
            OPENSSL_cleanse(key.data(), key.size());
            return false;
        }
        key[i] = (unsigned char) (hi * 16 + lo);
    }
    return true;
}

Outcome aes256_gcm_seal(const AesKey &key, std::string_view plain, std::string &out) {
    // The cipher takes an int length; a longer text would be enciphered cut short.
    if (plain.size() > kMaxContent) return failure(Fail::Value, "the text is too long to encipher");
    // Sized once, so the pointers into it stay valid: a 5-byte text gives 12 + 5 + 16 = 33 bytes,
    // the tag at offset 17.
    out.assign(kNonce + plain.size() + kTag, '\0');
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    auto *body = nonce + kNonce;
    if (RAND_bytes(nonce, kNonce) != 1) return ossl_failure(Fail::Runtime, "no random source for the nonce");
    Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // The nonce length must be set before the nonce goes in, and the tag exists only after the
    // final step. GCM adds no padding, so the tag starts right behind plain.size() bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char *>(plain.data()),
                          (int) plain.size()) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + plain.size()) != 1)
        return ossl_failure(Fail::Runtime, "AES-256-GCM failed");
    return ok();
}

}  // namespace kv::cert
