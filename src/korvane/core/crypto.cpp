// Enciphering of the identity that login sends with its certificate check.
#include "cert/aesgcm.hpp"
#include "support/secret.hpp"
#include "support/args.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"

#include <string>

namespace nb = nanobind;

namespace {

// Gives Python one function that enciphers a text under a key held in the environment. On each
// call aes256_encrypt has key_setting look the variable up and turn its digits into key bytes,
// seals the text's UTF-8 bytes with that key, wipes its copy and returns the result as Base64. The
// module body has to fill g_environ first, since key_setting finds the variable through it.
constexpr const char *kKeySetting = "KORVANE_AES256_KEY";

constexpr const char *kModuleDoc =
    "AES-256 enciphering of short texts.\n\n"
    "The key is a setting, read at every call from the environment variable\n"
    "KORVANE_AES256_KEY: exactly 64 hexadecimal digits (upper or lower case), the\n"
    "256-bit key.  Without it aes256_encrypt raises RuntimeError naming the\n"
    "variable; a value of another form raises ValueError.";

constexpr const char *kEncryptDoc =
    "aes256_encrypt(text) -> str\n\n"
    "Enciphers the UTF-8 bytes of text with AES-256-GCM under the key of the\n"
    "environment variable KORVANE_AES256_KEY (64 hexadecimal digits) and a fresh\n"
    "random 96-bit nonce.  Returns Base64 text (standard alphabet, with padding) of\n"
    "nonce (12 bytes) + ciphertext + tag (16 bytes), no associated data; two calls\n"
    "with the same text give different results.  Raises RuntimeError when the\n"
    "variable is not set, ValueError when it is not 64 hexadecimal digits or the\n"
    "text cannot be encoded, TypeError when text is not str.";

// os.environ, taken when the module is loaded (an import inside a lazily
// run static initialiser could let the GIL go while holding its guard).
PyObject *g_environ = nullptr;

// The key from the environment as the interpreter sees it (os.environ).
kv::cert::AesKey key_setting() {
    kv::Owned value = kv::call_method(g_environ, "get", {nb::str(kKeySetting)});
    if (value.is_none())
        kv::raise(PyExc_RuntimeError,
                  std::string(kKeySetting) + " is not set: set it to the 64 hexadecimal digits of the AES-256 key");
    std::string text;
    // A value that is not str, or that UTF-8 cannot encode, leaves text empty and goes on to
    // parse_hex_key like any other malformed value.
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
        // The pending encode error holds the offending string, so it is dropped here.
        if (!p)
            PyErr_Clear();
        else
            text.assign(p, (std::size_t) n);
    }
    kv::cert::AesKey key;
    const bool good = kv::cert::parse_hex_key(text, key);
    // Wiped before the result is acted on, because the raise below leaves the function.
    OPENSSL_cleanse(text.data(), text.size());
    // The message never repeats the value.
    if (!good) kv::raise(PyExc_ValueError, std::string(kKeySetting) + " must be exactly 64 hexadecimal digits");
    return key;
}

nb::object aes256_encrypt(kv::Args a) {
    kv::require_exact(a[0], &PyUnicode_Type, "text");
    kv::cert::AesKey key = key_setting();
    Py_ssize_t n = 0;
    // p points into the str's own cached UTF-8 buffer: it is not freed here and lives as long as
    // the argument.
    const char *p = PyUnicode_AsUTF8AndSize(a[0].ptr(), &n);
    if (!p) {
        OPENSSL_cleanse(key.data(), key.size());
        kv::mask_encode_error();   // the error must not carry the text
        kv::throw_python();
    }
    std::string sealed;
    kv::cert::Outcome o = kv::cert::aes256_gcm_seal(key, std::string_view(p, (std::size_t) n), sealed);
    OPENSSL_cleanse(key.data(), key.size());
    if (!o) kv::raise(PyExc_RuntimeError, o.msg);
    // A 5-byte text seals to 12 + 5 + 16 = 33 bytes, which become 44 Base64 characters.
    std::string text = kv::cert::base64(sealed);
    return nb::str(text.data(), text.size());
}

}  // namespace

NB_MODULE(crypto, m) {
    m.doc() = kModuleDoc;
    // The reference is released on purpose and kept for the life of the process. It is the live
    // mapping, not a copy, so later changes to os.environ are seen.
    g_environ = nb::object(nb::module_::import_("os").attr("environ")).release().ptr();
    m.attr("aes256_encrypt") =
        kv::define(m, nullptr, {"aes256_encrypt", {"text"}, 1, kv::Wording::Python, kv::Kind::Function, kEncryptDoc},
                   aes256_encrypt);
}
