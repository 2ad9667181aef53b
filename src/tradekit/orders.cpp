// Order entry: a new order, and the cancel, reduction or price change of a
// tracked one.  A fixed chain of checks, each of which may refuse; the
// packet filled from the request, the settings and (for a change) the
// tracked order; signing when the settings ask for it; numbering and
// tracking by the order logic; one whole-frame write.
//
// A request whose write fails leaves nothing "on its way": the order logic
// is told at once (its entry and its place in the order's book taken out),
// and each field of a tracked order that the request wrote is restored
// unless a report changed it meanwhile; so does one whose connection ended
// while its line was logged.
//
// A request goes out on the connection it was checked on, or not at all:
// the connection check keeps the client's socket, and a request whose
// connection ended before it is written (signing and logging let the
// interpreter run on) is refused as one made while not connected.  One
// written on it before it ended is on its way when the order logic hears
// of the end, or its write fails: the client shuts a connection before it
// tells of its end.
#include "tradekit/tradekit.hpp"

#include "support/interp.hpp"
#include "tradekit/fast.hpp"

#include <array>

namespace kv::tradekit {
namespace {

// What an order logic writes on a tracked order when it sends a change
// (this package's own writes each back itself when told of the failure).
constexpr std::array<const char *, 7> kWritten = {"rawstatus", "note",           "statuscode", "orderstatus",
                                                  "ordertype", "ordercondition", "price"};

struct Refused {};

struct Call {
    Desk &d;
    nb::handle self;
    const OrderTexts &t;
    nb::object resp;
    nb::object sock;   // the client's socket when the connection was checked

    // Sets the response's code and text and reports it; the caller returns
    // the response.
    Refused refuse(const char *code, nb::handle msg) {
        set(resp, "errorcode", nb::str(code));
        set(resp, "errormsg", msg);
        report(self, concat({nb::str(t.refusal), get(resp, "errormsg")}));
        return Refused{};
    }

