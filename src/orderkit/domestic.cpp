// Domestic report application: order reports through the rule sets A, B and
// C with the history letters, match reports with the fill filter.
//
// History letters (`rawstatus`), appended as reports arrive:
//   "1" a request sent, "2" a new-order report, "3" a cancel, reduce or
//   change report, "E" after "3" (or after "4" on an order a fill created)
//   when no "2" came before, "4" a fill, "e" after "4" on an order already
//   tracked when no "2" came before, "5" an error report.
// The rules read the same letters of the order's natural order (book.hpp):
// whether they hold "e" (a fill came before the confirmation, or after the
// last cancel or change request) chooses rule set B over rule set A.
//
// Beside the rule sets:
//   - a reduction or cancellation report settles its request also where
//     rule set B has no row for it: a reduction as rule set A has it, a
//     cancellation as cancelled, after fills too;
//   - what works is what the report standing last leaves (a new-order,
//     fill, cancel, reduce or change report; an empty quantity left by a
//     new-order or change report tells nothing), what is neither filled nor
//     working was removed;
//   - the ordered quantity is the one sent, or the new-order report's: a
//     cancel, reduce, change or error report carrying another leaves it
//     (and needs none); an order first heard of in one of those shows
//     filled + working + removed, a lot no report explains in none of them;
//   - an immediate-or-cancel or fill-or-kill order that a new-order or
//     change report marks cancelled works no more: what the report leaves
//     working is all that works, the rest is cancelled;
//   - a fill is counted up to its cumulative quantity: a fill whose
//     cumulative quantity is above what the order shows with it counts the
//     fills that never came; one that leaves it empty counts itself.
//
// Status code "9948" is the server's own: while an order carries it, order
// reports leave its status pair and history alone and match reports its
// status pair.  Each step reads the code as it is at that step, so an error
// report that brings "9948" itself (its status is copied in step 3) appends
// no "5" in step 4.
#include "orderkit/book.hpp"

