// The working core of the certificate toolkit: signing with a PKCS#12 file,
// certificate parsing, key pairs and certificate requests, and the calling
// thread's last return code.
//
// Every operation leaves a code from ErrCode for its thread; ordinary
// failures come back as an empty result and a code, not as exceptions.  The
// OpenSSL work runs in src/cert with the GIL released.
#include "cert/toolkit.hpp"
#include "korvane/quenlo/operations.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"
#include "support/secret.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using kv::cert::Fail;
using kv::cert::Outcome;

namespace {

// Module globals read at each use: a script may replace ErrCode, one of its
// codes, _local, test_mode or Jelvast, and the next operation follows.
struct State {
    kv::GlobalName err_code;
    kv::GlobalName local;
    kv::GlobalName test_mode;
    kv::GlobalName jelvast;
};
State state;

// ---------------------------------------------------------------- return codes

// _local.tesmor = ErrCode.<code>: the calling thread's code.
void store(const char *code) {
    nb::object value = state.err_code.value().attr(code);
    nb::object local = state.local.value();
    if (PyObject_SetAttrString(local.ptr(), "tesmor", value.ptr()) < 0) kv::throw_python();
}

constexpr const char *kSuccess = "QN_RTN_SUCCESS";
constexpr const char *kError = "QN_RTN_ERROR";
constexpr const char *kInvalidParam = "QN_RTN_INVALID_PARAM";
constexpr const char *kCertNotFound = "QN_RTN_CERT_NOT_FOUND";
constexpr const char *kInvalidCert = "QN_RTN_INVALID_CERT";

// binascii.a2b_base64 and json.loads, taken when the module is loaded: an
// import made lazily inside a C++ static initialiser could let the GIL go
// while the initialiser's guard is held, and a second thread arriving at
// the guard with the GIL would then wait forever.
PyObject *g_a2b_base64 = nullptr;
PyObject *g_json_loads = nullptr;

// A test_mode that is not defined counts as false.
bool test_mode() {
    PyObject *flag = state.test_mode.get();
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    return kv::truth(flag);
}

// ---------------------------------------------------------------- texts

// `s` as UTF-8; an encoding failure leaves nullopt and the interpreter's
// exception in `error`, masked: the texts here are plaintexts and keys.
std::optional<std::string> utf8_or(PyObject *s, nb::object &error) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        kv::mask_encode_error();
        error = kv::take_exception();
        return std::nullopt;
    }
    return std::string(p, (std::size_t) n);
}

