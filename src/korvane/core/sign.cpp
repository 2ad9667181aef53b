// The signing component that login and order entry call.
//
// `Sign().sign(signid, text, ca_path, ca_password)` signs the UTF-8 bytes of
// `text` with the key and certificate of the PKCS#12 file `ca_path` and
// answers a SignResult.  The signature is a PKCS#7 signed-data message in
// DER, Base64 encoded (standard alphabet, no line breaks): SHA-256, the
// content carried inside, no signed attributes, the signer's certificate in
// the certificate set.
//
// Orders are signed one after another, so the unlocked key of a certificate
// file is kept in memory (src/cert/keycache.hpp) and reused while the file is
// unchanged and the same password is given; a wrong password still fails and
// the password itself is not kept.  No result field carries the password.
#include "cert/keycache.hpp"
#include "cert/toolkit.hpp"
#include "support/args.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace nb = nanobind;
using kv::cert::Fail;
using kv::cert::Outcome;

namespace {

// Codes of the toolkit's vocabulary, read from ErrCode by name at load.
struct Codes {
    long cert_not_found, file_not_found, access_denied, invalid_pkcs12, getkey_error, sign_error, unicode_error;
} codes;

PyObject *g_result = nullptr;   // the SignResult class (lives forever)

long code_named(nb::handle err_codes, const char *name) { return nb::cast<long>(err_codes.attr(name)); }

nb::object result(bool isok, const std::string &data, const std::string &code, const std::string &msg) {
    nb::object cls = nb::borrow(g_result);
    return kv::call(cls, {nb::bool_(isok), nb::str(data.data(), data.size()), nb::str(code.data(), code.size()),
                          nb::str(msg.data(), msg.size())});
}

nb::object failed(long code, const std::string &msg) { return result(false, "", std::to_string(code), msg); }

// The failure code and text of opening the certificate file.  Texts name the file,
// never the password.
nb::object failed(const Outcome &o, const std::string &path) {
    switch (o.kind) {
        case Fail::Os: {
            char buf[256];
            const char *why = strerror_r(o.err, buf, sizeof buf);
            const long code = o.err == ENOENT || o.err == ENOTDIR ? codes.file_not_found
                              : o.err == EACCES || o.err == EPERM ? codes.access_denied
                                                                  : codes.cert_not_found;
            // Devices, FIFOs and huge files are refused before reading.
            if (o.err == EINVAL || o.err == EFBIG) why = "not a regular file of at most 1 MiB";
            return failed(code, "cannot read the certificate file " + path + ": " + why);
        }
        case Fail::Attribute:  // the file holds no key or no certificate for it
            return failed(codes.getkey_error, o.msg);
        case Fail::Value:
            return failed(codes.invalid_pkcs12, "the certificate file " + path +
                                                    " cannot be opened: wrong password or not a PKCS#12 file (" +
                                                    o.msg + ")");
        default: return failed(codes.sign_error, "signing failed: " + o.msg);
    }
}

nb::object sign_method(kv::Args a) {
    kv::require_exact(a[1], &PyUnicode_Type, "signid");
    kv::require_exact(a[2], &PyUnicode_Type, "text");
    kv::require_exact(a[3], &PyUnicode_Type, "ca_path");
    kv::require_exact(a[4], &PyUnicode_Type, "ca_password");

    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(a[2].ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return failed(codes.unicode_error, "the text to sign cannot be encoded as UTF-8");
    }
    std::string text(p, (std::size_t) n);

    nb::object path_bytes = nb::steal(PyUnicode_EncodeFSDefault(a[3].ptr()));
    if (!path_bytes.is_valid()) {
        PyErr_Clear();
        return failed(codes.unicode_error, "the certificate path cannot be encoded");
    }
    std::string path(PyBytes_AS_STRING(path_bytes.ptr()), (std::size_t) PyBytes_GET_SIZE(path_bytes.ptr()));
    if (path.find('\0') != std::string::npos) return failed(codes.file_not_found, "the certificate path holds a NUL");

    PyObject *pw = PyUnicode_AsUTF8String(a[4].ptr());
    if (!pw) {
        PyErr_Clear();
        return failed(codes.unicode_error, "the certificate password cannot be encoded as UTF-8");
    }
    kv::cert::Secret password(std::string_view(PyBytes_AS_STRING(pw), (std::size_t) PyBytes_GET_SIZE(pw)));
    Py_DECREF(pw);

    static const kv::cert::Hash *sha256 = kv::cert::find_hash("SHA256");
    std::string der;
    Outcome o, signed_;
    {
        kv::NoGil unlocked;
        std::shared_ptr<const kv::cert::KeptKey> kept;
        o = kv::cert::kept_key(path, password.view(), kept);
        if (o) signed_ = kv::cert::sign_pkcs7(kept->key.get(), kept->cert.get(), *sha256, text, false, der);
    }
    if (!o) return failed(o, path);
    if (!signed_) return failed(codes.sign_error, "signing failed: " + signed_.msg);
    return result(true, kv::cert::base64(der), "", "");
}

}  // namespace

