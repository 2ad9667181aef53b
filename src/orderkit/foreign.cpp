// Foreign report application: every order or match report that reaches an
// order appends "2" to its history; working and filled quantities move only
// one way (the working one down, the filled one up) except that the first
// new-order report of an order sets the working quantity outright.  A
// report applied before changes nothing; a confirmation that comes after
// fills only fills in what the order lacks.
//
// Reports look their order up by the header's sequence text as it arrives
// (ten characters, blanks included), then without the blanks.  An order
// found that way was never filed under its order number, so it is filed now
// under the report's numbers: the script can then find it and cancel it.
#include "orderkit/py.hpp"

namespace kv::orderkit {

namespace {

bool is(nb::handle v, PyObject *text) { return equals(v, text); }

// The fields a report copies onto an order it creates.
#define KV_LEGS(n)                                                                                                   \
    n.exchange, n.symbol, n.maturitymonthyear, n.putorcall, n.strikeprice, n.side1, n.symbol2, n.maturitymonthyear2, \
        n.putorcall2, n.strikeprice2, n.side2

// The header carries the sequence number blank-filled to ten characters,
// the tracked number may be shorter: looked up as given, then trimmed.
Found find(nb::handle self, nb::handle obj, nb::handle seq) {
    Obj trimmed = strip(seq);
    if (trimmed.is(seq)) return find_order(self, {seq}, obj);
    return find_order(self, {seq, trimmed}, obj);
}

// An order found by its sequence number that has no order number or network
// id yet is filed under the report's.
void file_found(nb::handle self, nb::handle order, nb::handle obj) {
    const Names &n = names();
    Obj orderno = get(obj, n.orderno);
    if (truth(orderno) && !truth(get(order, n.orderno))) file(table(self, n._ordernoData), orderno, order);
    Obj network = get(obj, n.networkid);
    if (truth(network) && !truth(get(order, n.networkid))) file(table(self, n._NetWorkidData), network, order);
}

// The working quantity can only go down, the filled one only up; the rest
// was cancelled or reduced (never below 0).  With `reset`, the working
// quantity is the report's.
struct Quantities {
    Obj working, filled, removed;
};

Quantities moved(nb::handle order, nb::handle obj, bool reset) {
    const Names &n = names();
    Obj leaves = get(obj, n.leavesqty), cum = get(obj, n.cumqty);
    Quantities q;
    if (reset) {
        q.working = leaves;
    } else {
        // Before its confirmation a sent order's working quantity is still 0:
        // what works is what is neither filled nor removed.
        Obj current = get(order, n.nomatchqty);
        Obj ordered = get(order, n.orderqty);
        if (equals(get(order, n.statuscode), texts().start) && gt0(ordered))
            current = sub(sub(ordered, get(order, n.matchqty)), get(order, n.delqty));
        q.working = compare(current, leaves, Py_GE) ? leaves : current;
    }
    Obj current = get(order, n.matchqty);
    q.filled = compare(current, cum, Py_LE) ? cum : current;
    q.removed = sub(sub(get(order, n.orderqty), q.working), q.filled);
    if (lt0(q.removed)) q.removed = nb::borrow(texts().zero);
    return q;
}

void store(nb::handle order, const Quantities &q) {
    const Names &n = names();
    put(order, n.nomatchqty, q.working);
    put(order, n.matchqty, q.filled);
    put(order, n.delqty, q.removed);
}

// A created record is filed where no other order is: a report that missed
// the order under its numbers never pushes that order out.
void register_created(nb::handle self, nb::handle order, nb::handle obj, nb::handle seq) {
    const Names &n = names();
    Obj key = strip(seq);
    if (truth(key)) file_free(table(self, n._SeqData), key, order);
    Obj network = get(obj, n.networkid);
    if (truth(network)) file_free(table(self, n._NetWorkidData), network, order);
    file_free(table(self, n._ordernoData), get(obj, n.orderno), order);
}

Status reply_status(nb::handle exectype) {
    const Texts &t = texts();
    if (is(exectype, t.new_order)) return Status::Ordered;
    if (is(exectype, t.cancel_order)) return Status::OrderedCancel;
    if (is(exectype, t.delete_order)) return Status::OrderedDel;
    if (is(exectype, t.change_order)) return Status::OrderedChange;
    if (is(exectype, t.error_reply)) return Status::FromReport;
    return Status::Keep;
}

Status ack_status(nb::handle exectype, nb::handle) { return reply_status(exectype); }

Obj parse_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq) {
    const Texts &t = texts();
    const Names &n = names();
    Obj exectype = get(obj, n.exectype);
    const bool error = is(exectype, t.error_reply);
    Found found = find(self, obj, seq);
    Obj order = found.order;

    if (order.ptr()) {
        Obj key;
        if (is(exectype, t.new_order)) {
            if (confirmed_before(self, obj) || gt0(get(order, n.matchqty)) || gt0(get(order, n.delqty))) {
                late_confirmation(s, self, order, obj, seq);
                return order;
            }
        } else {
            key = reply_key(obj, exectype);
            if (applied_again(self, order, key, exectype)) return order;
        }
        // Its natural place: a new order's acknowledgement first, the
        // acknowledgement of a request by the request's serial and what was
        // filled when the server applied it.
        Obj place;
        if (is(exectype, t.new_order))
            place = new_order_key();
        else if (key.ptr())
            place = ack_key(self, obj, seq, get(obj, n.cumqty), order);
        Obj number = get(obj, n.orderno);
        // A new order's acknowledgement has its own rules after fills (an
        // immediate-or-cancel order's rest is cancelled by it).
        const bool late = !is(exectype, t.new_order) && is_late(self, number, place);
        Quantities q;
        if (!error) q = moved(order, obj, is(exectype, t.new_order));
        file_found(self, order, obj);
        for (PyObject *f : {n.orderno, n.tradedate, n.ordertime}) copy(order, obj, f);
        if (!error) {
            store(order, q);
            if (key.ptr()) note_settled(self, get(obj, n.orderno), get(obj, n.cumqty));
            if (is(exectype, t.change_order))
                for (PyObject *f : {n.price, n.opencloseflag, n.stopprice, n.ordertype, n.ordercondition})
                    copy(order, obj, f);
        }
        // The order keeps the number it was sent with; the header's copy is
        // blank-filled, and a later request's report carries its own.
        if (!truth(get(order, n.seq))) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        copy(order, obj, n.networkid);
        copy(order, obj, n.pricebase);
        set_status(order, late ? Status::Keep : reply_status(exectype), obj);
        append_letter(order, t.two);
        mark_applied(self, key, order);
        if (late)
            rederive(self, order, number, &ack_status);
        else
            note_step(self, number, place, exectype);
        settle_claims(self, order, number);
        return order;
    }

    order = new_record(s.state->order_record);
    for (PyObject *f : {n.tradedate, n.orderno,       n.ordertime, n.brokerid,       n.investoracno, n.subact,
                        n.bs,        n.productkind,   KV_LEGS(n),  n.price,          n.stopprice,    n.orderqty,
                        n.networkid, n.opencloseflag, n.ordertype, n.ordercondition, n.note,         n.pricebase,
                        n.ae,        n.odrsrc,        n.odrmedia,  n.order_src,      n.op,           n.aeflag,
                        n.loginid})
        copy(order, obj, f);
    put(order, n.seq, seq);
    put(order.ptr(), n.mdate, now().stamp);
    if (!error) {
        Obj leaves = get(obj, n.leavesqty), cum = get(obj, n.cumqty);
        Obj removed = sub(sub(get(obj, n.orderqty), leaves), cum);
        if (lt0(removed)) removed = nb::borrow(t.zero);
        put(order, n.nomatchqty, leaves);
        put(order, n.matchqty, cum);
        put(order, n.delqty, removed);
    }
    set_status(order, created_status(exectype, order), obj);
    append_letter(order, t.two);
    register_created(self, order, obj, seq);
    if (!found.contradicted) mark_applied(self, reply_key(obj, exectype), order);
    return order;
}

Obj parse_match(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle execid, bool &seen) {
    const Texts &t = texts();
    const Names &n = names();
    Obj fill = new_fill(s, obj, execid,
                        {n.brokerid, n.investoracno, n.networkid, n.matchtime, n.orderno, n.subact, n.productkind,
                         KV_LEGS(n), n.bs, n.matchprice, n.matchqty});
    copy(fill, obj, n.pricebase);

    Obj exectype = get(obj, n.exectype);
    const bool error = is(exectype, t.error_reply);
    const bool fills = is(exectype, t.full_match) || is(exectype, t.part_match);
    Found found = find(self, obj, seq);
    Obj order = found.order;
    const bool created = !order.ptr();
    // A fill replayed after a reload whose row already counts it.
    if (!created && counted_by_reload(self, order, found.orderno, get(obj, n.cumqty)))
        return nb::make_tuple(order, fill);

    if (!created) {
        Quantities q;
        if (!error) q = moved(order, obj, false);
        const bool unseq = !truth(get(order, n.seq));
        file_found(self, order, obj);
        copy(order, obj, n.orderno);
        copy(order, obj, n.tradedate);
        if (unseq) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        copy(order, obj, n.networkid);
        if (!error) store(order, q);
        copy(order, obj, n.pricebase);
    } else {
        order = new_record(s.state->order_record);
        for (PyObject *f :
             {n.networkid, n.orderno, n.productkind, n.brokerid, n.investoracno, n.subact, KV_LEGS(n), n.bs})
            copy(order, obj, f);
        put(order, n.price, get(obj, n.matchprice));
        copy(order, obj, n.pricebase);
        put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        if (!error) store(order, moved(order, obj, false));
    }
    Obj number = get(obj, n.orderno);
    Obj place = fills && !created ? fill_key(obj) : Obj();
    // A new order's acknowledgement has its own rules after fills (an
    // immediate-or-cancel order's rest is cancelled by it).
    const bool late = !is(exectype, t.new_order) && is_late(self, number, place);
    const bool sets = fills && (created || (!late && !filled_before_settled(self, order, number, get(obj, n.cumqty))));
    if (sets) set_status(order, fill_status(FillRule::Left, order, obj), obj);
    append_letter(order, t.two);
    if (late)
        rederive(self, order, number, &ack_status);
    else if (sets)
        note_step(self, number, place, exectype);
    if (!created) settle_claims(self, order, number);
    if (created) {
        register_created(self, order, obj, seq);
        seen = !found.contradicted;
    }

    return nb::make_tuple(order, fill);
}

}  // namespace

const ReportRules foreign_rules{&parse_reply, &parse_match};

}  // namespace kv::orderkit
