// The order and match queries over HTTP, and the reload of the working
// orders at start, which is built on the order query.
//
// The reload brings the tables of working orders up to the server's rows in
// one step: the server's rows, fresh, for every order no report has touched
// since an earlier reload listed it; the record a report filed or updated
// (the one the script got from on_reply, which later reports go on
// updating) stays, listed or not; what an earlier reload listed, no report
// touched and the server no longer lists is dropped, for an account whose
// whole list was read (one whose query failed keeps what it had).
#include "tradekit/tradekit.hpp"
#include "support/untrusted.hpp"
#include "support/names.hpp"
#include "support/outcome.hpp"

#include <array>
#include <span>
#include <unordered_set>

namespace kv::tradekit {
namespace {

// A value in its text form, percent-encoded as a URL query value: every
// byte but the unreserved characters as "%XX".
void append_query_value(std::string &out, nb::handle value) {
    std::string raw;
    kv::append_utf8(raw, text(value));
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char ch : raw) {
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (plain) {
            out += (char) ch;
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
}

nb::object reply_record(Desk &d, const Query &q, bool ok, nb::handle error, nb::handle data) {
    return kv::reply_record(global(d, q.reply), ok, error, data);
}

// The rows of a JSON array as new records.
nb::object rows(Desk &d, const Query &q, nb::handle body) {
    nb::object parsed = kv::read_json(body);
    if (!PyList_Check(parsed.ptr())) kv::raise(PyExc_TypeError, "the reply is not a JSON array");
    kv::Owned cls = global(d, q.record);
    nb::list out;
    for (nb::handle row : nb::borrow<nb::list>(parsed)) {
        if (!PyDict_Check(row.ptr())) kv::raise(PyExc_TypeError, "a reply row is not a JSON object");
        kv::Owned record = call(cls, {});
        for (const char *key : q.keys) {
            PyObject *v = PyDict_GetItemString(row.ptr(), key);
            if (!v) {
                PyErr_SetObject(PyExc_KeyError, nb::str(key).ptr());
                kv::throw_python();
            }
            set(record, key, v);
        }
        out.append(record);
    }
    return out;
}

nb::object run(Desk &d, const Query &q, nb::handle self, const nb::handle *a, std::size_t count_given) {
    nb::handle actno = a[0], count = a[1], net_start = a[2], net_end = a[3], t_begin = a[4], t_end = a[5];
    auto refuse = [&](nb::handle error) {
        report(self, concat({nb::str(q.refusal), error}));
        return reply_record(d, q, false, error, Py_None);
    };
    try {
        if (equals_false(get(self, "_enabled"))) return refuse(d.globals->error_text("MSG011"));
        log(self, concat({nb::str(q.name), nb::str(" actno"), text(actno), nb::str(" num_of_query"), text(count),
                          nb::str(" network_id_start"), text(net_start), nb::str(" network_id_end"), text(net_end),
                          nb::str(" begin_order_time"), text(t_begin), nb::str(" end_order_time"), text(t_end),
                          nb::str(" begin")}));
        if (!truth(call(get(get(self, "_limmiter"), "check_count_by_minute"), {})))
            return refuse(d.globals->error_text("MSG012"));
        if (lookup(get(get(self, "_usersettings"), "accounts"), actno).is_none())
            return refuse(d.globals->error_text("MSG005"));

        std::string route = q.route;
        const std::pair<const char *, nb::handle> rest[] = {{"&maxcount=", count},
                                                            {"&networkid_st=", net_start},
                                                            {"&networkid_ed=", net_end},
                                                            {q.time_begin, t_begin},
                                                            {q.time_end, t_end}};
        append_query_value(route, actno);
        for (const auto &[key, value] : rest) {
            route += key;
            append_query_value(route, value);
        }
        if (count_given > 6) {
            route += "&workingorder=";
            if (a[6].ptr()) append_query_value(route, a[6]);
        }
        kv::Owned reply = call(get(get(self, "hobrin"), "post"), {nb::str(route.c_str(), route.size()), nb::str("")});
        // Closed while the request ran: close cancelled it, or its late reply
        // is dropped; the query answers as one made after the close.
        if (equals_false(get(self, "_enabled"))) return refuse(d.globals->error_text("MSG011"));
        log(self, concat({nb::str(q.name), nb::str(" -response "), text(reply)}));
        if (!truth(get(reply, "ok"))) return refuse(get(reply, "errormessage"));
        nb::object data = rows(d, q, get(get(reply, "data"), "text"));
        return reply_record(d, q, true, nb::str(""), data);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        nb::object why = text(error);
        nb::object line = concat({nb::str(q.name), nb::str(" -Exception "), why});
        nb::object shown = concat({nb::str(q.name), nb::str(" - Exception "), why});
        if (q.reports_first) report(self, shown);
        log(self, line);
        if (!q.reports_first) report(self, shown);
        return reply_record(d, q, false, error, Py_None);
    }
}

// Empty: the empty text or None.
bool empty(nb::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

void normalize(Desk &d, nb::handle order) {
    kv::Owned common = global(d, "Common");
    kv::Owned as_float = get(common, "parse_float"), as_number = get(common, "parse_number");
    for (const char *f : d.float_fields) set(order, f, call(as_float, {get(order, f)}));
    for (const char *f : d.number_fields) set(order, f, call(as_number, {get(order, f)}));
    if (empty(get(order, "orderno"))) set(order, "orderno", nb::str(""));
    if (empty(get(order, "statuscode"))) set(order, "statuscode", nb::str(""));
    if (empty(get(order, "rawstatus"))) set(order, "rawstatus", nb::str("2"));
}

// What a report or a request changes on a tracked order: a reloaded row
// whose fields still read so was touched by neither.
constexpr const char *kTouched[] = {"rawstatus",  "statuscode", "orderstatus", "mdate",   "matchqty",
                                    "nomatchqty", "delqty",     "price",       "orderno", "seq"};

nb::object snapshot(nb::handle order) {
    nb::object out = nb::steal(PyTuple_New((Py_ssize_t) std::size(kTouched)));
    if (!out.ptr()) kv::throw_python();
    for (std::size_t i = 0; i < std::size(kTouched); ++i)
        PyTuple_SET_ITEM(out.ptr(), (Py_ssize_t) i, get(order, kTouched[i]).release().ptr());
    return out;
}

// Whether `held` is the row an earlier reload filed under the account key
// `key` and nothing has touched since; `listed` is that reload's own record
// of what it listed ({account key: (record, snapshot, filled)}, the
// snapshot None for a record a report keeps).
bool untouched_row(nb::handle listed, nb::handle key, nb::handle held) {
    kv::Owned entry = lookup(listed, key);
    if (entry.is_none() || !PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return false;
    if (!held.is(PyTuple_GET_ITEM(entry.ptr(), 0))) return false;
    nb::handle kept = PyTuple_GET_ITEM(entry.ptr(), 1);
    return !kept.is_none() && compare(snapshot(held), kept, Py_EQ);
}

// Whether the account of an account key is one whose whole list this
// reload read (`accounts`: each as kv::account_part gives it).
bool read_whole(nb::handle accounts, nb::handle key) {
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 3) return false;
    const int found = PySet_Contains(accounts.ptr(), PyTuple_GET_ITEM(key.ptr(), 1));
    if (found < 0) kv::throw_python();
    return found == 1;
}

void put_item(nb::handle table, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) kv::throw_python();
}

// Takes `key` out of `table` where it holds `held`.
void drop_item(nb::handle table, nb::handle key, nb::handle held) {
    if (!lookup(table, key).is(held)) return;
    if (PyObject_DelItem(table.ptr(), key.ptr()) < 0) kv::throw_python();
}

// The tables of working orders brought up to the rows, in place and in
// order: what an earlier reload filed for an account whose whole list was
// read (`read`: the accounts, without blanks) and nothing touched since
// leaves them; then each row is filed, but where a record a report filed or
// touched holds its order number (or account) already, which stays.  What
// reports keep stays, listed or not.  An account whose list could not be
// read keeps every row it had, listed as before (also those its list gave
// before the failure): a failed query is no word that an order ended, and
// a list read part-way no word on the rows an earlier reload listed.  A
// row is known by its account key (broker, account, order number): two
// accounts may hold one order number, and each account's row is replaced
// by the next reload's, or taken out when a reload that read its account
// no longer lists it.  The listing kept
// (`_reloadData`) is every record this reload listed, those reports keep
// included.  The cost is that of the rows (this reload's and the last
// one's), whatever the tables hold; all of it with the GIL held (the
// receive thread files nothing in between).
void install(nb::handle logic, nb::handle rows, nb::handle read, long &count) {
    const kv::NameTable &n = kv::names();
    kv::Owned by_orderno = get(logic, "_ordernoData"), by_network = get(logic, "_NetWorkidData");
    // Every order by its account too (kv::account_key), filed the same way.
    kv::Owned by_account = kv::get_or_none(logic, n._accountData);
    if (by_account.is_none()) {
        by_account = nb::dict();
        set(logic, n._accountData, by_account);
    }
    kv::Owned listed = kv::get_or_none(logic, "_reloadData");
    if (listed.is_none()) listed = nb::dict();
    nb::object earlier = nb::steal(PySequence_List(call(get(listed, "items"), {}).ptr()));
    if (!earlier.ptr()) kv::throw_python();
    nb::dict mine;
    for (nb::handle item : nb::borrow<nb::list>(earlier)) {
        nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
        if (!pair.ptr()) kv::throw_python();
        nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), entry = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!read_whole(read, key)) {
            // Not read this time: listed as before.
            put_item(mine, key, entry);
            continue;
        }
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) continue;
        nb::handle row = PyTuple_GET_ITEM(entry.ptr(), 0);
        if (!untouched_row(listed, key, row)) continue;
        drop_item(by_orderno, get(row, "orderno"), row);
        kv::Owned networkid = get(row, "networkid");
        if (!empty(networkid)) drop_item(by_network, networkid, row);
        drop_item(by_account, key, row);
    }
    nb::set numbers;
    std::unordered_set<PyObject *> fresh;   // this reload's rows (kept alive by `rows`)
    auto stays = [&](const nb::object &held) { return !held.is_none() && !fresh.count(held.ptr()); };
    for (nb::handle row : nb::borrow<nb::list>(rows)) {
        kv::Owned orderno = get(row, "orderno");
        if (!numbers.contains(orderno)) {
            numbers.add(orderno);
            ++count;
        }
        nb::object key = kv::account_key_of(row);
        // A row of an account whose list was not read whole (the reload
        // failed part-way) that an earlier reload listed: that listing
        // stands as it was, for the next reload that reads the account.
        if (!read_whole(read, key) && !lookup(listed, key).is_none()) continue;
        kv::Owned held_by_account = lookup(by_account, key);
        nb::object kept = stays(held_by_account) ? held_by_account : nb::borrow(row);
        fresh.insert(row.ptr());
        put_item(by_account, key, kept);
        put_item(mine, key,
                 kept.is(row) ? nb::make_tuple(row, snapshot(row), get(row, "matchqty"))
                              : nb::make_tuple(kept, nb::none(), get(kept, "matchqty")));
        // Under its number and network id, where no record a report keeps
        // is filed.
        if (!stays(lookup(by_orderno, orderno))) put_item(by_orderno, orderno, kept);
        kv::Owned networkid = get(row, "networkid");
        if (!empty(networkid) && !stays(lookup(by_network, networkid))) put_item(by_network, networkid, kept);
    }
    set(logic, "_reloadData", mine);
}

}  // namespace

