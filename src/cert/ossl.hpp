// Small OpenSSL helpers shared by the certificate code: owning pointers, the
// library context that every certificate operation runs in, error texts and
// the outcome type that the operations hand back.
//
// Nothing here touches the interpreter, so all of it may run with the GIL
// released.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace kv::cert {

// ---------------------------------------------------------------- ownership

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T *p) const noexcept {
        Free(p);
    }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkcs12 = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;

// A byte string that is wiped when it goes away (passwords).
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view s) : s_(s) {}
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    Secret &operator=(Secret &&o) noexcept {
        wipe();
        s_ = std::move(o.s_);
        o.wipe();
        return *this;
    }
    ~Secret() { wipe(); }
    std::string_view view() const { return s_; }
    const char *c_str() const { return s_.c_str(); }

private:
    void wipe() noexcept {
        if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
        s_.clear();
    }
    std::string s_;
};

// ---------------------------------------------------------------- context

// The library context of the certificate code: the "default" provider and,
// when the system has it, the "legacy" one (RC2 and 3DES protected PKCS#12
// files).  It is a context of its own, so loading the legacy provider does
// not widen what the rest of the process (the interpreter's ssl and hashlib)
// accepts.
OSSL_LIB_CTX *context();

// True when the legacy provider could be loaded into context().
bool legacy_available();

// Makes context() the calling thread's default library context for the life
// of the scope, so that every OpenSSL call inside (including those without an
// explicit context argument, such as PKCS#12 decoding) fetches from it.
class Scope {
public:
    Scope() : prev_(OSSL_LIB_CTX_set0_default(context())) {}
    ~Scope() { OSSL_LIB_CTX_set0_default(prev_); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    OSSL_LIB_CTX *prev_;
};

// ---------------------------------------------------------------- outcomes

// The class of a failure, as the callers map it to the interpreter's
// exception classes.
// The longest content that the library's int-sized lengths take whole,
// leaving room for the structure around it.
constexpr std::size_t kMaxContent = 0x40000000;  // 1 GiB

enum class Fail {
    None,       // success
    Os,         // the operating system refused (errno in `err`)
    Value,      // malformed data, wrong password, refused value
    Attribute,  // an algorithm name that names nothing; a missing key
    Type,       // a key or algorithm of the wrong kind
    Runtime,    // the library failed for another reason
    // Failures that the caller found before the work started and asked to
    // be reported at their place in the sequence of steps.
    PasswordText,
    PlainText,
};

struct Outcome {
    Fail kind = Fail::None;
    int err = 0;
    std::string msg;
    explicit operator bool() const { return kind == Fail::None; }
};

inline Outcome ok() { return {}; }
Outcome failure(Fail kind, std::string msg);
// A failure whose text ends with OpenSSL's own reason, when it has one; the
// error queue is emptied.
Outcome ossl_failure(Fail kind, std::string what);
Outcome os_failure(int err, std::string what);

// The most recent OpenSSL reason as text ("" when the queue is empty); the
// queue is emptied.
std::string take_ossl_error();

// ---------------------------------------------------------------- texts

std::string base64(std::string_view bytes);   // no line breaks
std::string hex_lower(const unsigned char *p, std::size_t n);
std::string bio_text(BIO *bio);               // everything written to a memory BIO

}  // namespace kv::cert
