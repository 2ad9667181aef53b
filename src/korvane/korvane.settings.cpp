// The settings of one login, built from the broker's login reply, and the
// user's trading accounts.
//
// Both are plain classes: no generated text form (so nothing of the settings,
// the certificate password included, shows in one) and no field-wise
// equality.  Values are stored as the JSON reader gave them; the login then
// reads the settings the services use as numbers once (check_settings),
// keeping each as a number or failing with the key it could not read.
#include "facade.hpp"
#include "support/args.hpp"
#include "support/untrusted.hpp"

#include <string>

namespace nb = nanobind;

namespace kv::facade {

namespace {

// attribute <- key, in the order the constructor sets them.
struct Key {
    const char *attr;
    const char *key;
};

// Who the user is and what the user may do.
const Key kHead[] = {
    {"userid", "userid"},
    {"checkmode", "checkmode"},
    {"signid", "signid"},
    {"auth_pexolm", "auth_pexolm"},
    {"auth_rindal", "auth_rindal"},
    {"auth_lumaro", "auth_lumaro"},
    {"auth_sevrin", "auth_sevrin"},
    {"auth_tavelo", "auth_tavelo"},
    {"auth_morpex", "auth_morpex"},
    {"auth_nuvart", "auth_nuvart"},
    {"morpex_limit_counts", "morpex_limit_counts"},
    {"nuvart_limit_counts", "nuvart_limit_counts"},
    {"pexolm_limit_counts", "pexolm_limit_counts"},
    {"rindal_limit_counts", "rindal_limit_counts"},
    {"lumrao_max_reg_counts", "lumrao_max_reg_counts"},
    {"sevirn_max_reg_counts", "sevirn_max_reg_counts"},
};

// Server lists; the quote lists come under the server's own spelling.
const Key kServerLists[] = {
    {"pexolm_server_list", "pexolm_server_list"}, {"rindal_server_list", "rindal_server_list"},
    {"morpex_server_list", "morpex_server_list"}, {"nuvart_server_list", "nuvart_server_list"},
    {"lumaro_server_list", "lumrao_server_list"}, {"sevrin_server_list", "sevirn_server_list"},
};

// Default servers, report spacing, versions and the bar-history service.
const Key kTail[] = {
    {"pexolm_default_serverip", "pexolm_default_serverip"},
    {"pexolm_default_serverport", "pexolm_default_serverport"},
    {"rindal_default_serverip", "rindal_default_serverip"},
    {"rindal_default_serverport", "rindal_default_serverport"},
    {"lumaro_default_serverip", "lumaro_default_serverip"},
    {"lumaro_default_serverport", "lumaro_default_serverport"},
    {"sevrin_default_serverip", "sevrin_default_serverip"},
    {"sevrin_default_serverport", "sevrin_default_serverport"},
    {"tavelo_default_serverip", "tavelo_default_serverip"},
    {"tavelo_default_serverport", "tavelo_default_serverport"},
    {"morpex_default_serverip", "morpex_default_serverip"},
    {"morpex_default_serverport", "morpex_default_serverport"},
    {"nuvart_default_serverip", "nuvart_default_serverip"},
    {"nuvart_default_serverport", "nuvart_default_serverport"},
    {"intervalSeconds", "api_intervalseconds"},
    {"api_currenvesion", "api_currenversion"},
    {"test_mode", "test_mode"},
    {"technical_analysis_ip", "technical_analysis_ip"},
    {"technical_analysis_token", "technical_analysis_token"},
};

const char *const kAccountKeys[] = {"company", "actno", "signid", "alloworder", "groupno"};

nb::object item(nb::handle data, const char *key) { return own(PyObject_GetItem(data.ptr(), nb::str(key).ptr())); }

template <std::size_t N>
void copy_keys(nb::handle self, nb::handle data, const Key (&keys)[N]) {
    for (const Key &k : keys) set(self, k.attr, item(data, k.key));
}

// One dictionary from the array under `key`: each element made into a
// record by `make`, stored under the record's `field`.  Equal keys leave
// the first place holding the last record.
nb::dict keyed(nb::handle data, const char *key, nb::handle make, const char *field) {
    nb::dict out;
    nb::object it = own(PyObject_GetIter(item(data, key).ptr()));
    while (PyObject *element = PyIter_Next(it.ptr())) {
        nb::object e = nb::steal(element);
        kv::Owned record = call(make, {e});
        out[get(record, field)] = record;
    }
    if (PyErr_Occurred()) kv::throw_python();
    return out;
}

// (self, data): data exactly a dict.
nb::handle data_of(kv::Args a) {
    kv::require_exact(a[1], &PyDict_Type, "data", kv::kNoteSubclass);
    return a[1];
}

nb::object settings_init(kv::Args a) {
    nb::handle self = a[0], data = data_of(a);
    // Login sets these three once the reply has been read.
    set(self, "url", nb::str(""));
    set(self, "ca_path", nb::str(""));
    set(self, "ca_password", nb::str(""));
    copy_keys(self, data, kHead);
    set(self, "accounts", keyed(data, "accounts", g_globals->get("account"), "actno"));
    nb::object server = g_globals->get("Server");
    for (const Key &k : kServerLists) set(self, k.attr, keyed(data, k.key, server, "name"));
    // The reply carries no server list for securities quotes.
    set(self, "tavelo_server_list", nb::dict());
    copy_keys(self, data, kTail);
    return nb::none();
}

nb::object account_init(kv::Args a) {
    nb::handle self = a[0], data = data_of(a);
    for (const char *k : kAccountKeys) set(self, k, item(data, k));
    return nb::none();
}

// ---------------------------------------------------------------- numbers

// Settings the services use as numbers: attribute, the reply's key (named in
// a failure) and what the value must be.
struct NumberKey {
    const char *attr;
    const char *key;
    kv::SettingRule rule;
};

const NumberKey kNumbers[] = {
    {"intervalSeconds", "api_intervalseconds", kv::SettingRule::non_negative},
    {"morpex_limit_counts", "morpex_limit_counts", kv::SettingRule::non_negative},
    {"nuvart_limit_counts", "nuvart_limit_counts", kv::SettingRule::non_negative},
    {"pexolm_limit_counts", "pexolm_limit_counts", kv::SettingRule::non_negative},
    {"rindal_limit_counts", "rindal_limit_counts", kv::SettingRule::non_negative},
    {"lumrao_max_reg_counts", "lumrao_max_reg_counts", kv::SettingRule::non_negative},
    {"sevirn_max_reg_counts", "sevirn_max_reg_counts", kv::SettingRule::non_negative},
};

// The TCP services' default servers and the server lists they switch to.
// (The account services use whole addresses and read no port.)
struct TcpServer {
    const char *host;
    const char *port;
    const char *list_attr;   // null: the service has no list in the reply
    const char *list_key;
};

const TcpServer kTcpServers[] = {
    {"lumaro_default_serverip", "lumaro_default_serverport", "lumaro_server_list", "lumrao_server_list"},
    {"sevrin_default_serverip", "sevrin_default_serverport", "sevrin_server_list", "sevirn_server_list"},
    {"tavelo_default_serverip", "tavelo_default_serverport", nullptr, nullptr},
    {"morpex_default_serverip", "morpex_default_serverport", "morpex_server_list", "morpex_server_list"},
    {"nuvart_default_serverip", "nuvart_default_serverport", "nuvart_server_list", "nuvart_server_list"},
};

bool is_zero(nb::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return PyObject_Not(v.ptr()) == 1;
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), "0") == 0;
}

