// Domestic report application: order reports through the rule sets A, B and
// C with the history letters, match reports with the fill filter.
//
// History letters of a tracked order (`rawstatus`):
//   "1" a request sent, "2" a new-order report, "3" a cancel, reduce or
//   change report, "E" after "3" (or after "4" on an order a fill created)
//   when no "2" came before, "4" a fill, "e" after "4" on an order already
//   tracked when no "2" came before, "5" an error report.
// Whether the history holds "e" (a fill arrived before the confirmation)
// chooses rule set B over rule set A; a reduction or cancellation report
// settles its request under either.
//
// A report's effect does not depend on its arrival: a confirmation that
// comes again, or after fills or reductions, only fills in what the order
// lacks; a cancel, reduce or change report applied before changes nothing;
// a report that contradicts the order its numbers find is not applied to it.
//
// Status code "9948" is the server's own: while an order carries it, order
// reports leave its status pair and history alone and match reports its
// status pair.  Each step reads the code as it is at that step, so an error
// report that brings "9948" itself (its status is copied in step 3) appends
// no "5" in step 4.
#include "orderkit/py.hpp"

namespace kv::orderkit {

namespace {

bool is(nb::handle v, PyObject *text) { return equals(v, text); }

Status rule_a(nb::handle exectype, nb::handle condition, nb::handle order) {
    const Texts &t = texts();
    const Names &n = names();
    if (is(exectype, t.new_order)) return Status::Ordered;
    if (is(exectype, t.cancel_order)) return Status::OrderedCancel;
    if (is(exectype, t.delete_order)) {
        if (gt0(get(order, n.matchqty))) return is(condition, t.R) ? Status::OrderedDel : Status::OrderedCancel;
        return is0(get(order, n.nomatchqty)) ? Status::OrderedCancel : Status::OrderedDel;
    }
    if (is(exectype, t.change_order)) {
        Obj filled = get(order, n.matchqty);
        if (gt0(filled)) return gt0(sub(get(order, n.orderqty), filled)) ? Status::OrderedChange : Status::Matched;
        return Status::OrderedChange;
    }
    if (is(exectype, t.error_reply)) return Status::FromReport;
    return Status::Keep;
}

Status rule_b(nb::handle exectype, nb::handle condition, nb::handle order) {
    const Texts &t = texts();
    const Names &n = names();
    const bool r = is(condition, t.R), i_or_f = !r && (is(condition, t.I) || is(condition, t.F));
    if (is(exectype, t.new_order)) {
        if (!r && !i_or_f) return Status::Keep;
        Obj filled = get(order, n.matchqty);
        if (gt0(filled)) {
            const bool working = gt0(sub(get(order, n.orderqty), filled));
            if (r) return working ? Status::MatchedPart : Status::Matched;
            return working ? Status::OrderedCancel : Status::Matched;
        }
        if (r) return is0(get(order, n.delqty)) ? Status::Ordered : Status::Keep;
        return Status::OrderedCancel;
    }
    if (is(exectype, t.cancel_order)) return i_or_f ? Status::OrderedCancel : Status::Keep;
    if (is(exectype, t.change_order)) {
        Obj filled = get(order, n.matchqty);
        if (i_or_f) return is0(sub(get(order, n.orderqty), filled)) ? Status::Matched : Status::OrderedCancel;
        if (r) {
            if (gt0(filled)) return is0(sub(get(order, n.orderqty), filled)) ? Status::Matched : Status::OrderedChange;
            return Status::OrderedChange;
        }
    }
    return Status::Keep;
}

bool modifies(nb::handle exectype) {
    const Texts &t = texts();
    return is(exectype, t.delete_order) || is(exectype, t.change_order) || is(exectype, t.cancel_order);
}

// "3", then "E" when the history holds no "2".
void modification_letters(nb::handle order) {
    if (!contains(append_letter(order, texts().three), texts().two)) append_letter(order, texts().E);
}

// Steps 2 to 5 on an order found by the report.  `fill_first` tells whether
// the order's history holds "e" (read once: these steps write no "e").
// `code` is the order's status code as the report found it; for a new-order
// report, `orderno` and `byno` are the report's order number and the table of
// orders by number, as read already.
// `late`: the report comes before, by the natural order, the one that gave
// the order's status, which it leaves alone; `known`: it acknowledges a
// request this engine sent.
void apply_to_found(nb::handle self, nb::handle order, nb::handle obj, nb::handle exectype, bool fill_first,
                    nb::handle code, nb::handle orderno, nb::handle byno, bool late, bool known) {
    const Texts &t = texts();
    const Names &n = names();

    // Step 2: quantities.
    if (!is(exectype, t.error_reply)) {
        if (is(exectype, t.cancel_order) || is(exectype, t.delete_order)) {
            Obj before = get(obj, n.befsqty), leaves = get(obj, n.leavesqty);
            Obj d = sub(before, leaves);
            if (lt0(d)) d = nb::borrow(t.zero);
            Obj ordered = get(order, n.orderqty);
            if (gt0(ordered)) {
                Obj filled = get(order, n.matchqty), removed = get(order, n.delqty);
                Obj potential = sub(sub(ordered, filled), sub(add(removed, before), leaves));
                if (ge0(potential)) {
                    removed = add(removed, d);
                    put(order, n.delqty, removed);
                }
                put(order, n.nomatchqty, sub(sub(ordered, filled), removed));
                // What the server had filled when it applied the request.
                Obj then = sub(sub(ordered, leaves), removed);
                note_settled(self, get(obj, n.orderno), lt0(then) ? nb::borrow(t.zero) : then);
            } else {
                put(order, n.delqty, add(get(order, n.delqty), d));
            }
        } else if (!fill_first && is(exectype, t.new_order)) {
            put(order, n.nomatchqty, get(obj, n.leavesqty));
        } else if (is(exectype, t.change_order)) {
            Obj ordered = get(order, n.orderqty);
            if (gt0(ordered)) {
                Obj then = sub(sub(ordered, get(obj, n.leavesqty)), get(order, n.delqty));
                note_settled(self, get(obj, n.orderno), lt0(then) ? nb::borrow(t.zero) : then);
            }
        }
    }

    // Step 3: status, by rule set A, or B once a fill came before the
    // confirmation.
    const bool held = is(code, t.guard_code);
    if (!held && !late) {
        // Only rule set B and the reduce rows of rule set A read the condition.
        Obj condition = fill_first || is(exectype, t.delete_order) ? get(obj, n.ordercondition) : Obj();
        Status s = fill_first ? rule_b(exectype, condition, order) : rule_a(exectype, condition, order);
        // A reduction or cancellation report settles the request it answers,
        // also where rule set B has no row for it: a reduction always as rule
        // set A has it, whatever a fill wrote meanwhile; a cancellation while
        // nothing else settled it, or it answers the script's own request:
        // a fill that came between that request and this report was made
        // before it (a later one would come after it by the natural order).
        if (s == Status::Keep && (is(exectype, t.delete_order) ||
                                  (is(exectype, t.cancel_order) && (known || on_its_way(order, t.orderingcancel)))))
            s = rule_a(exectype, condition, order);
        set_status(order, s, obj);
    }

    // Step 4: history.  After an error report the code is read again: step 3
    // may just have copied "9948" from it.
    const bool error = is(exectype, t.error_reply);
    if (error ? !guarded(order) : !held) {
        if (is(exectype, t.new_order))
            append_letter(order, t.two);
        else if (modifies(exectype))
            modification_letters(order);
        else if (error)
            append_letter(order, t.five);
    }

    // Step 5: a confirmed new order is filed under its numbers.
    if (is(exectype, t.new_order)) {
        Obj network = get(obj, n.orinetworkid);
        if (truth(network)) file(table(self, n._NetWorkidData), network, order);
        file(byno, orderno, order);
    }
}

// Step 6: an order the engine did not track (placed by another program, or
// before a restart).
Obj create_from_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle exectype) {
    const Texts &t = texts();
    const Names &n = names();
    Obj order = new_record(s.state->order_record);
    for (PyObject *f : {n.productkind, n.brokerid, n.investoracno, n.subact, n.productid, n.bs}) copy(order, obj, f);
    put(order, n.seq, seq);
    if (!is(exectype, t.error_reply)) {
        Obj leaves = get(obj, n.leavesqty);
        put(order, n.nomatchqty, leaves);
        Obj d = is(exectype, t.cancel_order) || is(exectype, t.delete_order) ? sub(get(obj, n.befsqty), leaves)
                                                                             : nb::borrow(t.zero);
        if (lt0(d)) d = nb::borrow(t.zero);
        put(order, n.delqty, add(get(order, n.delqty), d));
    }
    set_status(order, created_status(exectype, order), obj);
    if (is(exectype, t.new_order))
        append_letter(order, t.two);
    else if (modifies(exectype))
        modification_letters(order);

    // Filed where no other order is: a report that missed the order under
    // its numbers never pushes that order out.
    Obj key = strip(seq);
    if (truth(key)) file_free(table(self, n._SeqData), key, order);
    Obj network = get(obj, n.orinetworkid);
    if (truth(network)) file_free(table(self, n._NetWorkidData), network, order);
    file_free(table(self, n._ordernoData), get(obj, n.orderno), order);
    return order;
}

// The history of a new order that was sent and then only filled: "1", then
// fill letters, no confirmation ("2") and no request.
// The status an acknowledgement gives by rule set A, the order's own
// condition read.
Status ack_status(nb::handle exectype, nb::handle order) {
    Obj condition = get(order, names().ordercondition);
    return rule_a(exectype, condition, order);
}

bool only_filled_since_sent(nb::handle history) {
    if (!PyUnicode_Check(history.ptr())) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(history.ptr());
    if (len < 2 || PyUnicode_READ_CHAR(history.ptr(), 0) != '1') return false;
    for (Py_ssize_t i = 1; i < len; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(history.ptr(), i);
        if (c != '4' && c != 'e') return false;
    }
    return true;
}

Obj parse_reply(const Side &s, nb::handle self, nb::handle obj, nb::handle seq) {
    const Texts &t = texts();
    const Names &n = names();
    Obj exectype = get(obj, n.exectype);

    // Step 1: by the packet's number the report answers, else by order
    // number; the header's sequence text plays no part.  An order the report
    // contradicts is not the one it is about.
    Found found = find_order(self, {get(obj, n.oriseq)}, obj);
    Obj order = found.order;
    Obj orderno;
    if (order.ptr()) {
        Obj key, byno;
        Obj code = get(order, n.statuscode);
        const bool fill_first = contains(get(order, n.rawstatus), t.e);
        if (is(exectype, t.new_order)) {
            // Confirmed before: its number is filed already (by an earlier
            // confirmation, a fill or the reload).  Moved on: fills or
            // reductions came first; a sent order still "on its way" has
            // had neither.
            // A fill that came first files the order under its number too;
            // its history since it was sent (fills only, no confirmation)
            // tells that this is its first confirmation.
            orderno = found.orderno;
            byno = table(self, n._ordernoData);
            const bool sent = is(code, t.start) && on_its_way(order, t.ordering);
            const bool unconfirmed = fill_first && only_filled_since_sent(get(order, n.rawstatus));
            if ((truth(orderno) && !unconfirmed && lookup(byno, orderno).ptr()) ||
                (!fill_first && !sent && (gt0(get(order, n.matchqty)) || gt0(get(order, n.delqty))))) {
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
        else if (modifies(exectype))
            place = ack_key(self, obj, get(obj, n.oriseq), Obj(), order);
        Obj number = get(obj, n.orderno);
        // A new order's acknowledgement has its own rules after fills (an
        // immediate-or-cancel order's rest is cancelled by it).
        const bool late = !is(exectype, t.new_order) && is_late(self, number, place);
        apply_to_found(self, order, obj, exectype, fill_first, code, orderno, byno, late,
                       place.ptr() && !is(exectype, t.new_order));
        mark_applied(self, key, order);
        if (late)
            rederive(self, order, number, &ack_status);
        else
            note_step(self, number, place, exectype);
        settle_claims(self, order, number);
    } else {
        order = create_from_reply(s, self, obj, seq, exectype);
        if (!found.contradicted) mark_applied(self, reply_key(obj, exectype), order);
    }

    // Step 7: refresh.
    if (orderno.ptr())
        put(order, n.orderno, orderno);
    else
        copy(order, obj, n.orderno);
    for (PyObject *f : {n.ordertime, n.networkid}) copy(order, obj, f);
    put(order, n.opencloseflag, strip(get(obj, n.opencloseflag)));
    for (PyObject *f : {n.ordertype, n.ordercondition, n.orderqty, n.price, n.ae, n.odrsrc, n.odrmedia, n.order_src,
                        n.tradedate, n.op, n.aeflag, n.loginid})
        copy(order, obj, f);
    put(order.ptr(), n.mdate, now().stamp);
    return order;
}

Obj parse_match(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle execid, bool &seen) {
    const Texts &t = texts();
    const Names &n = names();
    Obj fill = new_fill(s, obj, execid,
                        {n.brokerid, n.investoracno, n.networkid, n.matchtime, n.orderno, n.subact, n.productkind,
                         n.productid, n.bs, n.matchprice, n.matchqty});
    put(fill, n.matchpricefoot1, get(obj, n.matchprice1));
    put(fill, n.matchpricefoot2, get(obj, n.matchprice2));

    Obj exectype = get(obj, n.exectype);
    const bool error = is(exectype, t.error_reply);
    const bool fills = is(exectype, t.part_match) || is(exectype, t.full_match);
    Obj key = strip(seq);
    Found found = find_order(self, {key}, obj);
    Obj order = found.order;
    const Obj &orderno = found.orderno;

    // A fill replayed after a reload whose row already counts it.
    if (order.ptr() && counted_by_reload(self, order, orderno, get(obj, n.cumqty))) return nb::make_tuple(order, fill);
    if (order.ptr()) {
        // Everything that can fail is worked out before the order changes.
        Obj ordered = get(order, n.orderqty);
        Obj filled, working;
        if (!error) {
            filled = add(get(order, n.matchqty), get(obj, n.matchqty));
            if (gt0(ordered)) {
                working = sub(sub(ordered, filled), get(order, n.delqty));
                if (!gt0(working)) working = nb::borrow(t.zero);
            }
        }
        Status status = Status::Keep;
        Obj place = fills ? fill_key(obj) : Obj();
        const bool late = is_late(self, orderno, place);
        if (fills && !late && !guarded(order) && !filled_before_settled(self, order, orderno, get(obj, n.cumqty))) {
            if (gt0(ordered)) {
                Obj left = working.ptr() ? working : get(order, n.nomatchqty);
                status = gt0(left) ? Status::MatchedPart : Status::Matched;
            } else {
                status = Status::Matched;
            }
        }
        const bool unseq = !truth(get(order, n.seq));

        // An order whose confirmation never came (lost with a connection)
        // learns its number from the fill: filed under it, so that later
        // reports and the script's changes by order number find it.
        if (truth(orderno)) file_free(table(self, n._ordernoData), orderno, order);
        put(order, n.orderno, orderno);
        for (PyObject *f : {n.tradedate, n.networkid}) copy(order, obj, f);
        if (unseq) put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        if (filled.ptr()) put(order, n.matchqty, filled);
        if (working.ptr()) put(order, n.nomatchqty, working);
        set_status(order, status, obj);
        if (!contains(append_letter(order, t.four), t.two)) append_letter(order, t.e);
        if (late)
            rederive(self, order, orderno, &ack_status);
        else if (status != Status::Keep)
            note_step(self, orderno, place, exectype);
        settle_claims(self, order, orderno);
    } else {
        order = new_record(s.state->order_record);
        for (PyObject *f :
             {n.networkid, n.orderno, n.productkind, n.brokerid, n.investoracno, n.subact, n.productid, n.bs})
            copy(order, obj, f);
        put(order, n.price, get(obj, n.matchprice));
        put(order, n.seq, seq);
        put(order.ptr(), n.mdate, now().stamp);
        if (!error) {
            put(order, n.nomatchqty, get(obj, n.leavesqty));
            put(order, n.matchqty, get(obj, n.cumqty));
        }
        // A match report carries no ordered quantity: a new record's status
        // is written only when its quantity is known.
        Obj ordered = get(order, n.orderqty);
        if (fills && !is0(ordered)) {
            if (gt0(ordered))
                set_status(order, gt0(get(order, n.nomatchqty)) ? Status::MatchedPart : Status::Matched, obj);
            else
                set_status(order, Status::Matched, obj);
        }
        if (!contains(append_letter(order, t.four), t.two)) append_letter(order, t.E);
        if (truth(key)) file_free(table(self, n._SeqData), key, order);
        Obj network = get(obj, n.networkid);
        if (truth(network)) file_free(table(self, n._NetWorkidData), network, order);
        file_free(table(self, n._ordernoData), orderno, order);
        seen = !found.contradicted;
    }
    return nb::make_tuple(order, fill);
}

}  // namespace

const ReportRules domestic_rules{&parse_reply, &parse_match};

}  // namespace kv::orderkit
