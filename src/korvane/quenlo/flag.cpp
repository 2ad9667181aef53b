// Flag, type, algorithm and usage constants for certificate and signing work.
#include "support/support.hpp"

namespace nb = nanobind;

namespace {

// One class constant: an integer, a hash name, or the bitwise OR of two
// constants assigned before it.
struct Const {
    // Tells the module initialiser which of the other fields to read. The builders below leave the
    // unused ones at 0 or nullptr, so a field must not be read before the kind has been checked.
    enum Kind { Int, Text, Or } kind;
    // The attribute's name on the Python class and its key in the dictionary built at import. It
    // must be unique in the table, because a second row with the same name would overwrite the
    // first one's value.
    const char *name;
    // Read for Int rows only; a 0 here in another row means unused, while in an Int row it is a
    // real value, as in QN_FLAG_VERIFY_CONTENT_ONLY.
    long value;
    // Read for Text rows only, where it must be a non-null, terminated string.
    const char *text;
    // Names of the two operands of an Or row, not their values: they are looked up among the
    // attributes already built when the row is reached.
    const char *lhs;
    const char *rhs;
};

// These builders fill Const by position, so the order of its fields matters: text, lhs and rhs
// share one type, and swapping them would still compile.
constexpr Const num(const char *name, long v) { return {Const::Int, name, v, nullptr, nullptr, nullptr}; }
constexpr Const text(const char *name, const char *t) { return {Const::Text, name, 0, t, nullptr, nullptr}; }
// Both operands must name integer constants; Python's | raises TypeError on two strings, so a hash
// name cannot be combined.
constexpr Const bits_or(const char *name, const char *a, const char *b) { return {Const::Or, name, 0, nullptr, a, b}; }

// Order matters only for the Or rows, which must follow both of their operands. Names are unique
// but numbers are not: 4096 is both QN_FLAG_ENABLE_EMPTY_PASSWORD and QN_FLAG_BASE64_ENCODE, so a
// value alone does not identify a constant.
const Const kFlags[] = {
    num("QN_FLAG_VERIFY_CRL", 2),
    num("QN_FLAG_CERT_NOATTACH", 256),
    num("QN_FLAG_CERT_ATTACHALL", 512),
    num("QN_FLAG_ADD_SIGNINGTIME", 1024),
    num("QN_FLAG_VERIFY_CONTENT_ONLY", 0),
    num("QN_FLAG_VERIFY_CERTCHAIN", 1),
    bits_or("QN_FLAG_VERIFY_FULL", "QN_FLAG_VERIFY_CERTCHAIN", "QN_FLAG_VERIFY_CRL"),
    num("QN_FLAG_NO_PADDING", 16),
    num("QN_FLAG_RSA_PKCS1_PADDING", 32),
    num("QN_FLAG_RSA_PKCS1_OAEP_PADDING", 64),
    num("QN_FLAG_RSA_PKCS1_PSS_PADDING", 128),
    num("QN_FLAG_ENABLE_EMPTY_PASSWORD", 4096),
    num("QN_FLAG_BASE64_ENCODE", 4096),
    num("QN_FLAG_BASE64_DECODE", 8192),
    num("QN_FLAG_DETACHMSG", 16384),
    num("QN_FLAG_DATA_APPEND_NULL", 262144),
    bits_or("QN_FLAG_1_5_COMPATABLE", "QN_FLAG_DATA_APPEND_NULL", "QN_FLAG_DETACHMSG"),
    num("QN_FLAG_SUBJECT_PARTIALMATCH", 524288),
    num("QN_FLAG_VERIFY_DISABLED", 33554432),
    num("QN_FLAG_DOUNICODE", 1048576),
    num("QN_FLAG_HEX_ENCODE", 16777216),
    num("QN_FLAG_SUBJECT_COMMON_NAME", 65536),
    num("QN_FLAG_SUBJECT_RSA_EMAILADDR", 131072),
    num("QN_FLAG_SUBJECT_ORGANIZATION_NAME", 262144),
    num("QN_FLAG_SUBJECT_ORGANIZATIONAL_UNIT_NAME", 524288),
    num("QN_FLAG_SUBJECT_COUNTRY_NAME", 1048576),
    num("QN_FLAG_SUBJECT_DEVICE_SERIAL_NUMBER", 2097152),
    num("QN_FLAG_SELCERT_CHECKVALID", 16),
    num("QN_TYPE_CERTIFICATE", 1),
    num("QN_TYPE_CERTREQUEST", 2),
    num("QN_TYPE_CRL", 3),
    num("QN_TYPE_PKCS7", 4),
    num("QN_TYPE_SIGNERINFO", 5),
    num("QN_TYPE_PRIVATEKEY", 6),
    num("QN_TYPE_PUBLICKEY", 7),
    num("QN_TYPE_STORE", 8),
    num("QN_TYPE_HASH", 9),
    num("QN_TYPE_SYMKEY", 10),
    num("QN_TYPE_PKCS12", 11),
    num("QN_TYPE_PKCS8", 12),
    num("QN_TYPE_PKCS8INFO", 13),
    num("QN_TYPE_HMAC", 14),
    num("QN_ALGOR_DES", 1),
    num("QN_ALGOR_3DES", 2),
    num("QN_ALGOR_IDEA", 3),
    num("QN_ALGOR_RC4", 4),
    num("QN_ALGOR_AES_128", 5),
    num("QN_ALGOR_AES_192", 6),
    num("QN_ALGOR_AES_256", 7),
    text("QN_ALGOR_MD5", "MD5"),
    text("QN_ALGOR_SHA1", "SHA1"),
    text("QN_ALGOR_SHA224", "SHA224"),
    text("QN_ALGOR_SHA256", "SHA256"),
    text("QN_ALGOR_SHA384", "SHA384"),
    text("QN_ALGOR_SHA512", "SHA512"),
    num("QN_ALGOR_SHA224_SHA1", 7),
    num("QN_ALGOR_SHA256_SHA1", 8),
    num("QN_ALGOR_SHA384_SHA1", 9),
    num("QN_ALGOR_SHA512_SHA1", 10),
    num("QN_ALGOR_SM3", 11),
    num("QN_FLAG_MODE_ECB", 16),
    num("QN_FLAG_MODE_CBC", 32),
    num("QN_FLAG_MODE_CBC_PAD", 64),
    num("QN_FLAG_MODE_GCM", 128),
    num("QN_FLAG_MODE_CTR", 256),
    num("QN_FLAG_DOHASH", 65536),
    num("QN_FLAG_NOHASHOID", 131072),
    num("QN_FLAG_PKCS5_PBKDF1", 256),
    num("QN_FLAG_PKCS5_PBKDF2", 512),
    num("QN_KU_DIGITAL_SIGNATURE", 128),
    num("QN_KU_NON_REPUDIATION", 64),
    num("QN_KU_KEY_ENCIPHERMENT", 32),
    num("QN_KU_DATA_ENCIPHERMENT", 16),
    num("QN_KU_KEY_AGREEMENT", 8),
    num("QN_KU_KEY_CERT_SIGN", 4),
    num("QN_KU_CRL_SIGN", 2),
    num("QN_KU_ENCIPHER_ONLY", 1),
    num("QN_KU_DECIPHER_ONLY", 32768),
    num("QN_XKU_SSL_SERVER_AUTH", 1),
    num("QN_XKU_SSL_CLIENT_AUTH", 2),
    num("QN_XKU_EMAIL_PROTECTION", 4),
    num("QN_XKU_CODE_SIGN", 8),
    num("QN_XKU_MS_SGC", 16),
    num("QN_XKU_NS_SGC", 32),
    num("QN_XKU_MS_SCARD_LOGON", 64),
    num("QN_XKU_TIME_STAMP", 128),
    num("QN_XKU_MS_CODE_IND", 256),
    num("QN_XKU_MS_CODE_COM", 512),
    num("QN_XKU_MS_CTL_SIGN", 1024),
    num("QN_XKU_MS_EFS", 2048),
    num("QN_XKU_DELTA_CRL", 4096),
    num("QN_XKU_CRL_REASON", 8192),
    num("QN_XKU_INVALIDITY_DATE", 16384),
    num("QN_XKU_SXNET", 32768),
    num("QN_NS_CERTTYPE_SSLCLIENT", 128),
    num("QN_NS_CERTTYPE_SSLSERVER", 64),
    num("QN_NS_CERTTYPE_SMIME", 32),
    num("QN_NS_CERTTYPE_OBJSIGN", 16),
    num("QN_NS_CERTTYPE_SSLCA", 4),
    num("QN_NS_CERTTYPE_SMIMECA", 2),
    num("QN_NS_CERTTYPE_OBJSIGNCA", 1),
    num("QN_TYPE_OCSPREQUEST", 100),
    num("QN_TYPE_OCSPRESPONSE", 101),
    num("QN_TYPE_X509EXT_CRLDP", 1),
    num("QN_TYPE_X509EXT_CERTPOLICIES", 2),
    num("QN_TYPE_X509EXT_AIA", 3),
    num("QN_TYPE_X509EXT_AKI", 4),
    num("QN_TYPE_X509EXT_SKI", 5),
    num("QN_TYPE_X509EXT_BASICCONTRAINTS", 6),
    num("QN_TYPE_X509EXT_KEYUSAGE", 7),
    num("QN_TYPE_X509EXT_SUBJECTALTNAME", 8),
    num("QN_TYPE_X509EXT_SUBJECTALTNAME_UPN", 9),
    num("QN_TYPE_X509EXT_APPLEPAY_MERCHANTID", 10),
    num("QN_TYPE_CRLEXT_AKI", 1),
    num("QN_TYPE_CRLEXT_ISSUERALTNAME", 2),
    num("QN_TYPE_CRLEXT_CRLNUMBER", 3),
};

}  // namespace

// Walks the table once, turning each row into a Python object in a dictionary, and then makes the
// class from that dictionary in one step. An exception on the way makes the import fail.
NB_MODULE(flag, m) {
    nb::dict attrs;
    for (const Const &c : kFlags) {
        // There is no default case, so a new Kind needs its own case here; without one its rows
        // would be left out of the class silently.
        switch (c.kind) {
            case Const::Int: attrs[c.name] = nb::int_(c.value); break;
            case Const::Text: attrs[c.name] = nb::str(c.text); break;
            // Computed on the Python integers stored by earlier rows: QN_FLAG_VERIFY_FULL becomes
            // 1 | 2 = 3, and QN_FLAG_1_5_COMPATABLE becomes 262144 | 16384 = 278528. An operand
            // not stored yet raises KeyError.
            case Const::Or: attrs[c.name] = attrs[c.lhs] | attrs[c.rhs]; break;
        }
    }
    // Must come after the loop, so that the dictionary handed over already holds the full set of
    // constants.
    m.attr("Flag") = kv::make_class(m, "Flag", attrs);
}