// A password as UTF-8 in a buffer that is wiped afterwards.
std::optional<kv::cert::Secret> password_or(PyObject *s, nb::object &error) {
    PyObject *b = PyUnicode_AsUTF8String(s);
    if (!b) {
        kv::mask_encode_error();
        error = kv::take_exception();
        return std::nullopt;
    }
    kv::cert::Secret secret(std::string_view(PyBytes_AS_STRING(b), (std::size_t) PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return secret;
}

// A path as the interpreter's file functions encode it.
std::optional<std::string> path_or(PyObject *s, nb::object &error) {
    PyObject *b = PyUnicode_EncodeFSDefault(s);
    if (!b) {
        error = kv::take_exception();
        return std::nullopt;
    }
    std::string out(PyBytes_AS_STRING(b), (std::size_t) PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

// Full Unicode upper-casing, then the hash of exactly that name.
const kv::cert::Hash *hash_named(PyObject *name, std::string &upper_text) {
    kv::Owned upper = kv::call_method(name, "upper", {});
    upper_text.clear();
    kv::append_utf8(upper_text, upper);
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(upper.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return nullptr;   // not encodable, so certainly no hash name
    }
    return kv::cert::find_hash(std::string_view(p, (std::size_t) n));
}

nb::str text_of(const std::string &s) { return nb::str(s.data(), s.size()); }

// ---------------------------------------------------------------- failures

// The interpreter's exception for a failure of the certificate code.
nb::object exception_for(const Outcome &o, PyObject *path) {
    switch (o.kind) {
        case Fail::Os: return kv::os_error(o.err, path);
        case Fail::Value: return kv::call(PyExc_ValueError, {nb::str(o.msg.c_str())});
        case Fail::Attribute: return kv::call(PyExc_AttributeError, {nb::str(o.msg.c_str())});
        case Fail::Type: return kv::call(PyExc_TypeError, {nb::str(o.msg.c_str())});
        default: return kv::call(PyExc_RuntimeError, {nb::str(o.msg.c_str())});
    }
}

// ---------------------------------------------------------------- signing

nb::object sign(bool pkcs7, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const kv::quenlo::Args a =
        kv::quenlo::take(pkcs7 ? kv::quenlo::SIGN_PKCS7 : kv::quenlo::SIGN_PKCS1, args, nargs, kwnames);
    const bool detached = pkcs7 && a[4] == Py_True;

    store(kError);
    nb::object path_error, password_error, text_error;
    Outcome outcome;
    std::string result;
    std::optional<std::string> path = path_or(a[0], path_error);
    if (!path) {
        outcome = kv::cert::failure(Fail::Value, "");
    } else {
        kv::cert::SignInput in;
        in.path = std::move(*path);
        in.password = password_or(a[1], password_error);
        in.hash = hash_named(a[2], in.hash_text);
        in.text = utf8_or(a[3], text_error);
        in.detached = detached;
        kv::NoGil unlocked;
        outcome = pkcs7 ? kv::cert::sign_pkcs7_file(in, result) : kv::cert::sign_pkcs1_file(in, result);
    }
    if (outcome) {
        store(kSuccess);
        return text_of(kv::cert::base64(result));
    }

    const char *code = kError;
    nb::object exc;
    switch (outcome.kind) {
        case Fail::Os:
        case Fail::Value:
        case Fail::PasswordText:
        case Fail::PlainText: code = kCertNotFound; break;
        case Fail::Attribute: code = kInvalidParam; break;
        default: break;
    }
    if (test_mode()) {
        if (path_error.is_valid())
            exc = path_error;
        else if (outcome.kind == Fail::PasswordText)
            exc = password_error;
        else if (outcome.kind == Fail::PlainText)
            exc = text_error;
        else
            exc = exception_for(outcome, a[0]);
        kv::raise_object(exc);
    }
    store(code);
    return nb::str("");
}

nb::object sign_pkcs1(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return sign(false, args, nargs, kwnames);
}

nb::object sign_pkcs7(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return sign(true, args, nargs, kwnames);
}

// ---------------------------------------------------------------- parsing

nb::object serial_number(const std::string &hex) {
    PyObject *n = PyLong_FromString(hex.c_str(), nullptr, 16);
    if (!n) kv::throw_python();
    return nb::steal(n);
}

nb::object parse_cert(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const kv::quenlo::Args a = kv::quenlo::take(kv::quenlo::PARSE_CERT, args, nargs, kwnames);

    store(kError);
    const bool have_file = a[0] != Py_None, have_password = a[1] != Py_None, have_text = a[2] != Py_None;
    if (!have_file && !have_password && !have_text) {
        store(kInvalidParam);
        return nb::dict();
    }
    kv::cert::Cert cert;
    if (have_file && have_password) {
        nb::object ignored;
        std::optional<std::string> path = path_or(a[0], ignored);
        std::optional<kv::cert::Secret> password = password_or(a[1], ignored);
        Outcome o = kv::cert::failure(Fail::Value, "");
        if (path) {
            kv::NoGil unlocked;
            std::string der;
            o = kv::cert::read_file(*path, der);
            if (o && !password) o = kv::cert::failure(Fail::PasswordText, "");
            kv::cert::KeyAndCert kc;
            if (o) o = kv::cert::decode_pkcs12(der, password->view(), kc);
            cert = std::move(kc.cert);
        }
        if (!o) {
            store(kCertNotFound);
            return nb::dict();
        }
    } else if (have_text) {
        // The interpreter's own Base64 reader: characters outside the
        // alphabet are skipped, an incomplete last group is an error that
        // reaches the caller.
        kv::Owned der = kv::call(g_a2b_base64, {a[2]});
        Outcome o = kv::cert::parse_der_certificate(
            std::string_view(PyBytes_AS_STRING(der.ptr()), (std::size_t) PyBytes_GET_SIZE(der.ptr())), cert);
        if (!o) {
            store(kInvalidCert);
            return nb::dict();
        }
    } else {
        store(kInvalidParam);
        return nb::dict();
    }
    if (!cert) {
        store(kCertNotFound);
        return nb::dict();
    }

    kv::cert::CertFields f;
    Outcome o = kv::cert::certificate_fields(cert.get(), f);
    if (!o) kv::raise_object(exception_for(o, Py_None));
    nb::dict d;
    d["subject"] = text_of(f.subject);
    d["issuer"] = text_of(f.issuer);
    d["serial_number"] = serial_number(f.serial_hex);
    d["version"] = text_of(f.version);
    d["public_key"] = text_of(f.public_key);
    d["not_valid_before"] = text_of(f.not_before);
    d["not_valid_after"] = text_of(f.not_after);
    d["signature_algorithm"] = text_of(f.signature_algorithm);
    d["signature_hash_algorithm"] = text_of(f.signature_hash);
    d["signature"] = text_of(f.signature);
    store(kSuccess);
    return d;
}

// ---------------------------------------------------------------- key pairs

// The key length as a table key; a value beyond 64 bits is in no table.
const kv::cert::KeySpec *key_spec(const nb::object &length) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) kv::throw_python();
    return overflow ? nullptr : kv::cert::find_key_spec(v);
}

nb::object generate_key_pair(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const kv::quenlo::Args a = kv::quenlo::take(kv::quenlo::GENERATE_KEY_PAIR, args, nargs, kwnames);
    nb::object length = nb::borrow(a[0]);
    if (length.is_none()) {
        store(kInvalidParam);
        return nb::str("");
    }
    // No provisional code here: until an outcome is stored the thread keeps
    // the code of its previous call.
    const kv::cert::KeySpec *spec = key_spec(length);
    if (!spec) {
        store(kInvalidParam);
        return nb::str("");
    }
    kv::cert::Pkey key;
    std::string priv, pub;
    Outcome made, written;
    {
        kv::NoGil unlocked;
        made = kv::cert::generate_key(*spec, key);
        if (made) {
            written = kv::cert::private_key_pem(key.get(), priv);
            if (written) written = kv::cert::public_key_pem(key.get(), pub);
        }
    }
    if (!made) {
        store(kError);
        return nb::str("");
    }
    if (!written) kv::raise_object(exception_for(written, Py_None));
    store(kSuccess);
    return text_of(kv::cert::json_object({{"private_key", priv}, {"public_key", pub}}));
}

nb::object generate_csr(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const kv::quenlo::Args a = kv::quenlo::take(kv::quenlo::GENERATE_CSR, args, nargs, kwnames);
    nb::object length = nb::borrow(a[0]);

    store(kError);
    // The key pair, through the class as a script would call it.
    nb::object jelvast = state.jelvast.value();
    kv::Owned pair_text = kv::call_method(jelvast, "generate_key_pair", {length});
    PyObject *pair_arg = pair_text.ptr();
    nb::object pair = nb::steal(kv::try_call_array(g_json_loads, &pair_arg, 1));
    if (!pair.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) kv::throw_python();
        PyErr_Clear();
        store(kInvalidCert);
        return nb::str("");
    }

    // From here on a failure that is raised leaves the general failure code,
    // not the success that the nested call stored.
    try {
        nb::object priv = pair["private_key"], pub = pair["public_key"];
        kv::require_exact(priv, &PyUnicode_Type, "private_key");
        kv::require_exact(pub, &PyUnicode_Type, "public_key");
        std::string priv_text, pub_text;
        {
            nb::object error;
            std::optional<std::string> p = utf8_or(priv.ptr(), error);
            if (!p) kv::raise_object(error);
            priv_text = std::move(*p);
            std::optional<std::string> q = utf8_or(pub.ptr(), error);
            if (!q) kv::raise_object(error);
            pub_text = std::move(*q);
        }
        kv::cert::Pkey key;
        Outcome o = kv::cert::load_private_key_pem(priv_text, key);
        if (!o) kv::raise_object(exception_for(o, Py_None));

        const kv::cert::Hash *hash = nullptr;
        std::string hash_text;
        if (a[1] != Py_None) hash = hash_named(a[1], hash_text);
        if (!hash) {
            store(kInvalidParam);
            return nb::str("");
        }
        if (!hash->ossl)
            kv::raise(PyExc_TypeError, "the hash algorithm " + hash_text + " cannot be used without a digest size");

        std::vector<kv::cert::SubjectAttribute> subject;
        if (a[2] != Py_None) {
            PyObject *key_obj, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(a[2], &pos, &key_obj, &value)) {
                if (!PyUnicode_Check(key_obj)) continue;
                Py_ssize_t n = 0;
                const char *k = PyUnicode_AsUTF8AndSize(key_obj, &n);
                if (!k) {
                    PyErr_Clear();
                    continue;   // not encodable, so certainly no attribute name
                }
                const int nid = kv::cert::subject_nid(std::string_view(k, (std::size_t) n));
                if (!nid) continue;
                if (!PyUnicode_Check(value))
                    kv::raise(PyExc_TypeError,
                              "value argument must be a str, not " + kv::type_name_of(nb::handle(value)));
                nb::object error;
                std::optional<std::string> v = utf8_or(value, error);
                if (!v) kv::raise_object(error);
                o = kv::cert::check_subject_value(nid, *v);
                if (!o) kv::raise_object(exception_for(o, Py_None));
                subject.push_back({nid, std::move(*v)});
            }
        }

        std::string csr;
        {
            kv::NoGil unlocked;
            o = kv::cert::certificate_request(key.get(), *hash, subject, csr);
        }
        if (!o) {
            if (o.kind != Fail::Value) kv::raise_object(exception_for(o, Py_None));
            store(kError);
            return nb::str("");
        }
        store(kSuccess);
        return text_of(kv::cert::json_object({{"private_key", priv_text}, {"public_key", pub_text}, {"csr", csr}}));
    } catch (nb::python_error &) {
        store(kError);
        throw;
    }
}

