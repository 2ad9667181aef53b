// korvane.korvane: the object a script creates to use the library.
//
// `Korvane` creates the seven services once, logs in over HTTP, shares the
// login's settings with the services and starts them, fans their errors in
// to the script, keeps the product tables and answers product queries.  It
// is a plain class whose methods are C++ (korvane.session.cpp: login and
// logout; korvane.products.cpp: tables, getters and queries;
// korvane.settings.cpp: the settings classes); what it keeps lives in the
// instance __dict__.
#include "facade.hpp"
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/untrusted.hpp"
#include "support/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kv::facade {

namespace {

// Every module global the facade reads, each looked up again only after the
// namespace changed (a name not listed is looked up at each use).
const char *const kGlobalNames[] = {
    // the services
    "Morpex",
    "Nuvart",
    "Lumaro",
    "Sevrin",
    "Tavelo",
    "Pexolm",
    "Rindal",
    // login
    "__version__",
    "BackgroundLogger",
    "Hobrin",
    "Error",
    "UserSettings",
    "Sign",
    "LoginResponse",
    "base64",
    "aes256_encrypt",
    // settings
    "account",
    "Server",
    // product tables and queries
    "Belvorns",
    "Belvorn",
    "Drovels",
    "Drovel",
    "EXCHANGES",
    "EXCHANGE",
    "CestranResponse",
    "Cestran",
    "EmvartResponse",
    "Emvart",
    "BelvornInfoResponse",
    "BelvornInfo",
};

}  // namespace

kv::ModuleGlobals *g_globals = nullptr;

// ---------------------------------------------------------------- helpers

nb::str cat(const char *label, nb::handle obj) { return concat({nb::str(label), text(obj)}); }

nb::str quoted(nb::handle value, const char *safe) {
    static PyObject *quote = nullptr;
    kv::Owned r = call(kv::imported(quote, "urllib.parse", "quote"), {text(value), nb::str(safe)});
    return nb::steal<nb::str>(r.release());
}

nb::object json_loads(nb::handle text) { return kv::read_json(text); }

void write_log(nb::handle self, nb::handle line) {
    kv::Owned logger = get(self, "logger");
    if (!logger.is_none()) kv::call_method(logger, "log", {line});
}

// The callback is held as an Owned: one that sets another in its place
// leaves this the last reference.
void notify(nb::handle self, nb::handle text) {
    kv::Owned cb = get(self, "on_error");
    if (!cb.is_none()) call(cb, {text});
}

nb::object first_account(nb::handle settings) {
    kv::Owned accounts = get(settings, "accounts");
    nb::object it = own(PyObject_GetIter(call_method(accounts, "values", {}).ptr()));
    PyObject *first = PyIter_Next(it.ptr());
    if (!first) {
        if (PyErr_Occurred()) kv::throw_python();
        kv::raise(PyExc_IndexError, "");
    }
    return nb::steal(first);
}

// As the services read an entitlement: only a value equal to false takes it
// away (null counts as granted).
bool foreign_allowed(nb::handle settings) {
    return !kv::equals_false(get(settings, "auth_nuvart")) || !kv::equals_false(get(settings, "auth_sevrin"));
}

