// Foreign report application: every order or match report that reaches an
// order appends "2" to its history; working and filled quantities move only
// one way (the working one down, the filled one up) except that the first
// new-order report of an order sets the working quantity outright.  Each
// report takes its place in the order's natural order (book.hpp).
//
// Reports look their order up by the header's sequence text as it arrives
// (ten characters, blanks included), then without the blanks.  An order
// found that way was never filed under its order number, so it is filed now
// under the report's numbers: the script can then find it and cancel it.
#include "orderkit/book.hpp"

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

// A found order that has no order number or network id yet (one found by
// its sequence number) is filed under the report's, one record with any
// other of the same order filed there.
void file_found(const Side &s, nb::handle self, nb::handle order, nb::handle obj) {
    const Names &n = names();
    Obj orderno = get(obj, n.orderno);
    if (truth(orderno)) claim_number(s, self, order, obj, orderno, !truth(get(order, n.orderno)));
    Obj network = get(obj, n.networkid);
    if (truth(network) && !truth(get(order, n.networkid))) file_network(self, order, network, false);
}

// The working quantity can only go down, the filled one only up; the rest
// was cancelled or reduced (never below 0).  With `reset`, the working
// quantity is the report's.
void move(State &st, const Event &ev, bool reset) {
    if (reset) {
        st.working = ev.leaves;
    } else {
        // Before its confirmation a sent order's working quantity is still 0:
        // what works is what is neither filled nor removed; of an order
        // first heard of now, what the report leaves.
        Obj current = st.working;
        if (!st.known) current = gt0(st.ordered) ? sub(sub(st.ordered, st.filled), st.removed) : ev.leaves;
        st.working = compare(current, ev.leaves, Py_GE) ? ev.leaves : current;
    }
    if (compare(st.filled, ev.cum_qty, Py_LE)) st.filled = ev.cum_qty;
    Obj removed = sub(sub(st.ordered, st.working), st.filled);
    st.removed = lt0(removed) ? nb::borrow(texts().zero) : removed;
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

void apply_reply(State &st, const Event &ev, bool creating) {
    const bool error = is(ev.exectype, texts().error_reply);
    const bool new_order = is(ev.exectype, texts().new_order);
    if (creating) {
        // Another report's ordered quantity (what a reduction cuts, what a
        // change leaves) is not the order's own.
        st.ordered = ev.ordered;
        st.sure = new_order;
        if (!error) {
            st.working = ev.leaves;
            st.filled = ev.cum_qty;
            // Without an ordered quantity, what a cancellation or reduction
            // took is what it found less what it left.
            const bool removes = is(ev.exectype, texts().cancel_order) || is(ev.exectype, texts().delete_order);
            Obj removed = gt0(ev.ordered) || !removes ? sub(sub(ev.ordered, ev.leaves), ev.cum_qty)
                                                      : sub(ev.before, ev.leaves);
            st.removed = lt0(removed) ? nb::borrow(texts().zero) : removed;
            // Without an ordered quantity it shows what it tells of.
            if (!gt0(st.ordered) && ev.ev == Ev::Ack) ordered_as_shown(st);
        }
        set_state(st, created_status(ev.exectype, st.filled, st.ordered), &ev);
        return;
    }
    if (new_order && !st.sure && gt0(ev.ordered)) st.ordered = ev.ordered, st.sure = true;
    // A change that shows none working tells nothing of what works.
    const bool tells = !is(ev.exectype, texts().change_order) || gt0(ev.leaves);
    // An order whose ordered quantity no report gave yet (first heard of in
    // a fill) counts what a cancellation or reduction took, and shows what
    // the reports tell of.
    const bool unknown = !gt0(st.ordered) && ev.ev == Ev::Ack;
    Obj taken = nb::borrow(texts().zero);
    if (unknown && (is(ev.exectype, texts().cancel_order) || is(ev.exectype, texts().delete_order)) &&
        compare(ev.before, ev.leaves, Py_GT))
        taken = sub(ev.before, ev.leaves);
    Obj removed_before = st.removed;
    if (!error && tells) move(st, ev, new_order);
    if (!error && unknown) {
        st.removed = add(removed_before, taken);
        ordered_as_shown(st);
    }
    if (!error && !tells && compare(st.filled, ev.cum_qty, Py_LT)) {
        // What it shows filled still counts.
        Obj filled = ev.cum_qty;
        Obj spare = sub(sub(st.ordered, st.working), filled);
        if (!lt0(spare)) st.filled = filled, st.removed = spare;
    }
    set_state(st, reply_status(ev.exectype), &ev);
}

void apply_fill(State &st, const Event &ev, bool) {
    const Texts &t = texts();
    if (!is(ev.exectype, t.error_reply)) move(st, ev, false);
    if (is(ev.exectype, t.full_match) || is(ev.exectype, t.part_match)) {
        // Partly filled while some of the ordered quantity is not; with none
        // ordered, while the report leaves some working.
        Obj left = is0(st.ordered) ? ev.leaves : sub(st.ordered, st.filled);
        set_state(st, gt0(left) ? Status::MatchedPart : Status::Matched, nullptr);
    }
}

// What a report writes on an order it made, once its event is placed: its
// history, then the filing.
void created(nb::handle self, nb::handle order, nb::handle obj, nb::handle seq) {
    append_letter(order, texts().two);
    register_created(self, order, seq, get(obj, names().networkid), get(obj, names().orderno));
}

// A field copied from the report that comes last by the natural order;
// from one that comes before others only where the order has none.
void refresh(nb::handle order, nb::handle obj, PyObject *name, Placed placed) {
    if (placed == Placed::Last || !truth(get(order, name))) copy(order, obj, name);
}

Obj parse_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq) {
    const Texts &t = texts();
    const Names &n = names();
    Obj exectype = get(obj, n.exectype);
    Found found = find(self, obj, seq);
    Obj order = found.order;
    check_quantities(s, obj, exectype, false, own_ordered(self, order));

    if (order.ptr()) {
        file_found(s, self, order, obj);
        // The header names the request a report answers.
        const std::optional<Placed> taken = take_reply(s, self, order, obj, exectype, seq, seq);
        if (!taken) return order;
        const Placed placed = *taken;
        copy(order, obj, n.orderno);
        // The order's terms are written with its state: the last word of
        // the reports that carry them.
        for (PyObject *f : {n.tradedate, n.ordertime}) refresh(order, obj, f, placed);
        // The order keeps the number it was sent with; the header's copy is
        // blank-filled, and a later request's report carries its own.
        if (!truth(get(order, n.seq))) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        for (PyObject *f : {n.networkid, n.pricebase}) refresh(order, obj, f, placed);
        append_letter(order, t.two);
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
    place_first(s, self, order, reply_event(s, obj, exectype, seq), [&] { created(self, order, obj, seq); });
    return order;
}

Obj parse_match(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle execid, bool &seen) {
    const Texts &t = texts();
    const Names &n = names();
    Obj fill = new_fill(s, obj, execid,
                        {n.brokerid, n.investoracno, n.networkid, n.matchtime, n.orderno, n.subact, n.productkind,
                         KV_LEGS(n), n.bs, n.matchprice, n.matchqty});
    copy(fill, obj, n.pricebase);

    Event ev = fill_event(s, obj);

    Found found = find(self, obj, seq);
    Obj order = found.order;
    check_quantities(s, obj, ev.exectype, true, own_ordered(self, order));
    if (order.ptr()) {
        // The same fill again, told by the server's number of it (also where
        // it reached another record of the order first).
        if (fill_applied_before(self, order, obj, ev.identity)) return Obj();
        file_found(s, self, order, obj);
        // A fill the order shows already: in what a reload filed, or
        // another report of the same fill.
        if (fill_counted(self, order, ev.cum_qty)) return nb::make_tuple(order, fill);
        const bool unseq = !truth(get(order, n.seq));
        if (place(s, self, order, std::move(ev)) == Placed::Counted) return nb::make_tuple(order, fill);
        copy(order, obj, n.orderno);
        copy(order, obj, n.tradedate);
        if (unseq) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        copy(order, obj, n.networkid);
        copy(order, obj, n.pricebase);
        append_letter(order, t.two);
        return nb::make_tuple(order, fill);
    }

    order = new_record(s.state->order_record);
    for (PyObject *f : {n.networkid, n.orderno, n.productkind, n.brokerid, n.investoracno, n.subact, KV_LEGS(n), n.bs})
        copy(order, obj, f);
    put(order, n.price, get(obj, n.matchprice));
    copy(order, obj, n.pricebase);
    put(order, n.seq, seq);
    put(order.ptr(), n.mdate, now().stamp);
    place_first(s, self, order, std::move(ev), [&] { created(self, order, obj, seq); });
    // A fill of an account whose order number another account's order
    // holds made its own account's order: it is seen.
    seen = !found.contradicted || found.other_account;
    return nb::make_tuple(order, fill);
}

}  // namespace

const ReportRules foreign_rules{&parse_reply, &parse_match, &apply_reply, &apply_fill};

}  // namespace kv::orderkit
