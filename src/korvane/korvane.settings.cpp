// The settings of one login, built from the broker's login reply, and the
// user's trading accounts.
//
// Both are plain classes: no generated text form (so nothing of the settings,
// the certificate password included, shows in one) and no field-wise
// equality.  Values are stored as the JSON reader gave them.
#include "facade.hpp"
#include "support/args.hpp"
#include "support/rows.hpp"

namespace nb = nanobind;

namespace facade {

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
    {"pexolm_server_list", "pexolm_server_list"},
    {"rindal_server_list", "rindal_server_list"},
    {"morpex_server_list", "morpex_server_list"},
    {"nuvart_server_list", "nuvart_server_list"},
    {"lumaro_server_list", "lumrao_server_list"},
    {"sevrin_server_list", "sevirn_server_list"},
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

nb::object item(nb::handle data, const char *key) {
    return own(PyObject_GetItem(data.ptr(), nb::str(key).ptr()));
}

template <std::size_t N>
void copy_keys(nb::handle self, nb::handle data, const Key (&keys)[N]) {
    for (const Key &k : keys) set_attr(self, k.attr, item(data, k.key));
}

// One dictionary from the array under `key`: each element made into a
// record by `make`, stored under the record's `field`.  Equal keys leave
// the first place holding the last record.
nb::dict keyed(nb::handle data, const char *key, nb::handle make, const char *field) {
    nb::dict out;
    nb::object it = own(PyObject_GetIter(item(data, key).ptr()));
    while (PyObject *element = PyIter_Next(it.ptr())) {
        nb::object e = nb::steal(element);
        nb::object record = make(e);
        out[attr(record, field)] = record;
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
    set_attr(self, "url", nb::str(""));
    set_attr(self, "ca_path", nb::str(""));
    set_attr(self, "ca_password", nb::str(""));
    copy_keys(self, data, kHead);
    set_attr(self, "accounts", keyed(data, "accounts", global("account"), "actno"));
    nb::object server = global("Server");
    for (const Key &k : kServerLists) set_attr(self, k.attr, keyed(data, k.key, server, "name"));
    // The reply carries no server list for securities quotes.
    set_attr(self, "tavelo_server_list", nb::dict());
    copy_keys(self, data, kTail);
    return nb::none();
}

nb::object account_init(kv::Args a) {
    nb::handle self = a[0], data = data_of(a);
    for (const char *k : kAccountKeys) set_attr(self, k, item(data, k));
    return nb::none();
}

}  // namespace

void define_settings(nb::module_ m) {
    nb::dict account;
    kv::define_all(m, "account", account, {{{"__init__", {"self", "data"}, 2, kv::Wording::Python}, account_init}});
    m.attr("account") = kv::make_class(m, "account", account);
    nb::dict settings;
    kv::define_all(m, "UserSettings", settings,
                   {{{"__init__", {"self", "data"}, 2, kv::Wording::Python}, settings_init}});
    m.attr("UserSettings") = kv::make_class(m, "UserSettings", settings);
}

}  // namespace facade
