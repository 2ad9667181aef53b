/*
 * Signs text with the key of a PKCS#12 file, takes X.509 certificates apart into text fields,
 * makes keys and certificate requests, and writes flat JSON objects. The two signing entry points
 * for files go through load_for_signing(), which reads, decodes and checks, and then lend the key
 * to sign_pkcs1() or sign_pkcs7(). read_file() and stat_file() derive a FileId in the same way, so
 * an earlier read can be compared with the file's present state. Functions that open a Scope pass
 * null library contexts on purpose: OpenSSL then fetches from context().
 */
#include "cert/toolkit.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::cert {

// ---------------------------------------------------------------- hashes

namespace {

// Hash names in the form a caller writes them (upper-cased before the
// lookup).  The four without an OpenSSL name exist but need a digest size.
const Hash kHashes[] = {
    {"MD5", "MD5"},           {"SHA1", "SHA1"},         {"SHA224", "SHA224"},         {"SHA256", "SHA256"},
    {"SHA384", "SHA384"},     {"SHA512", "SHA512"},     {"SHA512_224", "SHA512-224"}, {"SHA512_256", "SHA512-256"},
    {"SHA3_224", "SHA3-224"}, {"SHA3_256", "SHA3-256"}, {"SHA3_384", "SHA3-384"},     {"SHA3_512", "SHA3-512"},
    {"SM3", "SM3"},           {"BLAKE2B", nullptr},     {"BLAKE2S", nullptr},         {"SHAKE128", nullptr},
    {"SHAKE256", nullptr},
};

}  // namespace

// The match is exact, so the name must already be upper-cased. A hit can still have a null OpenSSL
// name (SHAKE128 does), so check ossl before handing the entry to a signing function.
const Hash *find_hash(std::string_view upper_name) {
    for (const Hash &h : kHashes)
        if (upper_name == h.name) return &h;
    return nullptr;
}

// ---------------------------------------------------------------- files

namespace {

// Joins seconds and nanoseconds into one number, so 1.5 s becomes 1500000000. The change time is
// kept beside the modification time because a program can set the latter back with utimensat(),
// which itself moves the change time.
FileId id_of(const struct stat &st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id.size = st.st_size;
    return id;
}

}  // namespace

Outcome read_file(const std::string &path, std::string &out, FileId *id) {
    out.clear();
    if (path.find('\0') != std::string::npos) return failure(Fail::Value, "embedded null byte");
    // Not blocking on open: a FIFO would otherwise wait for a writer forever.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno, path);
    // The error number comes in as an argument, so it is read before close() can overwrite errno.
    // Clearing out keeps a partly read file from reaching the caller.
    auto refuse = [&](int e) {
        ::close(fd);
        out.clear();
        return os_failure(e, path);
    };
    struct stat st;
    // Asking the open descriptor, not the path, ties the checks and the identity to the file being
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return refuse(errno);
    // Only a regular file of sane size: a device such as /dev/zero or a
    // huge file would otherwise be read until memory runs out.
    if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
    if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
    if (st.st_size > (off_t) kMaxFileBytes) return refuse(EFBIG);
    // Taken before the first read: if the file is rewritten during the read, the caller holds the
    // older times and a later stat_file() can show the difference.
    if (id) *id = id_of(st);
    out.reserve((std::size_t) st.st_size);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return refuse(errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + (std::size_t) n > kMaxFileBytes) return refuse(EFBIG);
        out.append(buf, (std::size_t) n);
    }
    ::close(fd);
    return ok();
}

Outcome stat_file(const std::string &path, FileId &id) {
    if (path.find('\0') != std::string::npos) return failure(Fail::Value, "embedded null byte");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_failure(errno, path);
    id = id_of(st);
    return ok();
}

// ---------------------------------------------------------------- PKCS#12