    // A signing or sending failure: reported, logged and answered, in the
    // operation's order.
    void fail(nb::handle line) {
        if (t.failure_reports_first) report(self, concat({nb::str(t.failure), line}));
        log(self, line);
        set(resp, "errorcode", nb::str("MSG016"));
        set(resp, "errormsg", line);
        if (!t.failure_reports_first) report(self, concat({nb::str(t.failure), get(resp, "errormsg")}));
    }
};

// A tracked field as a packet carries it: a null (a reloaded row's) goes
// out as an empty field, never as the text "None".
nb::object carried(nb::handle tracked, const char *name) {
    kv::Owned v = get(tracked, name);
    if (v.is_none()) return nb::str("");
    return v;
}

bool text_is(nb::handle v, const char *s) { return compare(v, nb::str(s), Py_EQ); }

Refused not_connected(Call &c) { return c.refuse("MSG014", c.d.globals->error_text("MSG014")); }

// Whether the connection the request was checked on is still the client's.
bool still_on(Call &c) {
    kv::Owned client = kv::get(c.self, names()._gavrel);
    return kv::get(client, names().socket).is(c.sock) && truth(kv::get(client, names().connected));
}

// The checks every request passes; returns the account.
nb::object checks(Call &c, nb::handle obj, bool symbol_check) {
    const Names &n = names();
    if (equals_false(kv::get(c.self, n._enabled))) throw c.refuse("MSG011", c.d.globals->error_text("MSG011"));
    log_record(c.d, c.self, (std::string(c.t.label) + " ").c_str(), obj, " begin");
    if (symbol_check &&
        equals_false(call(c.d.globals->attr("Common", "check_symbol"), {get(obj, "exchange"), get(obj, "symbol")})))
        throw c.refuse("MSG012", nb::str("無此商品權限"));
    if (!truth(call(kv::get(kv::get(c.self, n._limmiter), n.check_count_by_minute), {})))
        throw c.refuse("MSG012", c.d.globals->error_text("MSG012"));
    kv::set(c.resp, n.note, kv::get(obj, n.note));
    kv::Owned client = kv::get(c.self, n._gavrel);
    if (!truth(kv::get(client, n.connected))) throw not_connected(c);
    c.sock = kv::get(client, n.socket);
    kv::Owned account = lookup(kv::get(kv::get(c.self, n._usersettings), n.accounts), kv::get(obj, n.actno));
    if (account.is_none()) throw c.refuse("MSG005", c.d.globals->error_text("MSG005"));
    if (equals_false(kv::get(account, n.alloworder))) throw c.refuse("MSG016", nb::str("不允許下單"));
    return account;
}

// Signs the packet when the settings ask for it; false when refused.
bool sign(Call &c, nb::handle packet) {
    kv::Owned settings = kv::get(c.self, names()._usersettings);
    kv::Owned mode = kv::get(settings, names().checkmode);
    if (!text_is(mode, "1") && !text_is(mode, "2")) return true;
    kv::Owned signid = get(settings, "signid");
    set(packet, "id", c.d.signed_id ? nb::object(nb::str(c.d.signed_id)) : signid);
    kv::Owned oridata = call(c.d.globals->attr(c.d.logic, "convert_to_str"), {c.self, packet});
    set(packet, "oridata", oridata);
    kv::Owned signer = call(global(c.d, "Sign"), {});
    nb::object result =
        call(get(signer, "sign"), {signid, oridata, get(settings, "ca_path"), get(settings, "ca_password")});
    if (compare(get(result, "isok"), Py_True, Py_EQ)) {
        set(packet, "signdata", get(result, "sign_data"));
        return true;
    }
    nb::object line =
        concat({nb::str(c.t.sign_error), text(get(result, "errorcode")), nb::str(" "), text(get(result, "errormsg"))});
    c.fail(line);
    return false;
}

// Numbering, the log line and the write on the socket the connection check
// kept, every failure caught; refused (nothing numbered) when that
// connection is no longer the client's.  `tracked` is the order a change
// concerns (null for a new order).
void send(Call &c, nb::handle packet, nb::handle tracked) {
    const Names &n = names();
    if (!still_on(c)) throw not_connected(c);
    kv::Owned logic = kv::get(c.self, n._replylogic);
    std::array<nb::object, kWritten.size()> before, after;
    if (tracked.ptr())
        for (std::size_t i = 0; i < kWritten.size(); ++i) before[i] = get(tracked, kWritten[i]);
    nb::object seq, filed;   // the sequence number and what the order logic filed under it
    PyObject *table = tracked.ptr() ? n._NewSeqData : n._SeqData;
    // Nothing went out: the order logic is told, and takes the request out
    // of its tables and its order's book, the order back to what the
    // server's reports left, the history and note the request wrote
    // included (an order logic without that word has its entry taken out
    // here, and the fields the request wrote put back one by one).
    auto take_back = [&] {
        int told = 0;
        if (seq.is_valid() && !filed.is_none()) {
            const kv::orderkit::ReportRoad *road = fast(c.d).reports;
            told = road && road->withdraw ? road->withdraw(logic.ptr(), seq.ptr()) : 0;
            // What went wrong with the request is what the script hears of.
            if (told < 0) kv::parked_on_exit([] { PyErr_Clear(); });
            if (told == 0) {
                kv::Owned entries = kv::get(logic, table);
                if (lookup(entries, seq).is(filed) && PyObject_DelItem(entries.ptr(), seq.ptr()) < 0) PyErr_Clear();
            }
        }
        if (tracked.ptr() && seq.is_valid() && told == 0)
            for (std::size_t i = 0; i < kWritten.size(); ++i)
                if (get(tracked, kWritten[i]).is(after[i])) set(tracked, kWritten[i], before[i]);
    };
    try {
        kv::Owned out = call(kv::get(logic, n.order_send), {packet});
        nb::object items = nb::steal(PySequence_Tuple(out.ptr()));
        if (!items.ptr()) kv::throw_python();
        if (PyTuple_GET_SIZE(items.ptr()) != 3) kv::raise(PyExc_ValueError, "order_send gave no (seq, frame, plain)");
        seq = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0));
        filed = lookup(kv::get(logic, table), seq);
        if (tracked.ptr())
            for (std::size_t i = 0; i < kWritten.size(); ++i) after[i] = get(tracked, kWritten[i]);
        nb::handle frame = PyTuple_GET_ITEM(items.ptr(), 1), plain = PyTuple_GET_ITEM(items.ptr(), 2);
        const char *head = tracked.ptr() ? "replace_order -seq " : "order -seq ";
        Py_ssize_t seq_len = 0;
        const char *seq_text = PyUnicode_CheckExact(seq.ptr()) ? PyUnicode_AsUTF8AndSize(seq.ptr(), &seq_len) : nullptr;
        if (seq_text && PyBytes_CheckExact(plain.ptr())) {
            // The same text as str() gives, made without text objects (the
            // frame's by the log's writer thread, from a copy of its bytes).
            std::string line(head);
            line.append(seq_text, (std::size_t) seq_len);
            line += " data ";
            log_bytes(c.d, c.self, line,
                      std::string_view(PyBytes_AS_STRING(plain.ptr()), (std::size_t) PyBytes_GET_SIZE(plain.ptr())));
        } else {
            PyErr_Clear();
            log(c.self, concat({nb::str(head), seq, nb::str(" data "), text(plain)}));
        }
        // The connection ended while the line was logged: nothing goes out.
        if (!still_on(c)) {
            take_back();
            throw not_connected(c);
        }
        call(kv::get(c.sock, n.sendall), {frame});
        kv::set(c.resp, n.issend, Py_True);
        kv::set(c.resp, n.seq, seq);
    } catch (nb::python_error &e) {
        // The write failed, or the script was interrupted before it (a
        // signal while the line is logged).
        take_back();
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message = text(e.value());
        c.fail(concat({nb::str(c.t.exception), message}));
    }
}

nb::object new_response(Desk &d) { return call(global(d, d.response), {}); }