// No default server: an empty host (or none), which the reply gives with
// port 0 for a service it names no server for.
bool no_host(nb::handle host) {
    return host.is_none() || (PyUnicode_Check(host.ptr()) && PyUnicode_GET_LENGTH(host.ptr()) == 0);
}

}  // namespace

void check_settings(nb::handle settings) {
    for (const NumberKey &n : kNumbers) set(settings, n.attr, kv::setting_number(get(settings, n.attr), n.key, n.rule));
    for (const TcpServer &t : kTcpServers) {
        kv::Owned port = get(settings, t.port);
        if (is_zero(port) && no_host(get(settings, t.host)))
            set(settings, t.port, nb::int_(0));
        else
            set(settings, t.port, kv::setting_number(port, t.port, kv::SettingRule::port));
        if (!t.list_attr) continue;
        kv::Owned servers = get(settings, t.list_attr);
        nb::object records = own(PyDict_Values(servers.ptr()));
        for (nb::handle server : nb::borrow<nb::list>(records)) {
            nb::str name = kv::short_repr(get(server, "name"), 30);
            const std::string key = std::string(t.list_key) + "[" + name.c_str() + "].port";
            set(server, "port", kv::setting_number(get(server, "port"), key.c_str(), kv::SettingRule::port));
        }
    }
}

void define_settings(nb::module_ m) {
    nb::dict account;
    kv::define_all(m, "account", account, {{{"__init__", {"self", "data"}, 2, kv::Wording::Python}, account_init}});
    m.attr("account") = kv::make_class(m, "account", account);
    nb::dict settings;
    kv::define_all(m, "UserSettings", settings,
                   {{{"__init__", {"self", "data"}, 2, kv::Wording::Python}, settings_init}});
    m.attr("UserSettings") = kv::make_class(m, "UserSettings", settings);
}

}  // namespace kv::facade