Outcome decode_pkcs12(std::string_view der, std::string_view password, KeyAndCert &out) {
    out = KeyAndCert{};
    // The decoder takes the password as a C string: a password with a NUL
    // inside would be cut short there and open the file with a different
    // password than the one given.
    if (password.find('\0') != std::string_view::npos) return failure(Fail::Value, "Invalid password or PKCS12 data");
    Scope scope;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    Pkcs12 p12(d2i_PKCS12(nullptr, &p, (long) der.size()));
    if (!p12) return ossl_failure(Fail::Value, "Could not deserialize PKCS12 data");
    // A string_view need not end in a NUL, which PKCS12_parse() needs; the copy is wiped when the
    // function returns.
    Secret pass(password);
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *extra = nullptr;
    // Success does not promise both parts: a file without a key or certificate leaves that pointer
    // null, and the signing functions test for what they need.
    if (!PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &extra)) {
        std::string msg = "Invalid password or PKCS12 data";
        if (!legacy_available())
            msg +=
                "; the OpenSSL legacy provider could not be loaded, so files protected with RC2 or 3DES "
                "cannot be opened";
        return ossl_failure(Fail::Value, msg);
    }
    sk_X509_pop_free(extra, X509_free);
    out.key.reset(key);
    out.cert.reset(cert);
    return ok();
}

namespace {

// Shared steps of the two signing pipelines: file, password, decoding, hash
// and text, in this order.
Outcome load_for_signing(const SignInput &in, KeyAndCert &kc) {
    // The order fixes which error wins: with an unreadable file and an unusable password, the file
    // error is returned. A null password, hash or text stands for a value the caller could not
    // supply, and it is reported only when its turn comes.
    std::string der;
    Outcome o = read_file(in.path, der);
    if (!o) return o;
    if (!in.password) return failure(Fail::PasswordText, "");
    o = decode_pkcs12(der, in.password->view(), kc);
    if (!o) return o;
    if (!in.hash) return failure(Fail::Attribute, "no hash algorithm is named '" + in.hash_text + "'");
    // Later steps pass this name to OpenSSL, so entries such as BLAKE2B must stop here.
    if (!in.hash->ossl)
        return failure(Fail::Type, "the hash algorithm " + in.hash_text + " cannot be used without a digest size");
    if (!in.text) return failure(Fail::PlainText, "");
    return ok();
}

}  // namespace

// load_for_signing() succeeds only with hash and text set, which is what lets them be dereferenced
// below.
Outcome sign_pkcs1_file(const SignInput &in, std::string &out) {
    KeyAndCert kc;
    Outcome o = load_for_signing(in, kc);
    if (!o) return o;
    return sign_pkcs1(kc.key.get(), *in.hash, *in.text, out);
}

Outcome sign_pkcs7_file(const SignInput &in, std::string &out) {
    KeyAndCert kc;
    Outcome o = load_for_signing(in, kc);
    if (!o) return o;
    return sign_pkcs7(kc.key.get(), kc.cert.get(), *in.hash, *in.text, in.detached, out);
}

Outcome sign_pkcs1(EVP_PKEY *key, const Hash &hash, std::string_view data, std::string &sig) {
    if (!key) return failure(Fail::Attribute, "the certificate file holds no private key");
    Scope scope;
    // A key of the separate type "RSA-PSS" fails this test too, as it cannot be used with PKCS#1
    // v1.5 padding.
    if (!EVP_PKEY_is_a(key, "RSA")) {
        const char *kind = EVP_PKEY_get0_type_name(key);
        return failure(Fail::Type,
                       std::string("PKCS#1 v1.5 signing needs an RSA key, not ") + (kind ? kind : "this key"));
    }
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // pctx belongs to ctx and must not be freed on its own.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, hash.ossl, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        return ossl_failure(Fail::Runtime, std::string("cannot sign with ") + hash.name);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    std::size_t n = 0;
    // With no buffer the call only reports the largest signature size, 256 bytes for a 2048-bit
    // key. The second call hashes and signs, and sets n to the length really written, which sig is
    // then cut to.
    if (EVP_DigestSign(ctx.get(), nullptr, &n, p, data.size()) != 1)
        return ossl_failure(Fail::Runtime, "signing failed");
    sig.resize(n);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &n, p, data.size()) != 1)
        return ossl_failure(Fail::Runtime, "signing failed");
    sig.resize(n);
    return ok();
}