namespace kv::orderkit {

namespace {

bool is(nb::handle v, PyObject *text) { return equals(v, text); }

// Rule sets A and B read the order's quantities, here its state.
Status rule_a(nb::handle exectype, nb::handle condition, const State &st) {
    const Texts &t = texts();
    if (is(exectype, t.new_order)) return Status::Ordered;
    if (is(exectype, t.cancel_order)) return Status::OrderedCancel;
    if (is(exectype, t.delete_order)) {
        if (gt0(st.filled)) return is(condition, t.R) ? Status::OrderedDel : Status::OrderedCancel;
        return is0(st.working) ? Status::OrderedCancel : Status::OrderedDel;
    }
    if (is(exectype, t.change_order)) {
        if (gt0(st.filled)) return gt0(sub(st.ordered, st.filled)) ? Status::OrderedChange : Status::Matched;
        return Status::OrderedChange;
    }
    if (is(exectype, t.error_reply)) return Status::FromReport;
    return Status::Keep;
}

Status rule_b(nb::handle exectype, nb::handle condition, const State &st) {
    const Texts &t = texts();
    const bool r = is(condition, t.R), i_or_f = !r && (is(condition, t.I) || is(condition, t.F));
    if (is(exectype, t.new_order)) {
        if (!r && !i_or_f) return Status::Keep;
        if (gt0(st.filled)) {
            const bool working = gt0(sub(st.ordered, st.filled));
            if (r) return working ? Status::MatchedPart : Status::Matched;
            return working ? Status::OrderedCancel : Status::Matched;
        }
        if (r) return is0(st.removed) ? Status::Ordered : Status::Keep;
        return Status::OrderedCancel;
    }
    if (is(exectype, t.cancel_order)) return i_or_f ? Status::OrderedCancel : Status::Keep;
    if (is(exectype, t.change_order)) {
        if (i_or_f) return is0(sub(st.ordered, st.filled)) ? Status::Matched : Status::OrderedCancel;
        if (r) {
            if (gt0(st.filled)) return is0(sub(st.ordered, st.filled)) ? Status::Matched : Status::OrderedChange;
            return Status::OrderedChange;
        }
    }
    return Status::Keep;
}

bool modifies(nb::handle exectype) {
    const Texts &t = texts();
    return is(exectype, t.delete_order) || is(exectype, t.change_order) || is(exectype, t.cancel_order);
}

Obj at_least_0(Obj v) { return lt0(v) ? nb::borrow(texts().zero) : v; }

// The ordered quantity of an order is what the script sent, its new-order
// report or a reload's row.  Another report's (a reduction may carry what
// it cuts, a change what is left) is taken only while the order knows none,
// and never as the order's own; an empty one (0) is never taken.
void take_ordered(State &st, const Event &ev) {
    if (!gt0(ev.ordered)) return;
    if (ev.ev == Ev::NewAck) {
        st.ordered = ev.ordered;
        st.sure = true;
    } else if (!gt0(st.ordered)) {
        st.ordered = ev.ordered;
        st.sure = false;
    }
}

// An order report: steps 2 to 4 (`creating`: step 6) on the state, then the
// ordered quantity the refresh of step 7 copies.  Of the history the rules
// read only whether it holds "2" and "e": "3", "E" and "5" change neither.
void apply_reply(State &st, const Event &ev, bool creating) {
    const Texts &t = texts();
    nb::handle exectype = ev.exectype;
    const bool error = is(exectype, t.error_reply);
    const bool removes = is(exectype, t.cancel_order) || is(exectype, t.delete_order);
    if (creating) {
        if (!error) {
            st.working = ev.leaves;
            if (removes) st.removed = add(st.removed, at_least_0(sub(ev.before, ev.leaves)));
        }
        set_state(st, created_status(exectype, st.filled, st.ordered), &ev);
        if (is(exectype, t.new_order)) st.has2 = true;
        take_ordered(st, ev);
        // A cancel, reduce or change report without an ordered quantity
        // shows what it tells of.
        if (!error && !gt0(st.ordered) && ev.ev == Ev::Ack) ordered_as_shown(st);
        return;
    }

    const bool held = is(st.code, t.guard_code);
    const bool fill_first = st.has_e;
    // Step 2: quantities.  What works is what the report leaves (an empty
    // quantity left by a new-order or change report tells nothing); what is
    // neither filled nor working was removed (settle()).
    if (!error) {
        if (removes) {
            st.removed = add(st.removed, at_least_0(sub(ev.before, ev.leaves)));
            st.working = at_least_0(ev.leaves);
        } else if (gt0(ev.leaves) || (is(exectype, t.new_order) && !fill_first)) {
            st.working = ev.leaves;
        }
    }
    // Step 3: status.  The rule set the letters choose decides nothing
    // where both give the same.
    const bool new_order = is(exectype, t.new_order);
    st.letters_free = !new_order;
    if (!held) {
        const Status a = rule_a(exectype, ev.condition, st);
        Status b = rule_b(exectype, ev.condition, st);
        if (b == Status::Keep && removes) b = a;
        const Status s = fill_first ? b : a;
        st.letters_free = st.letters_free && a == b;
        // An immediate-or-cancel order cancelled by the report works no more
        // than the report leaves.
        if (s == Status::OrderedCancel && !removes && gt0(st.ordered)) {
            if (compare(st.working, ev.leaves, Py_GT)) st.working = at_least_0(ev.leaves);
            Obj rest = sub(sub(st.ordered, st.filled), st.working);
            if (compare(rest, st.removed, Py_GT)) st.removed = rest;
        }
        set_state(st, s, &ev);
    }
    // Step 4: history; an error report's step reads the code it just copied.
    if ((error ? !is(st.code, t.guard_code) : !held) && is(exectype, t.new_order)) st.has2 = true;
    take_ordered(st, ev);
}

void apply_fill(State &st, const Event &ev, bool creating) {
    const Texts &t = texts();
    // The letters decide nothing here but the letters.
    st.letters_free = !creating;
    const bool error = is(ev.exectype, t.error_reply);
    const bool fills = is(ev.exectype, t.part_match) || is(ev.exectype, t.full_match);
    if (creating) {
        if (!error) {
            st.working = ev.leaves;
            // An empty cumulative quantity: the fill's own.
            st.filled = compare(ev.cum_qty, ev.qty, Py_GT) ? ev.cum_qty : ev.qty;
        }
        // A match report carries no ordered quantity: the status is written
        // only once it is known.
        if (fills && !is0(st.ordered))
            set_state(st, gt0(st.ordered) && gt0(st.working) ? Status::MatchedPart : Status::Matched, nullptr);
        return;
    }
    if (!error) {
        // Counted up to the fill's cumulative quantity, where it gives one:
        // fills the order has not heard of are in it.  What works is what
        // the fill leaves.
        Obj counted = add(st.filled, ev.qty);
        st.filled = compare(ev.cum_qty, counted, Py_GT) ? ev.cum_qty : counted;
        st.working = at_least_0(ev.leaves);
    }
    if (fills && !is(st.code, t.guard_code))
        set_state(st, gt0(st.working) ? Status::MatchedPart : Status::Matched, nullptr);
    if (!st.has2) st.has_e = true;
}

// The letters of a report on the order's own history, as it arrives.
void arrival_letters(nb::handle order, nb::handle exectype, bool held_before) {
    const Texts &t = texts();
    if (is(exectype, t.error_reply)) {
        if (!is(get(order, names().statuscode), t.guard_code)) append_letter(order, t.five);
        return;
    }
    if (held_before) return;
    if (is(exectype, t.new_order))
        append_letter(order, t.two);
    else if (modifies(exectype) && !contains(append_letter(order, t.three), t.two))
        append_letter(order, t.E);
}

// Step 6: an order the engine did not track (placed by another program, or
// before a restart).
void refresh(const Side &s, nb::handle self, nb::handle order, nb::handle obj, nb::handle orderno, Placed placed);

Obj create_from_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle exectype,
                      nb::handle orderno) {
    const Texts &t = texts();
    const Names &n = names();
    Obj order = new_record(s.state->order_record);
    for (PyObject *f : {n.productkind, n.brokerid, n.investoracno, n.subact, n.productid, n.bs}) copy(order, obj, f);
    put(order, n.seq, seq);
    put(order, n.orderno, get(obj, n.orderno));
    place_first(s, self, order, reply_event(s, obj, exectype), [&] {
        // A created order's history has no letter of an error report.
        if (!is(exectype, t.error_reply)) arrival_letters(order, exectype, false);
        refresh(s, self, order, obj, orderno, Placed::Last);
        // Filed last, where no other order is: a report that missed the
        // order under its numbers never pushes that order out.
        register_created(self, order, seq, get(obj, n.orinetworkid), get(obj, n.orderno));
    });
    return order;
}

Obj parse_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq) {
    const Texts &t = texts();
    const Names &n = names();
    Obj exectype = get(obj, n.exectype);

    // Step 1: by the packet's number the report answers, else by order
    // number; the header's sequence text plays no part.  An order the report
    // contradicts is not the one it is about.
    Obj oriseq = get(obj, n.oriseq);
    Found found = find_order(self, {oriseq}, obj);
    Obj order = found.order;
    check_quantities(s, obj, exectype, false, own_ordered(self, order));
    Placed placed = Placed::Last;
    if (order.ptr()) {
        const bool held = is(get(order, n.statuscode), t.guard_code);
        const std::optional<Placed> taken = take_reply(s, self, order, obj, exectype, oriseq, seq);
        if (!taken) return order;
        placed = *taken;
        arrival_letters(order, exectype, held);
        // Step 5: a confirmed new order is filed under its numbers (one
        // record with any other of it filed there).
        if (is(exectype, t.new_order)) {
            Obj network = get(obj, n.orinetworkid);
            if (truth(network)) file_network(self, order, network, false);
            claim_number(s, self, order, obj, found.orderno, true);
        }
    } else {
        return create_from_reply(s, self, obj, seq, exectype, found.orderno);
    }
    refresh(s, self, order, obj, found.orderno, placed);
    return order;
}

