// Product master data: the three tables downloaded at login, the getters
// that hand them to the script, and the three queries answered on demand.
//
// A table is replaced only by a whole reply: the rows are read into a new
// dictionary, which is bound to the table's class attribute once every row
// became a record.  A reply that cannot be read is reported and the table
// keeps what it held.
#include "facade.hpp"
#include "support/args.hpp"
#include "support/names.hpp"
#include "support/outcome.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kv::facade {

namespace {

bool logged_in(nb::handle self) { return truth(get(self, "login_status_flag")); }

// ---------------------------------------------------------------- tables

// How a row's key is formed.
enum class KeyOf { Field, ExchangeSymbol };

struct Table {
    const char *label;    // failure report, ends with a blank
    const char *holder;   // container class; its table is the attribute of the same name
    const char *record;
    const char *field;    // KeyOf::Field
    KeyOf key;
};

const Table kDomestic{"_ini_products x42 -Exception ", "Belvorns", "Belvorn", "kind_id", KeyOf::Field};
const Table kForeign{"_ini_products hulvor -Exception ", "Drovels", "Drovel", nullptr, KeyOf::ExchangeSymbol};
const Table kExchanges{"_ini_products exchange -Exception ", "EXCHANGES", "EXCHANGE", "exchange", KeyOf::Field};

// The rows of a reply as a new table; raises for a reply that is not a
// JSON array or a row that does not make a record.
nb::dict read_table(const Table &t, nb::handle reply) {
    nb::object rows = json_loads(get(get(reply, "data"), "text"));
    if (!PyList_Check(rows.ptr())) {
        PyErr_Format(PyExc_TypeError, "the reply is not a list of rows (got %s)", Py_TYPE(rows.ptr())->tp_name);
        kv::throw_python();
    }
    nb::object make = g_globals->get(t.record);
    nb::dict table;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.ptr()); ++i) {
        kv::Owned record = call(make, {PyList_GET_ITEM(rows.ptr(), i)});
        if (t.key == KeyOf::Field) {
            table[get(record, t.field)] = record;
        } else {
            nb::object key = own(PyNumber_Add(get(record, "exchange").ptr(), nb::str("|").ptr()));
            table[own(PyNumber_Add(key.ptr(), get(record, "symbol").ptr()))] = record;
        }
    }
    return table;
}

// One download: a failed request is silent; a reply that cannot be read
// is reported and leaves the table as it was.
void download(nb::handle self, const Table &t, nb::object (*route)(nb::handle self)) {
    try {
        kv::Owned reply = call_method(get(self, "hobrin"), "post", {route(self), nb::str("")});
        if (!truth(get(reply, "ok"))) return;
        nb::dict table = read_table(t, reply);
        set(g_globals->get(t.holder), t.holder, table);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::str report = cat(t.label, e.value());
        // A failure while reporting ends the downloads and reaches login.
        write_log(self, report);
        notify(self, report);
        kv::let_go(e);
    }
}

nb::object domestic_route(nb::handle) { return nb::str("/X42"); }
nb::object exchange_route(nb::handle) { return nb::str("/exchange"); }

// The foreign products of the broker and account of the first account.
nb::object foreign_route(nb::handle self) {
    nb::object acc = first_account(get(self, "_usersettings"));
    return concat({nb::str("/hulvor?brokerid="), quoted(get(acc, "company"), ""), nb::str("&actno="),
                   quoted(get(acc, "actno"), "")});
}

nb::object ini_products_method(kv::Args a) {
    nb::object self = nb::borrow(a[0]);
    download(self, kDomestic, &domestic_route);
    download(self, kForeign, &foreign_route);
    download(self, kExchanges, &exchange_route);
    return nb::none();
}

// ---------------------------------------------------------------- getters

nb::object domestic_products_method(kv::Args a) {
    nb::object self = nb::borrow(a[0]);
    return logged_in(self) ? g_globals->attr("Belvorns", "Belvorns") : nb::none();
}

bool foreign_readable(nb::handle self) {
    if (!logged_in(self)) return false;
    kv::Owned settings = get(self, "_usersettings");
    return !settings.is_none() && foreign_allowed(settings);
}

nb::object foreign_products_method(kv::Args a) {
    nb::object self = nb::borrow(a[0]);
    return foreign_readable(self) ? g_globals->attr("Drovels", "Drovels") : nb::none();
}

nb::object exchanges_method(kv::Args a) {
    nb::object self = nb::borrow(a[0]);
    return foreign_readable(self) ? g_globals->attr("EXCHANGES", "EXCHANGES") : nb::none();
}

nb::object accounts_method(kv::Args a) {
    nb::object self = nb::borrow(a[0]);
    if (!logged_in(self)) return nb::none();
    kv::Owned settings = get(self, "_usersettings");
    if (settings.is_none()) return nb::none();
    return own(PySequence_List(get(settings, "accounts").ptr()));
}