Outcome sign_pkcs7(EVP_PKEY *key, X509 *cert, const Hash &hash, std::string_view data, bool detached,
                   std::string &der) {
    // A missing key is Fail::Runtime here but Fail::Attribute in sign_pkcs1(), and callers tell
    // failures apart by their kind.
    if (!key) return failure(Fail::Runtime, "the certificate file holds no private key");
    if (!cert) return failure(Fail::Runtime, "the certificate file holds no certificate for its key");
    // The library reads the content through an int length; a longer text
    // would be signed cut short.
    if (data.size() > kMaxContent) return failure(Fail::Value, "the text is too long to sign");
    Scope scope;
    // No signed attributes (the signature covers the content's digest
    // itself), the content's bytes exactly as given, only the signer's
    // certificate.
    int flags = PKCS7_NOATTR | PKCS7_BINARY | PKCS7_PARTIAL;
    if (detached) flags |= PKCS7_DETACHED;
    // With PKCS7_PARTIAL and no signer this yields a structure without a signature. The signer is
    // added next with the wanted digest, where a one-step call would use the key's default, and
    // PKCS7_final() then reads the content and signs, even when detached leaves the content out of
    // the result.
    Pkcs7 p7(PKCS7_sign_ex(nullptr, nullptr, nullptr, nullptr, flags, nullptr, nullptr));
    Md md(EVP_MD_fetch(nullptr, hash.ossl, nullptr));
    if (!p7 || !md) return ossl_failure(Fail::Runtime, std::string("cannot sign with ") + hash.name);
    if (!PKCS7_sign_add_signer(p7.get(), cert, key, md.get(), flags))
        return ossl_failure(Fail::Runtime,
                            std::string("the PKCS#7 signer cannot use this key and certificate with ") + hash.name);
    // The BIO reads data in place, so data must stay alive until PKCS7_final() is done. The cast
    // keeps the size because kMaxContent is below INT_MAX.
    Bio in(BIO_new_mem_buf(data.data(), (int) data.size()));
    if (!in || !PKCS7_final(p7.get(), in.get(), flags)) return ossl_failure(Fail::Runtime, "PKCS#7 signing failed");
    int n = i2d_PKCS7(p7.get(), nullptr);
    if (n <= 0) return ossl_failure(Fail::Runtime, "PKCS#7 encoding failed");
    der.resize((std::size_t) n);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_PKCS7(p7.get(), &out) != n) return ossl_failure(Fail::Runtime, "PKCS#7 encoding failed");
    return ok();
}

// ---------------------------------------------------------------- certificates

Outcome parse_der_certificate(std::string_view der, Cert &out) {
    Scope scope;
    const auto *begin = reinterpret_cast<const unsigned char *>(der.data());
    // d2i_X509() moves p behind the certificate it decoded. Two certificates in a row therefore
    // leave p short of the end and are refused below.
    const unsigned char *p = begin;
    Cert cert(d2i_X509(nullptr, &p, (long) der.size()));
    if (!cert) return ossl_failure(Fail::Value, "error parsing asn1 value: not a DER certificate");
    if (p != begin + der.size())
        return failure(Fail::Value, "error parsing asn1 value: extra data after the certificate");
    // The decoder takes the validity times as opaque text; a time that is
    // not a valid date (month 13, letters among the digits) makes the data
    // no certificate.
    struct tm tm{};
    if (!ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm) || !ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm))
        return ossl_failure(Fail::Value, "error parsing asn1 value: invalid validity time");
    out = std::move(cert);
    return ok();
}