// The bound arguments after the instance.
template <std::size_t N>
std::array<nb::handle, N> after_self(kv::Args a) {
    std::array<nb::handle, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = a[i + 1];
    return out;
}

nb::object query_reply(Desk &d, kv::Args a) {
    auto args = after_self<7>(a);
    return run(d, d.reply_query, a[0], args.data(), 7);
}

nb::object query_match(Desk &d, kv::Args a) {
    auto args = after_self<6>(a);
    return run(d, d.match_query, a[0], args.data(), 6);
}

nb::object normalize_orderreply(Desk &d, kv::Args a) {
    normalize(d, a[1]);
    return nb::none();
}

nb::object reload_working_orders(Desk &, kv::Args a) {
    nb::handle self = a[0];
    long count = 0;
    kv::Owned logic;
    nb::list rows;   // the rows to file, converted, in the server's order
    nb::object read = nb::steal(PySet_New(nullptr));   // the accounts whose whole list was read
    if (!read.ptr()) kv::throw_python();
    try {
        if (equals_false(get(self, "_enabled"))) return nb::int_(0);
        logic = get(self, "_replylogic");
        kv::Owned accounts = get(get(self, "_usersettings"), "accounts");
        nb::object items = nb::steal(PySequence_List(call(get(accounts, "items"), {}).ptr()));
        if (!items.ptr()) kv::throw_python();
        kv::Owned query = get(self, "query_reply");
        nb::str none_text("");
        for (nb::handle item : nb::borrow<nb::list>(items)) {
            nb::handle actno = PyTuple_GET_ITEM(item.ptr(), 0), account = PyTuple_GET_ITEM(item.ptr(), 1);
            if (equals_false(get(account, "alloworder"))) continue;
            PyObject *argv[] = {
                actno.ptr(),     nb::int_(0).release().ptr(), none_text.ptr(), none_text.ptr(), none_text.ptr(),
                none_text.ptr(), nb::str("Y").release().ptr()};
            PyObject *r = kv::try_call_array(query, argv, 7);
            Py_DECREF(argv[1]);
            Py_DECREF(argv[6]);
            if (!r) kv::throw_python();
            nb::object reply = nb::steal(r);
            if (equals_false(get(reply, "ok"))) {
                nb::object why = text(get(reply, "error"));
                log(self, concat({nb::str("reload_working_orders -actno "), text(actno), nb::str(" error "), why}));
                report(self, concat({nb::str("reload_working_orders - "), why}));
                continue;
            }
            kv::Owned data = get(reply, "data");
            if (!data.is_none() && truth(data)) {
                nb::object orders = nb::steal(PySequence_List(data.ptr()));
                if (!orders.ptr()) kv::throw_python();
                for (nb::handle order : nb::borrow<nb::list>(orders)) {
                    call(get(self, "_normalize_orderreply"), {order});
                    if (compare(get(order, "orderno"), none_text, Py_EQ)) continue;
                    rows.append(order);
                }
            }
            // Read whole: what it no longer lists may be taken out.
            if (PySet_Add(read.ptr(), kv::account_part(actno).ptr()) < 0) kv::throw_python();
        }
        install(logic, rows, read, count);
        log(self, concat({nb::str("reload_working_orders -count "), text(nb::int_(count))}));
        return nb::int_(count);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The rows converted before the failure are filed all the same.
        if (logic.is_valid()) {
            try {
                install(logic, rows, read, count);
            } catch (nb::python_error &) {
            }
        }
        nb::object why = text(e.value());
        log(self, concat({nb::str("reload_working_orders -Exception "), why}));
        report(self, concat({nb::str("reload_working_orders - Exception "), why}));
        return nb::int_(0);
    }
}

}  // namespace kv::tradekit