// The product kind of a new order.
nb::object product_kind(Desk &d, nb::handle obj) {
    if (d.kind_rule == KindRule::Product)
        return call(kv::get(global(d, "Common"), names().get_productkind), {kv::get(obj, names().productid)});
    kv::Owned second = get(obj, "symbol2");
    const bool spread = !second.is_none() && !text_is(second, "");
    const bool future = text_is(get(obj, spread ? "putorcall2" : "putorcall"), "F");
    return nb::str(spread ? (future ? "3" : "4") : (future ? "1" : "2"));
}

}  // namespace

nb::object order(Desk &d, kv::Args a) {
    nb::handle self = a[0], obj = a[1];
    Call c{d, self, d.order, new_response(d)};
    try {
        nb::object account = checks(c, obj, d.symbol_check);
        const Names &n = names();
        const Fast &f = fast(d);
        kv::Owned logic = global(d, d.logic);
        kv::Owned packet = call(kv::get(logic, f.packet), {});
        kv::set(packet, n.exectype, kv::get(logic, n.NEW_ORDER));
        kv::set(packet, n.orderno, nb::str(""));
        kv::set(packet, n.productkind, product_kind(d, obj));
        kv::set(packet, n.brokerid, kv::get(account, n.company));
        kv::set(packet, n.investoracno, kv::get(obj, n.actno));
        kv::set(packet, n.subact, kv::get(obj, n.subactno));
        for (PyObject *field : f.new_fields) kv::set(packet, field, kv::get(obj, field));
        kv::set(packet, n.opencloseflag,
                text_is(kv::get(obj, n.morpex), "Y") ? nb::object(nb::str("2")) : kv::get(obj, n.opencloseflag));
        if (d.price_base) kv::set(packet, n.pricebase, nb::int_(0));
        kv::set(packet, n.note, kv::get(obj, n.note));
        kv::set(packet, n.loginid, kv::get(kv::get(self, n._usersettings), n.userid));
        if (sign(c, packet)) send(c, packet, nb::handle());
    } catch (Refused) {
    }
    return c.resp;
}

nb::object replace_order(Desk &d, kv::Args a) {
    nb::handle self = a[0], obj = a[1];
    Call c{d, self, d.replace, new_response(d)};
    try {
        nb::object account = checks(c, obj, false);
        const Names &n = names();
        kv::Owned orderno = kv::get(obj, n.orderno), actno = kv::get(obj, n.actno);
        kv::Owned reply_logic = kv::get(self, n._replylogic);
        kv::Owned tracked = lookup(kv::get(reply_logic, n._ordernoData), orderno);
        if (tracked.is_none()) throw c.refuse("MSG016", nb::str("委託單不存在"));
        // Another account's order holds the number: the request's account's own.
        kv::Owned holder = kv::get(tracked, n.investoracno);
        if (truth(holder) && !compare(kv::account_key(nb::none(), holder, orderno),
                                      kv::account_key(nb::none(), actno, orderno), Py_EQ)) {
            kv::Owned by_account = kv::get_or_none(reply_logic, n._accountData);
            tracked = by_account.is_none()
                          ? nb::none()
                          : lookup(by_account, kv::account_key(kv::get(account, n.company), actno, orderno));
            if (tracked.is_none()) throw c.refuse("MSG016", nb::str("委託單不存在"));
        }
        kv::Owned logic = global(d, d.logic);
        kv::Owned kind = get(obj, "replacetype");
        // The kind against the constants of the order logic as the script
        // sees it, each tested as `kind == constant` is.
        const bool cancel = kv::rich_compare(kind, get(logic, "CANCEL_ORDER"), Py_EQ);
        const bool reduce = kv::rich_compare(kind, get(logic, "DELETE_ORDER"), Py_EQ);
        const bool change = kv::rich_compare(kind, get(logic, "CHANGE_ORDER"), Py_EQ);
        if (!cancel && !reduce && !change) throw c.refuse("MSG016", nb::str("修改方式不正確"));
        kv::Owned packet = call(get(logic, d.packet), {});
        set(packet, "exectype", kind);
        set(packet, "orderno", orderno);
        set(packet, "productkind", carried(tracked, "productkind"));
        set(packet, "brokerid", carried(tracked, "brokerid"));
        set(packet, "investoracno", get(obj, "actno"));
        for (const char *f : d.tracked_fields) set(packet, f, carried(tracked, f));
        for (const char *f : {"ordertype", "price"}) set(packet, f, change ? get(obj, f) : carried(tracked, f));
        set(packet, "orderqty", reduce ? get(obj, "orderqty") : carried(tracked, "orderqty"));
        set(packet, "ordercondition", change ? get(obj, "ordercondition") : carried(tracked, "ordercondition"));
        if (d.price_base) {
            set(packet, "pricebase", nb::int_(0));
            set(packet, "stopprice", get(obj, "stopprice"));
        }
        set(packet, "note", get(obj, "note"));
        set(packet, "loginid", get(get(self, "_usersettings"), "userid"));
        if (sign(c, packet)) send(c, packet, tracked);
    } catch (Refused) {
    }
    return c.resp;
}

}  // namespace kv::tradekit