namespace {

// Short attribute names of RFC 4514 section 3; every other type is written
// as its dotted-decimal identifier.
const char *short_name(int nid) {
    switch (nid) {
        case NID_commonName: return "CN";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "ST";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_countryName: return "C";
        case NID_streetAddress: return "STREET";
        case NID_domainComponent: return "DC";
        case NID_userId: return "UID";
        default: return nullptr;
    }
}

std::string dotted(const ASN1_OBJECT *obj) {
    char buf[128];
    // The final 1 asks for digits even if the library knows a name. The result is the full length
    // without the NUL, so 128 or more means buf was cut short and a second call with n + 1 bytes
    // is needed.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n < 0) return "";
    if ((std::size_t) n < sizeof buf) return std::string(buf, (std::size_t) n);
    std::string big((std::size_t) n + 1, '\0');
    OBJ_obj2txt(big.data(), n + 1, obj, 1);
    big.resize((std::size_t) n);
    return big;
}

// RFC 4514 section 2.4 escaping of one attribute value (UTF-8).
std::string escape_value(const std::string &v) {
    // out[0] and out.back() below need at least one character.
    if (v.empty()) return "";
    std::string out;
    out.reserve(v.size() + 4);
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '+': out += "\\+"; break;
            case ',': out += "\\,"; break;
            case ';': out += "\\;"; break;
            case '<': out += "\\<"; break;
            case '>': out += "\\>"; break;
            case '\0': out += "\\00"; break;
            default: out += c;
        }
    }
    if (out[0] == '#' || (out[0] == ' ' && out.size() > 1)) out.insert(out.begin(), '\\');
    if (out.back() == ' ') {
        out.pop_back();
        out += "\\ ";
    }
    return out;
}

std::string attribute_value(const X509_NAME_ENTRY *e) {
    const ASN1_STRING *s = X509_NAME_ENTRY_get_data(e);
    if (ASN1_STRING_type(s) == V_ASN1_BIT_STRING)
        return "#" + hex_lower(ASN1_STRING_get0_data(s), (std::size_t) ASN1_STRING_length(s));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
        std::string v(reinterpret_cast<char *>(utf8), (std::size_t) n);
        OPENSSL_free(utf8);
        return escape_value(v);
    }
    // The failed conversion left an error queued, which ossl_failure() would otherwise attach to a
    // later, unrelated failure.
    ERR_clear_error();
    // A value that has no text form: "#" and the hex of its BER encoding.
    ASN1_TYPE *t = ASN1_TYPE_new();
    std::string out = "#";
    if (t && ASN1_TYPE_set1(t, ASN1_STRING_type(s), s)) {
        unsigned char *der = nullptr;
        int len = i2d_ASN1_TYPE(t, &der);
        if (len > 0) out += hex_lower(der, (std::size_t) len);
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(t);
    return out;
}

Outcome utc_text(const ASN1_TIME *t, std::string &out) {
    struct tm tm{};
    // The null test matters because ASN1_TIME_to_tm() fills in the current time for a null
    // pointer.
    if (!t || !ASN1_TIME_to_tm(t, &tm)) return ossl_failure(Fail::Value, "the validity time cannot be read");
    char buf[40];
    // struct tm counts years from 1900 and months from 0, so 125 and 0 print as 2025-01. The
    // offset is fixed because the conversion yields GMT.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    out = buf;
    return ok();
}

// Registered names of the usual signature algorithm identifiers (RFC 3279,
// 4055, 5758, 8410); others take OpenSSL's long name, or the dotted form.
const char *signature_name(int nid) {
    switch (nid) {
        case NID_md5WithRSAEncryption: return "md5WithRSAEncryption";
        case NID_sha1WithRSAEncryption: return "sha1WithRSAEncryption";
        case NID_sha224WithRSAEncryption: return "sha224WithRSAEncryption";
        case NID_sha256WithRSAEncryption: return "sha256WithRSAEncryption";
        case NID_sha384WithRSAEncryption: return "sha384WithRSAEncryption";
        case NID_sha512WithRSAEncryption: return "sha512WithRSAEncryption";
        case NID_rsassaPss: return "rsassaPss";
        case NID_ecdsa_with_SHA1: return "ecdsa-with-SHA1";
        case NID_ecdsa_with_SHA224: return "ecdsa-with-SHA224";
        case NID_ecdsa_with_SHA256: return "ecdsa-with-SHA256";
        case NID_ecdsa_with_SHA384: return "ecdsa-with-SHA384";
        case NID_ecdsa_with_SHA512: return "ecdsa-with-SHA512";
        case NID_dsaWithSHA1: return "dsa-with-sha1";
        case NID_dsa_with_SHA224: return "dsa-with-sha224";
        case NID_dsa_with_SHA256: return "dsa-with-sha256";
        case NID_ED25519: return "ed25519";
        case NID_ED448: return "ed448";
        default: return nullptr;
    }
}

}  // namespace