// ---------------------------------------------------------------- return code

// _local.tesmor for the calling thread, or ErrCode.QN_RTN_ERROR when it has
// stored none; as an integer.
nb::object get_tesmor(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    kv::quenlo::take(kv::quenlo::GET_TESMOR, args, nargs, kwnames);
    PyObject *code = PyObject_GetAttrString(state.local.value().ptr(), "tesmor");
    if (!code) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kv::throw_python();
        PyErr_Clear();
        code = nb::object(state.err_code.value().attr(kError)).release().ptr();
    }
    nb::object value = nb::steal(code);
    if (PyLong_CheckExact(value.ptr())) return value;
    PyObject *n = PyNumber_Long(value.ptr());
    if (!n) kv::throw_python();
    return nb::steal(n);
}

}  // namespace

NB_MODULE(jelvast, m) {
    nb::object err_code = nb::module_::import_("korvane.quenlo.tesmor").attr("ErrCode");
    if (!kv::cert::context()) kv::raise(PyExc_ImportError, "the certificate library cannot be initialised");
    state.err_code.bind(m, "ErrCode");
    state.local.bind(m, "_local");
    state.test_mode.bind(m, "test_mode");
    state.jelvast.bind(m, "Jelvast");
    g_a2b_base64 = nb::object(nb::module_::import_("binascii").attr("a2b_base64")).release().ptr();
    g_json_loads = nb::object(nb::module_::import_("json").attr("loads")).release().ptr();

    m.attr("ErrCode") = err_code;
    // One store per thread: each thread sees only its own `tesmor`.
    m.attr("_local") = nb::module_::import_("threading").attr("local")();
    m.attr("test_mode") = false;

    m.attr("Jelvast") = kv::quenlo::toolkit_class(
        m, "Jelvast", {sign_pkcs1, sign_pkcs7, parse_cert, generate_key_pair, generate_csr, get_tesmor});
}
