// Order entry: a new order, and the cancel, reduction or price change of a
// tracked one.  A fixed chain of checks, each of which may refuse; the
// packet filled from the request, the settings and (for a change) the
// tracked order; signing when the settings ask for it; numbering and
// tracking by the order logic; one whole-frame write.
//
// A request whose write fails leaves nothing "on its way": what the order
// logic recorded for it is taken back (a new order's entry dropped, each
// field of a tracked order restored unless a report changed it meanwhile).
#include "korvane/trade/morpex.hpp"

#include <array>

namespace kv::morpex {
namespace {

struct Texts {
    const char *label;        // "order"
    const char *sign_error;   // "orderSend -sign error "
    const char *exception;    // "orderSend -Exception "
};
constexpr Texts kOrder{"order", "orderSend -sign error ", "orderSend -Exception "};
constexpr Texts kReplace{"replace_order", "replace_order -sign error ", "replace_order -Exception "};

// What the order logic writes on a tracked order when it sends a change.
constexpr std::array<const char *, 7> kWritten = {"rawstatus", "statuscode", "orderstatus", "note",
                                                  "ordertype", "ordercondition", "price"};

struct Refused {};

struct Call {
    nb::handle self;
    const Texts &t;
    nb::object resp;

    // Sets the response's code and text and reports it; the caller returns
    // the response.
    Refused refuse(const char *code, nb::handle msg) {
        set(resp, "errorcode", nb::str(code));
        set(resp, "errormsg", msg);
        report(self, concat({nb::str(t.label), nb::str(" - "), get(resp, "errormsg")}));
        return Refused{};
    }
};

nb::object error_text(const char *name) { return get(g_globals->get("Error"), name); }

// A tracked field as a packet carries it: a null (a reloaded row's) goes
// out as an empty field, never as the text "None".
nb::object carried(nb::handle tracked, const char *name) {
    nb::object v = get(tracked, name);
    if (v.is_none()) return nb::str("");
    return v;
}

bool text_is(nb::handle v, const char *s) { return compare(v, nb::str(s), Py_EQ); }

// The checks every request passes; returns the account.
nb::object checks(Call &c, nb::handle obj) {
    if (equals_false(get(c.self, "_enabled"))) throw c.refuse("MSG011", error_text("MSG011"));
    log(c.self, concat({nb::str(c.t.label), nb::str(" "), text(obj), nb::str(" begin")}));
    if (!truth(call(get(get(c.self, "_limmiter"), "check_count_by_minute"), {})))
        throw c.refuse("MSG012", error_text("MSG012"));
    set(c.resp, "note", get(obj, "note"));
    if (!truth(get(get(c.self, "_gavrel"), "connected"))) throw c.refuse("MSG014", error_text("MSG014"));
    nb::object account = lookup(get(get(c.self, "_usersettings"), "accounts"), get(obj, "actno"));
    if (account.is_none()) throw c.refuse("MSG005", error_text("MSG005"));
    if (equals_false(get(account, "alloworder"))) throw c.refuse("MSG016", nb::str("不允許下單"));
    return account;
}

// Signs the packet when the settings ask for it; false when refused.
bool sign(Call &c, nb::handle packet) {
    nb::object settings = get(c.self, "_usersettings");
    nb::object mode = get(settings, "checkmode");
    if (!text_is(mode, "1") && !text_is(mode, "2")) return true;
    nb::object signid = get(settings, "signid");
    set(packet, "id", signid);
    nb::object oridata = call(get(g_globals->get("Brisen"), "convert_to_str"), {c.self, packet});
    set(packet, "oridata", oridata);
    nb::object signer = call(g_globals->get("Sign"), {});
    nb::object result = call(get(signer, "sign"), {signid, oridata, get(settings, "ca_path"), get(settings, "ca_password")});
    if (compare(get(result, "isok"), Py_True, Py_EQ)) {
        set(packet, "signdata", get(result, "sign_data"));
        return true;
    }
    nb::object line =
        concat({nb::str(c.t.sign_error), text(get(result, "errorcode")), nb::str(" "), text(get(result, "errormsg"))});
    log(c.self, line);
    c.refuse("MSG016", line);
    return false;
}

// Numbering, the log line and the write, every failure caught.  `tracked`
// is the order a change concerns (null for a new order).
void send(Call &c, nb::handle packet, nb::handle tracked) {
    nb::object logic = get(c.self, "_replylogic");
    std::array<nb::object, kWritten.size()> before, after;
    if (tracked.ptr())
        for (std::size_t i = 0; i < kWritten.size(); ++i) before[i] = get(tracked, kWritten[i]);
    nb::object seq, filed;   // the sequence number and what the order logic filed under it
    const char *table = tracked.ptr() ? "_NewSeqData" : "_SeqData";
    try {
        nb::object out = call(get(logic, "order_send"), {packet});
        nb::object items = nb::steal(PySequence_Tuple(out.ptr()));
        if (!items.ptr()) kv::throw_python();
        if (PyTuple_GET_SIZE(items.ptr()) != 3) kv::raise(PyExc_ValueError, "order_send gave no (seq, frame, plain)");
        seq = nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0));
        filed = lookup(get(logic, table), seq);
        if (tracked.ptr())
            for (std::size_t i = 0; i < kWritten.size(); ++i) after[i] = get(tracked, kWritten[i]);
        nb::handle frame = PyTuple_GET_ITEM(items.ptr(), 1), plain = PyTuple_GET_ITEM(items.ptr(), 2);
        const char *head = tracked.ptr() ? "replace_order -seq " : "order -seq ";
        log(c.self, concat({nb::str(head), seq, nb::str(" data "), text(plain)}));
        call(get(get(get(c.self, "_gavrel"), "socket"), "sendall"), {frame});
        set(c.resp, "issend", Py_True);
        set(c.resp, "seq", seq);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message = text(e.value());
        // Nothing went out: take back what was recorded for it.
        if (seq.is_valid() && !filed.is_none()) {
            nb::object entries = get(logic, table);
            if (lookup(entries, seq).is(filed) && PyObject_DelItem(entries.ptr(), seq.ptr()) < 0) PyErr_Clear();
        }
        if (tracked.ptr() && seq.is_valid())
            for (std::size_t i = 0; i < kWritten.size(); ++i)
                if (get(tracked, kWritten[i]).is(after[i])) set(tracked, kWritten[i], before[i]);
        nb::object line = concat({nb::str(c.t.exception), message});
        log(c.self, line);
        c.refuse("MSG016", line);
    }
}