// Entries that share a set number form one RDN and are joined with "+"; comparing with the
// previous entry is enough because X509_NAME keeps them adjacent. RFC 4514 puts the last RDN
// first: C=DE in set 0, then O=A and CN=B in set 1, gives "O=A+CN=B,C=DE".
std::string rfc4514(const X509_NAME *name) {
    std::vector<std::string> rdns;
    int last_set = -1;
    const int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(e);
        const char *sn = short_name(OBJ_obj2nid(obj));
        std::string attr = (sn ? std::string(sn) : dotted(obj)) + "=" + attribute_value(e);
        const int set = X509_NAME_ENTRY_set(e);
        if (rdns.empty() || set != last_set)
            rdns.push_back(std::move(attr));
        else
            rdns.back() += "+" + attr;
        last_set = set;
    }
    std::string out;
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        if (!out.empty()) out += ',';
        out += *it;
    }
    return out;
}

// Fills out step by step and stops at the first failure, so out is then only partly set and must
// not be used. Pointers from the get0 calls belong to cert and are not freed.
Outcome certificate_fields(X509 *cert, CertFields &out) {
    Scope scope;
    out.subject = rfc4514(X509_get_subject_name(cert));
    out.issuer = rfc4514(X509_get_issuer_name(cert));

    // BN_bn2hex() writes upper-case digits in pairs, so 10 becomes "0A". bn is freed before the
    // test, which covers failure of either step.
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char *hex = bn ? BN_bn2hex(bn) : nullptr;
    BN_free(bn);
    if (!hex) return ossl_failure(Fail::Value, "the serial number cannot be read");
    out.serial_hex = hex;
    OPENSSL_free(hex);

    // The stored number is one less than the name: 0 is v1 and 2 is v3. A v2 certificate fails
    // with "1 is not a valid X509 version".
    const long version = X509_get_version(cert);
    if (version == X509_VERSION_1)
        out.version = "v1";
    else if (version == X509_VERSION_3)
        out.version = "v3";
    else
        return failure(Fail::Value, std::to_string(version) + " is not a valid X509 version");

    EVP_PKEY *pub = X509_get0_pubkey(cert);
    if (!pub) return ossl_failure(Fail::Value, "the certificate's public key is of a kind that cannot be read");
    Outcome o = public_key_pem(pub, out.public_key);
    if (!o) return o;

    o = utc_text(X509_get0_notBefore(cert), out.not_before);
    if (!o) return o;
    o = utc_text(X509_get0_notAfter(cert), out.not_after);
    if (!o) return o;

    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    const ASN1_OBJECT *alg_obj = nullptr;
    X509_ALGOR_get0(&alg_obj, nullptr, nullptr, alg);
    const int alg_nid = OBJ_obj2nid(alg_obj);
    // The NID_undef test in the second branch is needed because OBJ_nid2ln() has a name for that
    // value too; unregistered identifiers go on to the dotted form.
    if (const char *known = signature_name(alg_nid))
        out.signature_algorithm = known;
    else if (alg_nid != NID_undef && OBJ_nid2ln(alg_nid))
        out.signature_algorithm = OBJ_nid2ln(alg_nid);
    else
        out.signature_algorithm = dotted(alg_obj);

    int md_nid = NID_undef;
    // For RSASSA-PSS the hash is read from the algorithm's parameters. Ed25519 and Ed448 have no
    // separate hash, so such certificates end here although signature_name() knows them.
    if (!X509_get_signature_info(cert, &md_nid, nullptr, nullptr, nullptr) || md_nid == NID_undef) {
        ERR_clear_error();
        return failure(Fail::Value, "the signature algorithm " + out.signature_algorithm + " has no known hash");
    }
    const char *md_name = OBJ_nid2sn(md_nid);
    if (!md_name) return failure(Fail::Value, "the signature's hash algorithm is not known");
    out.signature_hash = md_name;
    for (char &c : out.signature_hash)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

    out.signature = hex_lower(ASN1_STRING_get0_data(sig), (std::size_t) ASN1_STRING_length(sig));
    return ok();
}

