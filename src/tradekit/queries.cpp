// The order and match queries over HTTP, and the reload of the working
// orders at start, which is built on the order query.
//
// The reload files the queried orders beside what the report channel is
// filing at the same time: an order number or network order number that a
// report has already entered keeps its record (the one the script got from
// on_reply, which later reports go on updating); the reload only adds what
// is not there yet, and replaces only what it entered itself.
#include "tradekit/tradekit.hpp"
#include "support/untrusted.hpp"

#include <array>
#include <span>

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

nb::object reply_record(Desk &d, const Query &q, nb::handle ok, nb::handle error, nb::handle data) {
    nb::object cls = global(d, q.reply);
    nb::object kw = nb::make_tuple("ok", "error", "data");
    PyObject *argv[] = {ok.ptr(), error.ptr(), data.ptr()};
    return kv::call_array(cls, argv, 0, kw.ptr());
}

// The rows of a JSON array as new records.
nb::object rows(Desk &d, const Query &q, nb::handle body) {
    nb::object parsed = kv::read_json(body);
    if (!PyList_Check(parsed.ptr())) kv::raise(PyExc_TypeError, "the reply is not a JSON array");
    nb::object cls = global(d, q.record);
    nb::list out;
    for (nb::handle row : nb::borrow<nb::list>(parsed)) {
        if (!PyDict_Check(row.ptr())) kv::raise(PyExc_TypeError, "a reply row is not a JSON object");
        nb::object record = call(cls, {});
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
        return reply_record(d, q, Py_False, error, Py_None);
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
        const std::pair<const char *, nb::handle> rest[] = {
            {"&maxcount=", count}, {"&networkid_st=", net_start}, {"&networkid_ed=", net_end},
            {q.time_begin, t_begin}, {q.time_end, t_end}};
        append_query_value(route, actno);
        for (const auto &[key, value] : rest) {
            route += key;
            append_query_value(route, value);
        }
        if (count_given > 6) {
            route += "&workingorder=";
            if (a[6].ptr()) append_query_value(route, a[6]);
        }
        nb::object reply = call(get(get(self, "hobrin"), "post"), {nb::str(route.c_str(), route.size()), nb::str("")});
        // Closed while the request ran: close cancelled it, or its late reply
        // is dropped; the query answers as one made after the close.
        if (equals_false(get(self, "_enabled"))) return refuse(d.globals->error_text("MSG011"));
        log(self, concat({nb::str(q.name), nb::str(" -response "), text(reply)}));
        if (!truth(get(reply, "ok"))) return refuse(get(reply, "errormessage"));
        nb::object data = rows(d, q, get(get(reply, "data"), "text"));
        return reply_record(d, q, Py_True, nb::str(""), data);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = nb::borrow(e.value());
        nb::object why = text(error);
        nb::object line = concat({nb::str(q.name), nb::str(" -Exception "), why});
        nb::object shown = concat({nb::str(q.name), nb::str(" - Exception "), why});
        if (q.reports_first) report(self, shown);
        log(self, line);
        if (!q.reports_first) report(self, shown);
        return reply_record(d, q, Py_False, error, Py_None);
    }
}

// Empty: the empty text or None.
bool empty(nb::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

void normalize(Desk &d, nb::handle order) {
    nb::object common = global(d, "Common");
    nb::object as_float = get(common, "parse_float"), as_number = get(common, "parse_number");
    for (const char *f : d.float_fields) set(order, f, call(as_float, {get(order, f)}));
    for (const char *f : d.number_fields) set(order, f, call(as_number, {get(order, f)}));
    if (empty(get(order, "orderno"))) set(order, "orderno", nb::str(""));
    if (empty(get(order, "statuscode"))) set(order, "statuscode", nb::str(""));
    if (empty(get(order, "rawstatus"))) set(order, "rawstatus", nb::str("2"));
}

// Files `value` under `key` unless an entry the reload did not make holds
// the key; `mine` remembers the entries the reload made.  Returns the
// record the table holds under the key afterwards.
nb::object file(nb::handle table, nb::handle mine, nb::handle key, nb::handle value, bool &added) {
    nb::object held = lookup(table, key);
    added = held.is_none();
    if (!held.is_none() && !held.is(lookup(mine, key))) return held;
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) kv::throw_python();
    if (PyObject_SetItem(mine.ptr(), key.ptr(), value.ptr()) < 0) kv::throw_python();
    return nb::borrow(value);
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
    try {
        if (equals_false(get(self, "_enabled"))) return nb::int_(0);
        nb::object logic = get(self, "_replylogic");
        nb::dict mine_orderno, mine_networkid;
        nb::object accounts = get(get(self, "_usersettings"), "accounts");
        nb::object items = nb::steal(PySequence_List(call(get(accounts, "items"), {}).ptr()));
        if (!items.ptr()) kv::throw_python();
        nb::object query = get(self, "query_reply");
        nb::str none_text("");
        for (nb::handle item : nb::borrow<nb::list>(items)) {
            nb::handle actno = PyTuple_GET_ITEM(item.ptr(), 0), account = PyTuple_GET_ITEM(item.ptr(), 1);
            if (equals_false(get(account, "alloworder"))) continue;
            PyObject *argv[] = {actno.ptr(), nb::int_(0).release().ptr(), none_text.ptr(), none_text.ptr(),
                                none_text.ptr(), none_text.ptr(), nb::str("Y").release().ptr()};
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
            nb::object data = get(reply, "data");
            if (data.is_none() || !truth(data)) continue;
            nb::object orders = nb::steal(PySequence_List(data.ptr()));
            if (!orders.ptr()) kv::throw_python();
            for (nb::handle order : nb::borrow<nb::list>(orders)) {
                call(get(self, "_normalize_orderreply"), {order});
                nb::object orderno = get(order, "orderno");
                if (compare(orderno, none_text, Py_EQ)) continue;
                bool added = false;
                nb::object kept = file(get(logic, "_ordernoData"), mine_orderno, orderno, order, added);
                if (added) ++count;
                nb::object networkid = get(order, "networkid");
                if (!empty(networkid)) file(get(logic, "_NetWorkidData"), mine_networkid, networkid, kept, added);
            }
        }
        log(self, concat({nb::str("reload_working_orders -count "), text(nb::int_(count))}));
        return nb::int_(count);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object why = text(e.value());
        log(self, concat({nb::str("reload_working_orders -Exception "), why}));
        report(self, concat({nb::str("reload_working_orders - Exception "), why}));
        return nb::int_(0);
    }
}

}  // namespace kv::tradekit
