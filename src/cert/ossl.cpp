/*
 * Creates one OpenSSL library context for the process and turns library and system errors into
 * Outcome values. The first call to context() or legacy_available() loads the providers; later
 * calls read the same static record. Errors are taken from OpenSSL's per-thread queue, so a
 * failure has to be reported on the thread where it happened. The text helpers return strings that
 * own their bytes.
 */
#include "cert/ossl.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstring>

namespace kv::cert {

namespace {

struct Context {
    OSSL_LIB_CTX *ctx = nullptr;
    bool legacy = false;
};

const Context &the_context() {
    // Made once and kept for the life of the process: providers must stay
    // loaded while any key made in the context is alive.
    static const Context made = [] {
        Context c;
        c.ctx = OSSL_LIB_CTX_new();
        // With a null ctx, Scope leaves the thread's default context as it is.
        if (!c.ctx) return c;
        OSSL_PROVIDER_load(c.ctx, "default");
        c.legacy = OSSL_PROVIDER_load(c.ctx, "legacy") != nullptr;
        // A missing legacy provider leaves errors queued, which a later unrelated failure would
        // quote as its reason.
        ERR_clear_error();
        return c;
    }();
    return made;
}

}  // namespace

OSSL_LIB_CTX *context() { return the_context().ctx; }

bool legacy_available() { return the_context().legacy; }

Outcome failure(Fail kind, std::string msg) {
    Outcome o;
    o.kind = kind;
    o.msg = std::move(msg);
    return o;
}

std::string take_ossl_error() {
    // The queue hands out the oldest error first, so the loop ends with the newest one.
    unsigned long last = 0, e;
    while ((e = ERR_get_error()) != 0) last = e;
    if (!last) return "";
    const char *reason = ERR_reason_error_string(last);
    if (reason) return reason;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

Outcome ossl_failure(Fail kind, std::string what) {
    std::string why = take_ossl_error();
    if (!why.empty()) what += " (" + why + ")";
    return failure(kind, std::move(what));
}

Outcome os_failure(int err, std::string what) {
    Outcome o = failure(Fail::Os, std::move(what));
    o.err = err;
    return o;
}

std::string base64(std::string_view bytes) {
    // In pieces of a multiple of three bytes, each well inside the int
    // length the encoder takes; the pieces' texts join seamlessly.
    constexpr std::size_t kPiece = 3u << 20;
    // One extra byte for the NUL that the encoder writes: 4 input bytes need 4 * 2 + 1 = 9, and
    // resize() trims to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t len = std::min(kPiece, bytes.size() - at);
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()) + written,
                                reinterpret_cast<const unsigned char *>(bytes.data()) + at, (int) len);
        written += n < 0 ? 0 : (std::size_t) n;
    }
    out.resize(written);
    return out;
}

std::string hex_lower(const unsigned char *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, (std::size_t) n) : std::string();
}

}  // namespace kv::cert