// ---------------------------------------------------------------- key pairs

namespace {

// Each entry has either a curve or an RSA size, and generate_key() decides by the curve. 512
// selects P-521 just as 521 does, and a length not listed, such as 2000, has no entry.
const KeySpec kKeySpecs[] = {
    {256, "P-256", 0},     {384, "P-384", 0},     {521, "P-521", 0},     {512, "P-521", 0},
    {1024, nullptr, 1024}, {2048, nullptr, 2048}, {3072, nullptr, 3072}, {4096, nullptr, 4096},
};

// Given to the PEM reader in place of its default callback, which would ask for a password on the
// terminal; the zero means a password of length 0.
int no_password(char *, int, int, void *) { return 0; }

}  // namespace

const KeySpec *find_key_spec(long long length) {
    for (const KeySpec &k : kKeySpecs)
        if (k.length == length) return &k;
    return nullptr;
}

Outcome generate_key(const KeySpec &spec, Pkey &out) {
    Scope scope;
    // The call is variadic: it reads a string for "EC" and a size_t for "RSA", so the cast of
    // rsa_bits must stay, since an argument of another width could be read wrongly.
    EVP_PKEY *k = spec.curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", spec.curve)
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (std::size_t) spec.rsa_bits);
    if (!k) return ossl_failure(Fail::Value, "key generation failed");
    out.reset(k);
    return ok();
}

// No cipher is passed, so the PEM text in out is the unencrypted key.
Outcome private_key_pem(EVP_PKEY *key, std::string &out) {
    Scope scope;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return ossl_failure(Fail::Value, "the private key cannot be written");
    out = bio_text(bio.get());
    return ok();
}

Outcome public_key_pem(EVP_PKEY *key, std::string &out) {
    Scope scope;
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PUBKEY(bio.get(), key))
        return ossl_failure(Fail::Value, "the public key cannot be written");
    out = bio_text(bio.get());
    return ok();
}

Outcome load_private_key_pem(std::string_view pem, Pkey &out) {
    Scope scope;
    Bio bio(BIO_new_mem_buf(pem.data(), (int) pem.size()));
    EVP_PKEY *k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
    if (!k) return ossl_failure(Fail::Value, "Could not deserialize key data");
    out.reset(k);
    return ok();
}

// ---------------------------------------------------------------- requests

int subject_nid(std::string_view key) {
    static const std::pair<const char *, int> table[] = {
        {"COUNTRY_NAME", NID_countryName},
        {"STATE_OR_PROVINCE_NAME", NID_stateOrProvinceName},
        {"LOCALITY_NAME", NID_localityName},
        {"ORGANIZATION_NAME", NID_organizationName},
        {"ORGANIZATIONAL_UNIT_NAME", NID_organizationalUnitName},
        {"COMMON_NAME", NID_commonName},
        {"EMAIL_ADDRESS", NID_pkcs9_emailAddress},
    };
    for (const auto &[name, nid] : table)
        if (key == name) return nid;
    // 0 is NID_undef and stands for an unknown name; callers must test for it before adding the
    // attribute.
    return 0;
}

namespace {

Outcome add_attribute(X509_NAME *name, int nid, std::string_view utf8) {
    // A new relative distinguished name after the last one; the string type
    // and bounds come from the library's table for the attribute type.
    if (!X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.data()),
                                    (int) utf8.size(), -1, 0))
        return ossl_failure(Fail::Value, std::string("the value of ") + OBJ_nid2ln(nid) + " is not accepted");
    return ok();
}

}  // namespace