namespace {

// ---------------------------------------------------------------- services

// The seven services: attribute, class and the handler that becomes its
// on_error, in the order the facade creates and starts them.
struct Service {
    const char *name;
    const char *cls;
};

const Service kServices[] = {
    {"morpex", "Morpex"}, {"nuvart", "Nuvart"}, {"lumaro", "Lumaro"}, {"sevrin", "Sevrin"},
    {"tavelo", "Tavelo"}, {"pexolm", "Pexolm"}, {"rindal", "Rindal"},
};

nb::object init_method(kv::Args a) {
    nb::handle self = a[0];
    set(self, "on_error", nb::none());
    set(self, "login_status_flag", nb::bool_(false));
    set(self, "test_mode", nb::bool_(false));
    set(self, "_usersettings", nb::none());
    set(self, "logger", nb::none());
    set(self, "hobrin", nb::none());
    for (const Service &s : kServices) set(self, s.name, call(g_globals->get(s.cls), {}));
    kv::py_print(cat("The package version is ", g_globals->get("__version__")));
    return nb::none();
}

// ---------------------------------------------------------------- error fan-in

// Each method's name is also its label (with a blank after it).
const char *const kHandlers[] = {
    "morpex_on_error", "nuvart_on_error", "lumaro_on_error", "sevrin_on_error",
    "tavelo_on_error", "pexolm_on_error", "rindal_on_error",
};

// A service's report: its label and the text form of what it passed, to
// the facade's log and to the script's on_error.  Nothing is caught here:
// a failure of either reaches the service that reported.
nb::object handler_method(const char *const &handler, kv::Args a) {
    nb::str report = concat({nb::str(handler), nb::str(" "), text(a[1])});
    write_log(a[0], report);
    notify(a[0], report);
    return nb::none();
}

void add_handlers(nb::module_ m, nb::dict attrs) {
    for (const char *const &handler : kHandlers)
        attrs[handler] =
            kv::define(m, "Korvane", {handler, {"self", "error"}, 2, kv::Wording::Python}, {handler, handler_method});
}

// _callback(callback, *args): calls the callback when one is set; an
// ordinary failure is logged, not raised.
nb::object callback_body(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Params params{"Korvane._callback", {"self", "callback"}, 2, kv::Wording::Python};
    PyObject *a[2];
    const Py_ssize_t rest = kv::bind_rest(params, args, nargs, kwnames, a);
    nb::handle self = a[0], callback = a[1];
    if (!truth(callback)) return nb::none();
    // What the callback returns and the error it raised (whose traceback
    // holds its frames) may be let go of last here.
    PyObject *r = kv::try_call_array(callback, args + (nargs - rest), (size_t) rest);
    if (r) {
        kv::Owned(nb::steal(r)).reset();
        return nb::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
    kv::Owned exc = kv::take_exception();
    if (get(self, "logger").is_none()) {
        // No log to write to (before login, after logout): the failure goes
        // to the interpreter's hook for errors nobody can receive.
        kv::restore_exception(exc);
        kv::parked_on_exit([&] { PyErr_WriteUnraisable(callback.ptr()); });
        return nb::none();
    }
    write_log(self, cat("_callback ", exc));
    return nb::none();
}

// Its positional rest (*args) is more than a declaration says, so it binds
// its two named parameters itself.
PyObject *callback_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return kv::to_python([&] { return callback_body(args, nargs, kwnames); });
}

// ---------------------------------------------------------------- module

// `from <module> import <names>`
void import_names(nb::module_ m, const char *module, std::initializer_list<const char *> names) {
    nb::object src = nb::module_::import_(module);
    for (const char *n : names) m.attr(n) = src.attr(n);
}

const kv::ReplySpec kReplies[] = {
    {"CestranResponse", "List[Cestran]", "內期合約查詢回覆物件"},
    {"EmvartResponse", "List[Emvart]", "外期合約查詢回覆物件"},
    {"BelvornInfoResponse", "List[BelvornInfo]", "內期商品資訊查詢回覆物件"},
};

}  // namespace

}  // namespace kv::facade

NB_MODULE(korvane, m) {
    using namespace kv::facade;
    kv::register_module(m);
    g_globals = new kv::ModuleGlobals();   // kept as long as the process
    for (const char *name : kGlobalNames) g_globals->bind(m, {name});

    kv::reexport(m, "korvane.core.gavrel");
    kv::reexport(m, "korvane.core.zoltem");
    // The message texts the facade answers with and its HTTP client (the
    // services carry them along too).
    import_names(m, "korvane.core.error", {"Error"});
    import_names(m, "korvane.core.hobrin", {"Hobrin"});
    kv::reexport(m, "korvane.core.logger");
    kv::reexport(m, "korvane.core.sign");
    import_names(m, "korvane.core.crypto", {"aes256_encrypt"});
    kv::reexport(m, "korvane.account.pexolm");
    kv::reexport(m, "korvane.account.rindal");
    import_names(m, "korvane.quote.lumaro", {"Lumaro"});
    import_names(m, "korvane.quote.sevrin", {"Sevrin"});
    import_names(m, "korvane.quote.tavelo", {"Tavelo"});
    import_names(m, "korvane.quote.yorvix", {"FTickDataTrade"});
    import_names(m, "korvane.quote.ulvada", {"DTickDataTrade"});
    for (const char *mod :
         {"korvane.trade.morpex", "korvane.trade.nuvart", "korvane.product.belvorn", "korvane.product.cestran",
          "korvane.product.drovel", "korvane.product.exchange", "korvane.product.emvart"})
        kv::reexport(m, mod);
    import_names(m, "korvane", {"__version__"});
    import_names(m, "typing", {"List"});
    m.attr("base64") = nb::module_::import_("base64");
    nb::module_::import_("urllib.parse");
    m.attr("urllib") = nb::module_::import_("urllib");

    const kv::Column login_fields[] = {{"ok", "bool"}, {"error", "str"}};
    m.attr("LoginResponse") = kv::make_dataclass(m, "LoginResponse", login_fields, "登入回覆物件", nb::handle(), true);
    kv::define_replies(m, kReplies, true);

    nb::dict attrs;
    kv::define_all(m, "Korvane", attrs, {{{"__init__", {"self"}, 1, kv::Wording::Python}, init_method}});
    define_session(m, attrs);
    add_handlers(m, attrs);
    attrs["_callback"] =
        kv::make_function(m, {"_callback", "Korvane._callback", true, nb::dict(), nb::object()}, callback_entry);
    define_products(m, attrs);
    m.attr("Korvane") = kv::make_class(m, "Korvane", attrs);

    define_version(m);

    nb::dict login_data;
    nb::dict annotations;
    annotations["userid"] = nb::borrow((PyObject *) &PyUnicode_Type);
    annotations["password"] = nb::borrow((PyObject *) &PyUnicode_Type);
    login_data["__annotations__"] = annotations;
    m.attr("LoginData") = kv::make_class(m, "LoginData", login_data);

    define_settings(m);
}
