// The certificate work itself: PKCS#12 files, PKCS#1 v1.5 and PKCS#7
// signatures, certificate fields, key pairs and certificate requests.
//
// Every function here may run with the GIL released; each one makes the
// certificate library context current for its own duration (Scope).
#pragma once

#include "cert/ossl.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::cert {

// ---------------------------------------------------------------- hashes

struct Hash {
    const char *name;        // the name a caller writes, in capitals
    const char *ossl;        // OpenSSL's name; null when it needs parameters
};

// The hash of exactly this (already upper-cased) name, or null when no hash
// has that name.  A hash whose `ossl` is null exists but cannot be made
// without parameters (a digest size).
const Hash *find_hash(std::string_view upper_name);

// ---------------------------------------------------------------- files

// The identity of a file's current contents as far as the file system tells
// it: a replaced, rewritten or touched file gets a different identity.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    off_t size = 0;
    bool operator==(const FileId &) const = default;
};

// The largest certificate file read: a PKCS#12 archive of a key and a
// certificate chain is a few kilobytes, so 1 MiB is generous.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Reads the whole file named by `path` (relative to the working directory).
// Only a regular file of at most kMaxFileBytes is read: a directory fails
// with EISDIR, another kind of file (a device, a FIFO, a socket) with
// EINVAL, a larger file with EFBIG, all as Fail::Os like an unreadable file.
Outcome read_file(const std::string &path, std::string &out, FileId *id = nullptr);
// The identity of the file that `path` names now.
Outcome stat_file(const std::string &path, FileId &id);

// ---------------------------------------------------------------- PKCS#12

struct KeyAndCert {
    Pkey key;    // may be null: the archive holds no private key
    Cert cert;   // may be null: no certificate belongs to the key
};

// Decodes a PKCS#12 archive with the password's bytes (the empty password
// included).  Data that is not PKCS#12 and a wrong password are Fail::Value.
Outcome decode_pkcs12(std::string_view der, std::string_view password, KeyAndCert &out);

// What a signing call was given, already taken apart by the caller.  A
// field that the caller could not turn into bytes is empty and its failure
// is reported at its place in the sequence: password before decoding, hash
// after decoding, text after the hash.
struct SignInput {
    std::string path;
    std::optional<Secret> password;     // nullopt: Fail::PasswordText
    const Hash *hash = nullptr;         // null: no hash of that name
    std::string hash_text;              // the upper-cased name, for messages
    std::optional<std::string> text;    // nullopt: Fail::PlainText
    bool detached = false;              // PKCS#7 only
};

// Reads the file, decodes it, chooses the hash and signs, in that order.
// `out` receives the signature (PKCS#1) or the DER message (PKCS#7).
Outcome sign_pkcs1_file(const SignInput &in, std::string &out);
Outcome sign_pkcs7_file(const SignInput &in, std::string &out);

// The two signatures over bytes with a decoded key (and certificate).
Outcome sign_pkcs1(EVP_PKEY *key, const Hash &hash, std::string_view data, std::string &sig);
Outcome sign_pkcs7(EVP_PKEY *key, X509 *cert, const Hash &hash, std::string_view data, bool detached, std::string &der);

// ---------------------------------------------------------------- certificates

// One DER certificate; trailing bytes, a validity time that is no valid
// date, or anything else the parser refuses, are Fail::Value.
Outcome parse_der_certificate(std::string_view der, Cert &out);

// The main fields of a certificate, each in its published text form.
struct CertFields {
    std::string subject;            // RFC 4514
    std::string issuer;
    std::string serial_hex;         // "-" for a negative value, then hex digits
    std::string version;            // "v1" or "v3"
    std::string public_key;         // SubjectPublicKeyInfo PEM
    std::string not_before;         // YYYY-MM-DDTHH:MM:SS+00:00
    std::string not_after;
    std::string signature_algorithm;
    std::string signature_hash;     // lower case
    std::string signature;          // lower-case hex
};

// Reads the fields in their listed order; the first one that cannot be read
// ends the call with its failure.
Outcome certificate_fields(X509 *cert, CertFields &out);

std::string rfc4514(const X509_NAME *name);

// ---------------------------------------------------------------- key pairs

struct KeySpec {
    long long length;       // what the caller asks for
    const char *curve;      // EC curve, or null for RSA
    unsigned rsa_bits;
};

// The key made for `length`, or null when the length is not offered.
const KeySpec *find_key_spec(long long length);

// A fresh key; a generation failure is Fail::Value.
Outcome generate_key(const KeySpec &spec, Pkey &out);

// Unencrypted PKCS#8 PEM and SubjectPublicKeyInfo PEM of a key.
Outcome private_key_pem(EVP_PKEY *key, std::string &out);
Outcome public_key_pem(EVP_PKEY *key, std::string &out);

// An unencrypted PEM private key.
Outcome load_private_key_pem(std::string_view pem, Pkey &out);

// ---------------------------------------------------------------- requests

// One subject attribute, in the order the caller listed them.
struct SubjectAttribute {
    int nid;
    std::string value;   // UTF-8
};

// The attribute type that a subject mapping key names (exact, case-
// sensitive), or 0 when it names none.
int subject_nid(std::string_view key);

// Checks a value as the request builder will encode it (country codes are
// two printable characters, mail addresses ASCII, every value within its
// type's length bounds); a refused value is Fail::Value.
Outcome check_subject_value(int nid, std::string_view utf8);

// Builds a PKCS#10 request for `key`'s public key with one attribute per
// relative distinguished name, signs it with `hash` and writes its PEM.
// Building or signing failures are Fail::Value.
Outcome certificate_request(EVP_PKEY *key, const Hash &hash, const std::vector<SubjectAttribute> &subject,
                            std::string &pem);

// ---------------------------------------------------------------- JSON

// {"a": "x", "b": "y"} as the interpreter's JSON writer writes it by default
// (", " and ": " separators, every non-ASCII character escaped).
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace kv::cert