// Puts the value into a throwaway name through the same add_attribute() that certificate_request()
// uses, so a bad value, such as a three-letter country code, is found without a key.
Outcome check_subject_value(int nid, std::string_view utf8) {
    Scope scope;
    Name probe(X509_NAME_new());
    if (!probe) return ossl_failure(Fail::Runtime, "out of memory");
    return add_attribute(probe.get(), nid, utf8);
}

Outcome certificate_request(EVP_PKEY *key, const Hash &hash, const std::vector<SubjectAttribute> &subject,
                            std::string &pem) {
    Scope scope;
    Req req(X509_REQ_new());
    Name name(X509_NAME_new());
    if (!req || !name || !X509_REQ_set_version(req.get(), X509_REQ_VERSION_1))
        return ossl_failure(Fail::Value, "the request cannot be built");
    for (const SubjectAttribute &a : subject) {
        Outcome o = add_attribute(name.get(), a.nid, a.value);
        if (!o) return o;
    }
    // The request takes a copy of the name, so name stays owned here. Subject and key have to be
    // in place before signing, because the signature covers both.
    if (!X509_REQ_set_subject_name(req.get(), name.get()) || !X509_REQ_set_pubkey(req.get(), key))
        return ossl_failure(Fail::Value, "the request cannot be built");
    Md md(EVP_MD_fetch(nullptr, hash.ossl, nullptr));
    if (!md || X509_REQ_sign(req.get(), key, md.get()) <= 0)
        return ossl_failure(Fail::Value, std::string("the request cannot be signed with ") + hash.name);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509_REQ(bio.get(), req.get()))
        return ossl_failure(Fail::Value, "the request cannot be written");
    pem = bio_text(bio.get());
    return ok();
}

// ---------------------------------------------------------------- JSON

namespace {

// The code point of the UTF-8 sequence at s[i] (advancing i past it), or -1
// for a byte that does not start a well-formed sequence.
long utf8_code_point(std::string_view s, std::size_t &i) {
    const unsigned char c = (unsigned char) s[i];
    // 0 marks a byte that cannot start a sequence: a continuation byte, or 0xC0 and 0xC1, which
    // only begin overlong forms. 0xF5 and above match the >= 0xE0 test and are reset on the next
    // line.
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) len = 0;
    if (!len || i + (std::size_t) len > s.size()) return -1;
    // Keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    long cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const unsigned char d = (unsigned char) s[i + (std::size_t) k];
        if ((d & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length, this refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that
    // three bytes need. Surrogate code points are refused too.
    static const long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // Stops on the last byte of the sequence, since the loop in json_string() adds one more. On -1
    // i is unchanged, so one byte is escaped and reading resumes at the next.
    i += (std::size_t) len - 1;
    return cp;
}

void json_u_escape(std::string &out, long unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = (unsigned char) s[i];
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            json_u_escape(out, c);
        } else if (c >= 0x80) {
            // Every non-ASCII character as \uXXXX of its code point (a pair
            // of surrogates beyond the first plane).  The texts are UTF-8;
            // a stray byte would be escaped on its own.
            long cp = utf8_code_point(s, i);
            if (cp < 0) {
                json_u_escape(out, c);
            } else if (cp >= 0x10000) {
                // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D and its low ten
                // bits 0x200 give 0xDE00.
                cp -= 0x10000;
                json_u_escape(out, 0xD800 + (cp >> 10));
                json_u_escape(out, 0xDC00 + (cp & 0x3FF));
            } else {
                json_u_escape(out, cp);
            }
        } else {
            out += char(c);
        }
    }
    out += '"';
}

}  // namespace

// Members come out in the order given, each value as a string, and a repeated name is written
// twice. The separators are those of Python's json.dumps() by default: {"a": "1", "b": "2"}.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out = "{";
    bool first = true;
    for (const auto &[k, v] : members) {
        if (!first) out += ", ";
        first = false;
        json_string(out, k);
        out += ": ";
        json_string(out, v);
    }
    out += '}';
    return out;
}

}  // namespace kv::cert
