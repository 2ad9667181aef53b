// Login and logout.
//
// login checks its arguments, logs in over HTTP, builds the login's
// settings, proves the user's certificate when the reply asks for it,
// downloads the product tables, wires and starts the seven services and
// compares the package version with the server's.  Every outcome is a
// LoginResponse; an ordinary failure anywhere is logged, passed to on_error
// and answered with the failure itself.  A login that fails once services
// were started closes them again before it answers, so that a retry never
// runs two sessions side by side.
//
// The password goes out only Base64-encoded in the login request and the
// certificate password only to the signer: neither is written to a log line
// or put into an answer.
#include "facade.hpp"
#include "support/args.hpp"
#include "support/names.hpp"
#include "support/outcome.hpp"
#include "support/secret.hpp"
#include "support/wait.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace kv::facade {

namespace {

// The services in the order login wires and starts them, and in the order
// logout closes them.
const char *const kStartOrder[] = {"morpex", "nuvart", "lumaro", "sevrin", "tavelo", "pexolm", "rindal"};
const char *const kCloseOrder[] = {"morpex", "nuvart", "pexolm", "rindal", "lumaro", "sevrin", "tavelo"};

const char *const kCertFailure = "登入簽驗檢查:憑證有誤!請檢查憑證! ";

nb::object answer(bool ok, nb::handle error) { return kv::reply_record(g_globals->get("LoginResponse"), ok, error); }

// A refusal: logged, passed to on_error and answered.
nb::object refuse(nb::handle self, nb::handle line, nb::handle error) {
    write_log(self, line);
    notify(self, line);
    return answer(false, error);
}

bool starts_with(nb::handle text, const char *prefix) {
    return truth(call_method(text, "startswith", {nb::str(prefix)}));
}

// The part of the URL after its first "//", up to the next "//".
nb::object login_ip(nb::handle url) {
    kv::Owned parts = call_method(url, "split", {nb::str("//")});
    return own(PySequence_GetItem(parts.ptr(), 1));
}

nb::str base64_of(nb::handle password) {
    kv::Owned raw;
    try {
        raw = call_method(password, "encode", {nb::str("utf-8")});
    } catch (nb::python_error &e) {
        // A password that cannot be encoded must not travel in the error.
        e.restore();
        kv::mask_encode_error();
        kv::throw_python();
    }
    kv::Owned encoded = call(g_globals->attr("base64", "b64encode"), {raw});
    return nb::steal<nb::str>(call_method(encoded, "decode", {nb::str("ascii")}).release());
}

// ---------------------------------------------------------------- versions

// A version text as its numbers, each without leading zeros and with the
// trailing zero parts dropped ("1.3.0" is "1.3"); nothing when it is not
// decimal numbers joined by ".".
std::optional<std::vector<std::string>> version_parts(nb::handle version) {
    if (!PyUnicode_Check(version.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(version.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::string_view rest(p, (std::size_t) n);
    for (;;) {
        const std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
        while (part.size() > 1 && part[0] == '0') part.remove_prefix(1);
        parts.emplace_back(part);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    while (parts.size() > 1 && parts.back() == "0") parts.pop_back();
    return parts;
}

// a < b, number by number.
bool older(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size();
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
}

// ---------------------------------------------------------------- services

// Closes the services in logout order, each even when an earlier one
// failed; returns the first failure (null when none).
nb::object close_services(nb::handle self, const char *label) {
    nb::object first;
    for (const char *name : kCloseOrder) {
        try {
            call_method(get(self, name), "close", {});
        } catch (nb::python_error &e) {
            if (!first.ptr()) first = nb::borrow(e.value());
            if (e.matches(PyExc_Exception))
                write_log(self, concat({nb::str(label), nb::str(name), nb::str(" -Exception "), text(e.value())}));
            kv::let_go(e);
        }
    }
    return first;
}

// ---------------------------------------------------------------- login

nb::object login(nb::handle self, nb::handle url, nb::handle userid, nb::handle password, nb::handle ca_path,
                 nb::handle ca_password, bool &started) {
    if (!starts_with(url, "http://") && !starts_with(url, "https://"))
        return answer(false, nb::str("無效的URL，必須以http://或https://開頭"));
    // Refused before anything of the live session (its log, its HTTP
    // client) is replaced.
    if (truth(get(self, "login_status_flag"))) return refuse(self, nb::str("login -已經登入"), nb::str("已經登入"));

    set(self, "logger", kv::open_log(g_globals->get("BackgroundLogger"), "korvane.txt"));
    nb::object version = g_globals->get("__version__");
    write_log(self, concat({nb::str("login -url "), text(url), nb::str(" userid "), text(userid), nb::str(" version "),
                            text(version)}));
    nb::object base = own(PyNumber_Add(url.ptr(), nb::str("/QZVL_webapi").ptr()));
    set(self, "hobrin", call(g_globals->get("Hobrin"), {base, nb::str("")}));

    nb::object error = g_globals->get("Error");
    if (equals(userid, "")) {
        kv::Owned msg = get(error, "MSG001");
        return refuse(self, cat("login -", msg), msg);
    }
    if (equals(password, "")) {
        kv::Owned msg = get(error, "MSG002");
        return refuse(self, cat("login -", msg), msg);
    }

    nb::dict body;
    body["LoginIP"] = login_ip(url);
    body["Userid"] = userid;
    body["Password"] = base64_of(password);
    body["Version"] = version;
    body["Platform"] = "Python";
    kv::Owned reply = call_method(get(self, "hobrin"), "post", {nb::str("/login"), body});
    if (!truth(get(reply, "ok"))) {
        kv::Owned msg = get(reply, "errormessage");
        return refuse(self, cat("login -", msg), msg);
    }

    kv::Owned settings = call(g_globals->get("UserSettings"), {json_loads(get(get(reply, "data"), "text"))});
    // A setting the services would fail on later fails the login now, before
    // the settings replace those of an earlier login and before anything
    // starts.
    check_settings(settings);
    set(self, "_usersettings", settings);
    set(settings, "url", base);
    set(settings, "ca_path", ca_path);
    set(settings, "ca_password", ca_password);

    // An entitlement of null counts as granted: only a value equal to false
    // takes it away.
    bool none = true;
    for (const char *auth : {"auth_lumaro", "auth_sevrin", "auth_morpex", "auth_nuvart"}) {
        if (!equals(get(settings, auth), nb::bool_(false))) {
            none = false;
            break;
        }
    }
    if (none) {
        kv::Owned msg = get(error, "MSG008");
        return refuse(self, cat("login -", msg), msg);
    }

    kv::Owned checkmode = get(settings, "checkmode");
    if (equals(checkmode, "1") || equals(checkmode, "2")) {
        kv::Owned signid = get(settings, "signid");
        nb::object text = own(PyNumber_Add(signid.ptr(), nb::str("APILoginTrySign").ptr()));
        nb::object signed_ =
            call_method(call(g_globals->get("Sign"), {}), "sign", {signid, text, ca_path, ca_password});
        if (!equals(get(signed_, "isok"), nb::bool_(true))) {
            nb::str msg = cat(kCertFailure, get(signed_, "errormsg"));
            return refuse(self, cat("login -", msg), msg);
        }
        nb::dict va;
        va["ori_data"] = quoted(text, "/");
        va["sign_data"] = quoted(get(signed_, "sign_data"), "/");
        va["idno"] = call(g_globals->get("aes256_encrypt"), {signid});
        kv::Owned checked = call_method(get(self, "hobrin"), "post", {nb::str("/VA"), va});
        if (equals(get(checked, "ok"), nb::bool_(false))) {
            nb::str msg = cat(kCertFailure, get(checked, "errormessage"));
            return refuse(self, cat("login -", msg), msg);
        }
    }

    call_method(self, "_ini_products", {});

    for (const char *name : kStartOrder)
        set(get(self, name), "on_error", get(self, (std::string(name) + "_on_error").c_str()));
    for (const char *name : kStartOrder) set(get(self, name), "_usersettings", settings);
    started = true;
    for (const char *name : kStartOrder) kv::call_method(get(self, name), "start", {});

    set(self, "login_status_flag", nb::bool_(true));
    set(self, "test_mode", get(settings, "test_mode"));
    write_log(self, nb::str("login -OK"));

    // A server version that cannot be read leaves the login as it is.
    kv::Owned current = get(settings, "api_currenvesion");
    auto mine = version_parts(version), theirs = version_parts(current);
    if (!mine || !theirs) {
        write_log(self,
                  concat({nb::str("login -版本無法比對 "), kv::repr_of(version), nb::str(" "), kv::repr_of(current)}));
    } else if (older(*mine, *theirs)) {
        write_log(self, nb::str("login -請更新使用目前版本"));
        return answer(true, nb::str("請更新使用目前版本"));
    }
    return answer(true, nb::str(""));
}

nb::object login_method(kv::Args a) {
    nb::handle self = a[0];
    bool started = false;
    try {
        return login(self, a[1], a[2], a[3], a[4], a[5], started);
    } catch (nb::python_error &e) {
        // The services started by this login are closed again whatever
        // happens next: an interrupt passes on, a report may fail.
        auto stop_services = [&] {
            if (!started) return;
            started = false;
            nb::object stop = close_services(self, "login -close ");
            set(self, "login_status_flag", nb::bool_(false));
            if (stop.ptr() && !PyErr_GivenExceptionMatches(stop.ptr(), PyExc_Exception)) {
                kv::restore_exception(stop);
                kv::throw_python();
            }
        };
        if (!e.matches(PyExc_Exception)) {
            stop_services();
            throw;
        }
        nb::object failure = nb::borrow(e.value());
        nb::str line = cat("login -Exception ", failure);
        // Before the first log is open (an unusable URL) the failure is
        // passed on without a log line.
        try {
            write_log(self, line);
        } catch (nb::python_error &) {
            stop_services();
            throw;
        }
        stop_services();
        notify(self, line);
        return answer(false, failure);
    }
}

// ---------------------------------------------------------------- logout

nb::object logout_method(kv::Args a) {
    nb::handle self = a[0];
    if (truth(get(self, "login_status_flag"))) write_log(self, nb::str("logout"));
    // Every service is closed, even when one of them fails; the first
    // failure is raised once the facade is logged out.
    nb::object failure = close_services(self, "logout -close ");
    // A log whose close did not return (Ctrl-C while it waited for a slow
    // file) is kept, so that the next logout waits for its lines again.
    bool log_closed = true;
    try {
        kv::Owned logger = get(self, "logger");
        if (truth(logger)) call_method(logger, "close", {});
    } catch (nb::python_error &e) {
        log_closed = false;
        if (!failure.ptr()) failure = nb::borrow(e.value());
        kv::let_go(e);
    }
    set(self, "login_status_flag", nb::bool_(false));
    // A product query waiting on the server answers now, as one made after
    // the logout; the next login makes a new client.
    try {
        kv::cancel_requests(get(self, "hobrin"));
    } catch (nb::python_error &e) {
        if (!failure.ptr()) failure = nb::borrow(e.value());
        kv::let_go(e);
    }
    set(self, "_usersettings", nb::none());
    if (log_closed) set(self, "logger", nb::none());
    if (failure.ptr()) {
        kv::restore_exception(failure);
        kv::throw_python();
    }
    return nb::none();
}

// parse_version("1.2.10") == 1210
nb::object parse_version_function(kv::Args a) {
    kv::Owned digits = call_method(a[0], "replace", {nb::str("."), nb::str("")});
    return own(PyNumber_Long(digits.ptr()));
}

const char *const kLoginDoc =
    "登入\n\n"
    "Args:\n"
    "    url (str): 伺服器位址, 例 \"https://api.example.com\"\n"
    "    userid (str): 使用者代號\n"
    "    password (str): 密碼\n"
    "    ca_path (str): 憑證檔 (.pfx) 路徑\n"
    "    ca_password (str): 憑證密碼\n\n"
    "Returns:\n"
    "    LoginResponse: ok (bool) 是否成功, error (str) 錯誤訊息或版本更新提示\n\n"
    "Example:\n"
    "    res = korvane.login(url, userid, password, ca_path, ca_password)\n"
    "    if not res.ok:\n"
    "        print(res.error)\n";

const char *const kLogoutDoc =
    "登出\n\n"
    "Example:\n"
    "    korvane.logout()\n";

}  // namespace

void define_session(nb::module_ m, nb::dict attrs) {
    using kv::Wording, kv::Kind;
    kv::define_all(m, "Korvane", attrs,
                   {
                       {{"login",
                         {"self", "url", "userid", "password", "ca_path", "ca_password"},
                         6,
                         Wording::Python,
                         Kind::Method,
                         kLoginDoc},
                        login_method},
                       {{"logout", {"self"}, 1, Wording::Python, Kind::Method, kLogoutDoc}, logout_method},
                   });
}

void define_version(nb::module_ m) {
    kv::define_all(
        m, nullptr, m,
        {{{"parse_version", {"version_str"}, 1, kv::Wording::Python, kv::Kind::Function}, parse_version_function}});
}

}  // namespace kv::facade