// Step 7: refresh, from the report that comes last by the natural order;
// one that comes before others fills in only what the order lacks.  The
// order's terms are the last word of the reports that carry them, written
// with its state; another report gives them only where the order has none.
void refresh(const Side &s, nb::handle self, nb::handle order, nb::handle obj, nb::handle orderno, Placed placed) {
    const Names &n = names();
    put(order, n.orderno, orderno);
    const bool carried = carries_terms(self, order);
    if (placed == Placed::Last) {
        for (PyObject *f : {n.ordertime, n.networkid, n.ae, n.odrsrc, n.odrmedia, n.order_src, n.tradedate, n.op,
                            n.aeflag, n.loginid})
            copy(order, obj, f);
        // A report that does not carry the terms gives them only where the
        // order has none.
        if (!carried) take_lacking(order, obj, s.terms);
    } else {
        take_lacking(order, obj, s.late.lacking, carried ? s.terms : std::span<const Lacking>());
    }
    put(order.ptr(), n.mdate, now().stamp);
}

Obj parse_match(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle execid, bool &seen) {
    const Texts &t = texts();
    const Names &n = names();
    Obj fill = new_fill(s, obj, execid,
                        {n.brokerid, n.investoracno, n.networkid, n.matchtime, n.orderno, n.subact, n.productkind,
                         n.productid, n.bs, n.matchprice, n.matchqty});
    put(fill, n.matchpricefoot1, get(obj, n.matchprice1));
    put(fill, n.matchpricefoot2, get(obj, n.matchprice2));

    Event ev = fill_event(s, obj);

    Obj key = strip(seq);
    Found found = find_order(self, {key}, obj);
    Obj order = found.order;
    Obj orderno = found.orderno;
    check_quantities(s, obj, ev.exectype, true, own_ordered(self, order));
    if (order.ptr()) {
        // The same fill again, told by the server's number of it (also where
        // it reached another record of the order first).
        if (fill_applied_before(self, order, obj, ev.identity)) return Obj();
        // A fill the order shows already: in what a reload filed, or
        // another report of the same fill.
        if (fill_counted(self, order, ev.cum_qty)) return nb::make_tuple(order, fill);
        const bool unseq = !truth(get(order, n.seq));
        if (place(s, self, order, std::move(ev)) == Placed::Counted) return nb::make_tuple(order, fill);
        // An order whose confirmation never came (lost with a connection)
        // learns its number from the fill: filed under it, so that later
        // reports and the script's changes by order number find it.
        if (truth(orderno))
            claim_number(s, self, order, obj, orderno, false);
        else
            put(order, n.orderno, orderno);
        for (PyObject *f : {n.tradedate, n.networkid}) copy(order, obj, f);
        if (unseq) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        if (!contains(append_letter(order, t.four), t.two)) append_letter(order, t.e);
    } else {
        order = new_record(s.state->order_record);
        for (PyObject *f :
             {n.networkid, n.orderno, n.productkind, n.brokerid, n.investoracno, n.subact, n.productid, n.bs})
            copy(order, obj, f);
        put(order, n.price, get(obj, n.matchprice));
        put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        place_first(s, self, order, std::move(ev), [&] {
            if (!contains(append_letter(order, t.four), t.two)) append_letter(order, t.E);
            register_created(self, order, seq, get(obj, n.networkid), orderno);
        });
        // A fill of an account whose order number another account's order
        // holds made its own account's order: it is seen.
        seen = !found.contradicted || found.other_account;
    }
    return nb::make_tuple(order, fill);
}

// A fill notes "e" where no "2" came; an order report (but a new-order one)
// changes neither letter.
void letters(bool &has2, bool &has_e, const Event &ev) {
    if (ev.ev == Ev::Fill && !has2) has_e = true;
}

}  // namespace

const ReportRules domestic_rules{&parse_reply, &parse_match, &apply_reply, &apply_fill, &letters};

}  // namespace kv::orderkit