nb::object new_response() { return call(g_globals->get("DOrderResponse"), {}); }

}  // namespace

nb::object order(kv::Args a) {
    nb::handle self = a[0], obj = a[1];
    Call c{self, kOrder, new_response()};
    try {
        nb::object account = checks(c, obj);
        nb::object brisen = g_globals->get("Brisen");
        nb::object packet = call(get(brisen, "Send200"), {});
        nb::object productid = get(obj, "productid");
        set(packet, "exectype", get(brisen, "NEW_ORDER"));
        set(packet, "orderno", nb::str(""));
        set(packet, "productkind", call(get(g_globals->get("Common"), "get_productkind"), {productid}));
        set(packet, "brokerid", get(account, "company"));
        set(packet, "investoracno", get(obj, "actno"));
        set(packet, "subact", get(obj, "subactno"));
        set(packet, "productid", productid);
        for (const char *f : {"bs", "ordertype", "price", "orderqty", "ordercondition"}) set(packet, f, get(obj, f));
        set(packet, "opencloseflag", text_is(get(obj, "morpex"), "Y") ? nb::object(nb::str("2")) : get(obj, "opencloseflag"));
        set(packet, "note", get(obj, "note"));
        set(packet, "loginid", get(get(self, "_usersettings"), "userid"));
        if (sign(c, packet)) send(c, packet, nb::handle());
    } catch (Refused) {
    }
    return c.resp;
}

nb::object replace_order(kv::Args a) {
    nb::handle self = a[0], obj = a[1];
    Call c{self, kReplace, new_response()};
    try {
        checks(c, obj);
        nb::object orderno = get(obj, "orderno");
        nb::object tracked = lookup(get(get(self, "_replylogic"), "_ordernoData"), orderno);
        if (tracked.is_none()) throw c.refuse("MSG016", nb::str("委託單不存在"));
        nb::object brisen = g_globals->get("Brisen");
        nb::object kind = get(obj, "replacetype");
        // The kind against the constants of `Brisen` as the script sees it,
        // each tested as `kind == constant` is.
        const bool cancel = kv::rich_compare(kind, get(brisen, "CANCEL_ORDER"), Py_EQ);
        const bool reduce = kv::rich_compare(kind, get(brisen, "DELETE_ORDER"), Py_EQ);
        const bool change = kv::rich_compare(kind, get(brisen, "CHANGE_ORDER"), Py_EQ);
        if (!cancel && !reduce && !change) throw c.refuse("MSG016", nb::str("修改方式不正確"));
        nb::object packet = call(get(brisen, "Send200"), {});
        set(packet, "exectype", kind);
        set(packet, "orderno", orderno);
        set(packet, "productkind", carried(tracked, "productkind"));
        set(packet, "brokerid", carried(tracked, "brokerid"));
        set(packet, "investoracno", get(obj, "actno"));
        for (const char *f : {"subact", "productid", "bs"}) set(packet, f, carried(tracked, f));
        for (const char *f : {"ordertype", "price"}) set(packet, f, change ? get(obj, f) : carried(tracked, f));
        set(packet, "orderqty", reduce ? get(obj, "orderqty") : carried(tracked, "orderqty"));
        set(packet, "ordercondition", change ? get(obj, "ordercondition") : carried(tracked, "ordercondition"));
        set(packet, "note", get(obj, "note"));
        set(packet, "loginid", get(get(self, "_usersettings"), "userid"));
        if (sign(c, packet)) send(c, packet, tracked);
    } catch (Refused) {
    }
    return c.resp;
}

}  // namespace kv::morpex
