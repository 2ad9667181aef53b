// The late confirmation of an order and the status rules it shares with the
// report application of both sides.
#include "orderkit/py.hpp"

namespace kv::orderkit {

namespace {

void take_lacking(nb::handle order, nb::handle obj, std::span<const Lacking> fields) {
    const Names &n = names();
    for (const Lacking &f : fields) {
        PyObject *name = n.*f.field;
        if (truth(get(order, name))) continue;
        if (f.stripped)
            put(order, name, strip(get(obj, name)));
        else
            copy(order, obj, name);
    }
}

void file_under_numbers(nb::handle self, nb::handle order, nb::handle obj, std::span<const Filing> files) {
    const Names &n = names();
    for (const Filing &f : files) {
        Obj key = get(obj, n.*f.key);
        if (f.even_empty || truth(key)) file(table(self, n.*f.table), key, order);
    }
}

}  // namespace

bool guarded(nb::handle order) { return equals(get(order, names().statuscode), texts().guard_code); }

Status fill_status(FillRule rule, nb::handle order, nb::handle obj) {
    const Names &n = names();
    Obj left;
    if (rule == FillRule::Working) {
        left = get(order, n.nomatchqty);
    } else {
        Obj ordered = get(order, n.orderqty);
        left = is0(ordered) ? get(obj, n.leavesqty) : sub(ordered, get(order, n.matchqty));
    }
    return gt0(left) ? Status::MatchedPart : Status::Matched;
}

void late_confirmation(const Side &s, nb::handle self, nb::handle order, nb::handle obj, nb::handle seq) {
    const LateConfirmation &r = s.late;
    const Texts &t = texts();
    const Names &n = names();
    if (r.files_first) file_under_numbers(self, order, obj, r.files);
    take_lacking(order, obj, r.lacking_first);

    Obj ordered = get(order, n.orderqty);
    bool learnt = false;
    if (!gt0(ordered)) {
        Obj theirs = get(obj, n.orderqty);
        if (gt0(theirs)) {
            put(order, n.orderqty, theirs);
            ordered = theirs;
            learnt = true;
        }
    }
    Obj code = get(order, n.statuscode);
    const bool unsettled =
        !truth(code) || (equals(code, t.start) && (!r.start_on_its_way_only || on_its_way(order, t.ordering)));
    if (learnt || unsettled) {
        // Whatever the order's working quantity said before, it is what of
        // the ordered quantity is neither filled nor reduced.
        if (gt0(ordered)) {
            Obj working = sub(sub(ordered, get(order, n.matchqty)), get(order, n.delqty));
            put(order, n.nomatchqty, lt0(working) ? nb::borrow(t.zero) : working);
        }
        if (!(r.keeps_guarded && guarded(order))) {
            if (gt0(get(order, n.matchqty)))
                set_status(order, fill_status(r.fill, order, obj), obj);
            else if (unsettled)
                set_status(order, Status::Ordered, obj);
        }
    }

    if (!r.files_first) file_under_numbers(self, order, obj, r.files);
    take_lacking(order, obj, r.lacking_after);
    if (r.seq_if_lacking && !truth(get(order, n.seq))) put(order, n.seq, seq);
    put(order.ptr(), n.mdate, now().stamp);
    if (r.marks_history) append_letter(order, t.two);
}

}  // namespace kv::orderkit