// ---------------------------------------------------------------- queries

struct Query {
    const char *reply;     // reply record
    const char *record;    // record of one row
    const char *success;   // log label, followed by the count
    const char *failure;   // log label, followed by the failure
    const char *logged_out;   // the refusal when no one is logged in
};

const Query kContracts{"CestranResponse", "Cestran", "get_domestic_contracts -CestranResponse ",
                       "get_domestic_contracts -Exception ", "尚未登入"};
const Query kForeignContracts{"EmvartResponse", "Emvart", "get_foreign_contracts -GarnexResponse ",
                              "get_foreign_contracts -Exception ", "尚未登入或未有外期權限"};
const Query kProductInfo{"BelvornInfoResponse", "BelvornInfo", "get_domestic_product_info -response ",
                         "get_domestic_product_info -Exception ", "尚未登入"};

nb::object answer(const Query &q, bool ok, nb::handle error, nb::handle data) {
    return kv::reply_record(g_globals->get(q.reply), ok, error, data);
}

nb::object refuse(const Query &q, const char *text) { return answer(q, false, nb::str(text), nb::none()); }

// The request and its reply: an HTTP failure is logged and answered with the
// client's message; a reply is read row by row into records.
nb::object fetch(nb::handle self, const Query &q, nb::handle route, nb::handle data) {
    kv::Owned reply = call_method(get(self, "hobrin"), "post", {route, data});
    // Logged out while the request ran: logout cancelled it, or its late
    // reply is dropped; the query answers as one made after the logout.
    if (!logged_in(self)) return refuse(q, q.logged_out);
    if (!truth(get(reply, "ok"))) {
        kv::Owned message = get(reply, "errormessage");
        write_log(self, cat(q.failure, message));
        return answer(q, false, message, nb::none());
    }
    nb::object rows = json_loads(get(get(reply, "data"), "text"));
    nb::object make = g_globals->get(q.record);
    nb::list records;
    nb::object it = own(PyObject_GetIter(rows.ptr()));
    while (PyObject *row = PyIter_Next(it.ptr())) {
        nb::object r = nb::steal(row);
        records.append(call(make, {r}));
    }
    if (PyErr_Occurred()) kv::throw_python();
    write_log(self, cat(q.success, nb::int_(nb::len(records))));
    return answer(q, true, nb::str(""), records);
}

// Runs a query's body; an ordinary failure is logged, passed to on_error
// and answered with the failure itself.
template <class F>
nb::object guarded(nb::handle self, const Query &q, F &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object failure = nb::borrow(e.value());
        nb::str line = cat(q.failure, failure);
        write_log(self, line);
        notify(self, line);
        return answer(q, false, failure, nb::none());
    }
}

nb::object domestic_contracts_method(kv::Args a) {
    nb::handle self = a[0], symbol = a[1], type = a[2];
    return guarded(self, kContracts, [&]() -> nb::object {
        if (!logged_in(self)) return refuse(kContracts, "尚未登入");
        write_log(self, cat("get_domestic_contracts -symbol ", symbol));
        if (nb::len(symbol) < 3) return refuse(kContracts, "請輸入正確商品代碼");
        const char *path;
        if (equals(type, "F"))
            path = "/X41MF?kind_id=";
        else if (equals(type, "O"))
            path = "/X41M?kind_id=";
        else
            return refuse(kContracts, "請輸入正確類別");
        return fetch(self, kContracts, concat({nb::str(path), quoted(symbol, "")}), nb::str(""));
    });
}

nb::object foreign_contracts_method(kv::Args a) {
    nb::handle self = a[0], exchange = a[1], symbol = a[2], type = a[3];
    return guarded(self, kForeignContracts, [&]() -> nb::object {
        if (!logged_in(self) || !foreign_allowed(get(self, "_usersettings")))
            return refuse(kForeignContracts, "尚未登入或未有外期權限");
        write_log(self, concat({nb::str("get_foreign_contracts -exchange "), text(exchange), nb::str(" symbol "),
                                text(symbol), nb::str(" type "), text(type)}));
        nb::object acc = first_account(get(self, "_usersettings"));
        nb::str route = concat({nb::str("/garnex?brokerid="), quoted(get(acc, "company"), ""), nb::str("&actno="),
                                quoted(get(acc, "actno"), ""), nb::str("&exchange="), quoted(exchange, ""),
                                nb::str("&symbol="), quoted(symbol, ""), nb::str("&type="), quoted(type, "")});
        return fetch(self, kForeignContracts, route, nb::str(""));
    });
}