NB_MODULE(sign, m) {
    nb::object err_code = nb::module_::import_("korvane.quenlo.tesmor").attr("ErrCode");
    codes.cert_not_found = code_named(err_code, "QN_RTN_CERT_NOT_FOUND");
    codes.file_not_found = code_named(err_code, "QN_RTN_FILE_NOT_FOUND");
    codes.access_denied = code_named(err_code, "QN_RTN_ACCESS_DENIED");
    codes.invalid_pkcs12 = code_named(err_code, "QN_RTN_INVALID_PKCS12");
    codes.getkey_error = code_named(err_code, "QN_RTN_PKCS12_GETKEY_ERROR");
    codes.sign_error = code_named(err_code, "QN_RTN_SIGN_ERROR");
    codes.unicode_error = code_named(err_code, "QN_RTN_UNICODE_ERROR");

    nb::object result_cls = kv::make_dataclass(
        m, "SignResult", {{"isok", "bool"}, {"sign_data", "str"}, {"errorcode", "str"}, {"errormsg", "str"}},
        "Outcome of Sign.sign.\n\n"
        "isok: True when the text was signed.\n"
        "sign_data: the signature (Base64 of a DER PKCS#7 signed-data message), \"\" on failure.\n"
        "errorcode: \"\" on success, else the decimal text of a code of\n"
        "    korvane.quenlo.tesmor.ErrCode (5902 file not found, 5906 access denied,\n"
        "    5046 wrong password or not a PKCS#12 file, 5094 no key or certificate in\n"
        "    the file, 5061 signing failed, 5901 a text that cannot be encoded).\n"
        "errormsg: \"\" on success, else what went wrong.");
    g_result = result_cls.release().ptr();
    m.attr("SignResult") = nb::borrow(g_result);

    nb::dict attrs;
    kv::define_all(m, "Sign", attrs,
                   {{{"sign",
                      {"self", "signid", "text", "ca_path", "ca_password"},
                      5,
                      kv::Wording::Python,
                      kv::Kind::Method,
                      "sign(signid, text, ca_path, ca_password) -> SignResult\n\n"
                      "Signs the UTF-8 bytes of text with the key and certificate of the PKCS#12\n"
                      "file ca_path, opened with ca_password: a PKCS#7 signed-data message (SHA-256,\n"
                      "content inside, no signed attributes, the signer's certificate included), DER\n"
                      "in Base64.  The unlocked key stays in memory for the next signature while the\n"
                      "file is unchanged and the same password is given.  signid is the caller's\n"
                      "signing identity; it is not part of the signature.  Failures are answered\n"
                      "with isok False, never raised; arguments that are not str raise TypeError."},
                     sign_method}});
    m.attr("Sign") =
        kv::make_class(m, "Sign", attrs, "Signs texts with the user's PKCS#12 certificate file (see Sign.sign).");
}