nb::object product_info_method(kv::Args a) {
    nb::handle self = a[0], product = a[1];
    return guarded(self, kProductInfo, [&]() -> nb::object {
        if (!logged_in(self)) return refuse(kProductInfo, "尚未登入");
        if (!truth(product)) return refuse(kProductInfo, "請輸入商品代碼");
        kv::Owned stripped = call_method(product, "strip", {});
        if (!truth(stripped)) return refuse(kProductInfo, "請輸入商品代碼");
        write_log(self, cat("get_domestic_product_info -product ", stripped));
        nb::dict body;
        body["product"] = stripped;
        return fetch(self, kProductInfo, nb::str("/Q01"), body);
    });
}

// ---------------------------------------------------------------- texts

const char *const kDomesticProductsDoc =
    "取得內期商品檔\n\n"
    "Returns:\n"
    "    dict[str, Belvorn] | None: 商品代碼 (kind_id) -> Belvorn; 尚未登入時為 None。\n\n"
    "Example:\n"
    "    products = korvane.get_domestic_products()\n"
    "    print(products[\"TXF\"].name)\n";

const char *const kForeignProductsDoc =
    "取得外期商品檔\n\n"
    "Returns:\n"
    "    dict[str, Drovel] | None: 交易所|商品代碼 (例 \"CBT|10Y\") -> Drovel;\n"
    "    尚未登入或未有外期權限時為 None。\n\n"
    "Example:\n"
    "    products = korvane.get_foreign_products()\n"
    "    print(products[\"CBT|10Y\"].name)\n";

const char *const kExchangesDoc =
    "取得外期交易所\n\n"
    "Returns:\n"
    "    dict[str, EXCHANGE] | None: 交易所代碼 -> EXCHANGE; 尚未登入或未有外期權限時為 None。\n\n"
    "Example:\n"
    "    exchanges = korvane.get_exchanges()\n"
    "    print(exchanges[\"CME\"].name)\n";

const char *const kAccountsDoc =
    "取得交易帳號\n\n"
    "Returns:\n"
    "    list[str] | None: 交易帳號, 依登入回覆的順序; 尚未登入時為 None。\n\n"
    "Example:\n"
    "    for actno in korvane.get_accounts():\n"
    "        print(actno)\n";

const char *const kDomesticContractsDoc =
    "取得內期合約檔\n\n"
    "Args:\n"
    "    symbol (str): 商品代碼, 例 \"TXF\"\n"
    "    type (str): \"F\" 期貨, \"O\" 選擇權\n\n"
    "Returns:\n"
    "    CestranResponse: ok, error, data (list[Cestran])\n\n"
    "Example:\n"
    "    res = korvane.get_domestic_contracts(\"TXF\", \"F\")\n";

const char *const kForeignContractsDoc =
    "取得外期商品檔\n\n"
    "Args:\n"
    "    exchange (str): 交易所代碼, 例 \"CME\"\n"
    "    symbol (str): 商品代碼\n"
    "    type (str): \"F\" 期貨, \"O\" 選擇權\n\n"
    "Returns:\n"
    "    EmvartResponse: ok, error, data (list[Emvart])\n\n"
    "Example:\n"
    "    res = korvane.get_foreign_contracts(\"CME\", \"ES\", \"F\")\n";

const char *const kProductInfoDoc =
    "查詢內期商品資訊。\n\n"
    "Args:\n"
    "    product (str): 商品代碼, 例 \"TXF\"\n\n"
    "Returns:\n"
    "    BelvornInfoResponse: ok, error, data (list[BelvornInfo])\n\n"
    "Example:\n"
    "    res = korvane.get_domestic_product_info(\"TXF\")\n";

}  // namespace

void define_products(nb::module_ m, nb::dict attrs) {
    using kv::Wording, kv::Kind;
    kv::define_all(
        m, "Korvane", attrs,
        {
            {{"_ini_products", {"self"}, 1, Wording::Python}, ini_products_method},
            {{"get_domestic_products", {"self"}, 1, Wording::Python, Kind::Method, kDomesticProductsDoc},
             domestic_products_method},
            {{"get_foreign_products", {"self"}, 1, Wording::Python, Kind::Method, kForeignProductsDoc},
             foreign_products_method},
            {{"get_exchanges", {"self"}, 1, Wording::Python, Kind::Method, kExchangesDoc}, exchanges_method},
            {{"get_accounts", {"self"}, 1, Wording::Python, Kind::Method, kAccountsDoc}, accounts_method},
            {{"get_domestic_contracts",
              {"self", "symbol", "type"},
              3,
              Wording::Python,
              Kind::Method,
              kDomesticContractsDoc},
             domestic_contracts_method},
            {{"get_foreign_contracts",
              {"self", "exchange", "symbol", "type"},
              4,
              Wording::Python,
              Kind::Method,
              kForeignContractsDoc},
             foreign_contracts_method},
            {{"get_domestic_product_info", {"self", "product"}, 2, Wording::Python, Kind::Method, kProductInfoDoc},
             product_info_method},
        });
}

}  // namespace kv::facade
