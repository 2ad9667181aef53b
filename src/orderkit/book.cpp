// The book of each tracked order (book.hpp): events in their natural order,
// applied as they come when they come last, all again when one comes
// before others.
#include "orderkit/book.hpp"

#include "support/attach.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace kv::orderkit {

namespace {

void visit_state(const State &st, visitproc visit, void *arg, int &r) {
    for (const Obj *o : {&st.code, &st.text, &st.ordered, &st.filled, &st.working, &st.removed})
        if (!r) r = kv::visit(*o, visit, arg);
}

// The books of one engine, beside its attributes: one per tracked order,
// keyed by the order record (which the book keeps).
struct Books {
    static constexpr const char *kName = "korvane.orderkit.Books";
    std::unordered_map<PyObject *, Book> by_order;

    int traverse(visitproc visit, void *arg) const {
        int r = 0;
        for (const auto &[key, b] : by_order) {
            if ((r = kv::visit(b.record, visit, arg))) return r;
            if ((r = kv::visit(b.seen, visit, arg))) return r;
            if ((r = kv::visit(b.reload, visit, arg))) return r;
            for (const Obj &k : b.networks)
                if ((r = kv::visit(k, visit, arg))) return r;
            for (const Obj &k : b.base_terms)
                if ((r = kv::visit(k, visit, arg))) return r;
            for (const Obj &k : b.first_terms)
                if ((r = kv::visit(k, visit, arg))) return r;
            for (const auto &by_place : b.carried)
                for (const auto &[at, term] : by_place)
                    if ((r = kv::visit(term, visit, arg))) return r;
            visit_state(b.base, visit, arg, r);
            for (const Event &e : b.events) {
                for (const Obj *o : {&e.exectype, &e.condition, &e.ordered, &e.before, &e.leaves, &e.cum_qty, &e.qty,
                                     &e.code, &e.text, &e.identity, &e.seq, &e.cut, &e.price})
                    if (!r) r = kv::visit(*o, visit, arg);
                for (const Obj &k : e.terms)
                    if (!r) r = kv::visit(k, visit, arg);
                if (e.snapshot) visit_state(*e.snapshot, visit, arg, r);
                visit_state(e.after, visit, arg, r);
            }
            if (r) return r;
        }
        return 0;
    }
    void clear() { by_order.clear(); }
};

// The books of the engine last asked for are kept at hand (the registry
// behind them is a weak dictionary, a call into the interpreter): valid
// while that engine lives, which a weak reference to it tells.
Books &books(nb::handle self) {
    static PyObject *last_engine = nullptr;   // a weak reference
    static Books *last = nullptr;
    if (last_engine && PyWeakref_GetObject(last_engine) == self.ptr()) return *last;
    Books &found = kv::Attached<Books>::of(self);
    if (PyObject *ref = PyWeakref_NewRef(self.ptr(), nullptr)) {
        Py_XSETREF(last_engine, ref);
        last = &found;
    } else {
        PyErr_Clear();
    }
    return found;
}

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

Place place_of(const Event &e) { return Place{e.level, e.phase, e.arrival}; }

// Whether `a` stands before `b` in the natural order.  At one level the
// new order's acknowledgement comes first, then another record's state,
// then what leaves the working quantity, then what moves it; events of one
// phase keep the order of arrival (one connection delivers an order's
// reports in the server's order).
bool before(const Event &a, const Event &b) { return Natural()(place_of(a), place_of(b)); }

bool carrier(const Event &e) { return !e.terms.empty() && !e.refused; }

// Notes or forgets that the event at `at` carries `terms`.  A term that no
// event carried until now keeps what the record holds as its first word.
void note_terms(Book &b, const Place &at, const std::vector<Obj> &terms, bool in) {
    const std::size_t count = b.base_terms.size();
    if (terms.size() != count) return;
    if (b.carried.size() != count) b.carried.resize(count);
    if (b.first_terms.size() != count) b.first_terms.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!terms[i].ptr()) continue;
        if (in) {
            auto &by_place = b.carried[i];
            if (by_place.empty()) b.first_terms[i] = get(b.record, names().*(g_side->terms[i].field));
            // Most come last: placed there without a search.
            if (by_place.empty() || Natural()(by_place.rbegin()->first, at))
                by_place.emplace_hint(by_place.end(), at, terms[i]);
            else
                by_place[at] = terms[i];
        } else {
            b.carried[i].erase(at);
        }
    }
}
void note_terms(Book &b, const Event &e, bool in) {
    if (carrier(e)) note_terms(b, place_of(e), e.terms, in);
}

void write_state(nb::handle order, const State &st, const State &was) {
    const Names &n = names();
    const std::pair<PyObject *, const Obj State::*> fields[] = {
        {n.statuscode, &State::code},  {n.orderstatus, &State::text}, {n.orderqty, &State::ordered},
        {n.matchqty, &State::filled},  {n.nomatchqty, &State::working}, {n.delqty, &State::removed},
    };
    for (const auto &[name, member] : fields) {
        const Obj &v = st.*member;
        if (!v.ptr() || v.is(was.*member)) continue;
        put(order, name, v);
    }
}

bool holds(nb::handle history, char letter) {
    Py_ssize_t len = 0;
    const char *h = PyUnicode_Check(history.ptr()) ? PyUnicode_AsUTF8AndSize(history.ptr(), &len) : nullptr;
    if (!h) {
        PyErr_Clear();
        return false;
    }
    return std::string_view(h, (std::size_t) len).find(letter) != std::string_view::npos;
}

// The state after the last event (the starting state when there is none).
const State &tail(const Book &b) { return b.events.empty() ? b.base : b.events.back().after; }

// The position of the script's request of `serial`, or -1: found by where
// it stands.
std::ptrdiff_t position_of(const Book &b, long long serial) {
    auto it = b.requests_at.find(serial);
    if (it == b.requests_at.end()) return -1;
    Event probe;
    probe.level = it->second.level, probe.phase = it->second.phase;
    probe.arrival = it->second.arrival;
    auto at = std::lower_bound(b.events.begin(), b.events.end(), probe, before);
    for (; at != b.events.end() && !before(probe, *at); ++at)
        if (at->ev == Ev::Request && at->serial == serial) return at - b.events.begin();
    return -1;
}

std::string key_of(nb::handle seq) {
    Py_ssize_t len = 0;
    const char *p = PyUnicode_Check(seq.ptr()) ? PyUnicode_AsUTF8AndSize(seq.ptr(), &len) : nullptr;
    if (!p) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(p, (std::size_t) len);
}

long long whole(double d) { return std::isfinite(d) ? (long long) d : -1; }

}  // namespace

double number(nb::handle v) {
    PyObject *p = v.ptr();
    if (!p) return kNone;
    if (PyLong_Check(p)) {
        const double d = PyLong_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return kNone;
        }
        return d;
    }
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    return kNone;
}

State read_state(nb::handle order, const Book &b) {
    const Names &n = names();
    State st = tail(b);
    st.code = get(order, n.statuscode);
    st.text = get(order, n.orderstatus);
    st.ordered = get(order, n.orderqty);
    st.filled = get(order, n.matchqty);
    st.working = get(order, n.nomatchqty);
    st.removed = get(order, n.delqty);
    return st;
}

const Side *g_side = nullptr;

namespace {

// The order's terms as `obj` holds them, by the side's list; null where it
// holds none (a record of another shape).
std::vector<Obj> read_terms(nb::handle obj) {
    std::vector<Obj> out;
    if (!g_side) return out;
    out.reserve(g_side->terms.size());
    for (const Lacking &f : g_side->terms) {
        Obj v = get(obj, names().*f.field);
        out.push_back(f.stripped && PyUnicode_Check(v.ptr()) ? strip(v) : v);
    }
    return out;
}

}  // namespace

Book &book_of(nb::handle self, nb::handle order, bool created) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    if (it != all.by_order.end()) return it->second;
    Book b;
    b.record = nb::borrow(order);
    b.created = created;
    b.base_terms = read_terms(order);
    if (created) {
        // Learnt from a report: the order starts from nothing, its first
        // event by the natural order makes it.
        const Texts &t = texts();
        Obj blank = get(order, names().statuscode);
        b.base.code = blank;
        b.base.text = get(order, names().orderstatus);
        b.base.ordered = b.base.filled = b.base.working = b.base.removed = nb::borrow(t.zero);
        b.base.known = false;
        b.base.sure = false;
    } else {
        // Sent by this engine, or filed by a reload: as it stands.
        Obj history = get(order, names().rawstatus);
        b.base = read_state(order, b);
        b.base.has2 = holds(history, '2');
        b.base.has_e = holds(history, 'e');
        const double working = number(b.base.working), ordered = number(b.base.ordered);
        const double filled = number(b.base.filled), removed = number(b.base.removed);
        // A new order on its way works all it ordered.
        const bool sent = equals(b.base.code, texts().start) && equals(b.base.text, texts().ordering);
        b.base.known = !sent;
        const double level = sent ? ordered - filled - removed : working;
        if (!std::isnan(level)) b.low = b.base_low = level, b.low_known = b.base_known = true;
        if (filled > 0) b.base_cum = filled;
    }
    return all.by_order.emplace(order.ptr(), std::move(b)).first->second;
}

void mark_own(nb::handle self, nb::handle order) {
    Book &b = book_of(self, order);
    b.own = true;
    // What the working-order reload listed when it was sent: none of those
    // rows is this order.
    b.reload = kv::get_or_none(self, names()._reloadData);
}

bool listed_before(nb::handle self, nb::handle order, nb::handle row) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    if (it == all.by_order.end() || !it->second.reload.ptr() || !PyDict_Check(it->second.reload.ptr())) return false;
    Obj entry = lookup(it->second.reload, kv::account_key_of(row));
    return entry.ptr() && PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0 &&
           PyTuple_GET_ITEM(entry.ptr(), 0) == row.ptr();
}

void drop_book(nb::handle self, nb::handle order) { books(self).by_order.erase(order.ptr()); }

bool is_own(nb::handle self, nb::handle order) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    return it != all.by_order.end() && it->second.own;
}

void set_state(State &st, Status s, const Event *report) {
    const Texts &t = texts();
    PyObject *text = nullptr, *code = nullptr;
    switch (s) {
        case Status::Keep: return;
        case Status::Ordered: text = t.ordered, code = t.ordered_code; break;
        case Status::OrderedCancel: text = t.orderedcancel, code = t.orderedcancel_code; break;
        case Status::OrderedDel: text = t.ordereddel, code = t.ordereddel_code; break;
        case Status::OrderedChange: text = t.orderedchange, code = t.orderedchange_code; break;
        case Status::Matched:
            // Fully filled only when the whole ordered quantity was filled.
            if (gt0(st.ordered) && compare(st.filled, st.ordered, Py_LT))
                text = t.matchedpart, code = t.matchedpart_code;
            else
                text = t.matched, code = t.matched_code;
            break;
        case Status::MatchedPart: text = t.matchedpart, code = t.matchedpart_code; break;
        case Status::FromReport:
            st.text = report->text;
            st.code = report->code;
            st.server_pair = report->ev == Ev::Error || report->ev == Ev::Other;
            return;
    }
    st.text = nb::borrow(text);
    st.code = nb::borrow(code);
    st.server_pair = false;
}

namespace {

// ordered = filled + working + removed, none below 0, filled no more than
// ordered; what is neither filled nor working was removed.  Only where the
// working quantity is known and an ordered quantity above 0 is.  Where the
// ordered quantity is not the order's own (another report carried it: the
// order was first heard of late), it is what the reports show: a lot that
// no report explains is neither removed nor ordered until one does.
void balance(State &st) {
    if (!st.known || !PyLong_Check(st.ordered.ptr()) || !gt0(st.ordered)) return;
    for (Obj *q : {&st.filled, &st.working, &st.removed})
        if (!PyLong_Check(q->ptr())) return;
    const Texts &t = texts();
    if (lt0(st.filled)) st.filled = nb::borrow(t.zero);
    if (lt0(st.working)) st.working = nb::borrow(t.zero);
    if (lt0(st.removed)) st.removed = nb::borrow(t.zero);
    if (!st.sure) {
        Obj shown = add(add(st.filled, st.working), st.removed);
        if (!equals(shown, st.ordered)) st.ordered = shown;
        return;
    }
    if (compare(st.filled, st.ordered, Py_GT)) st.filled = st.ordered;
    Obj open = sub(st.ordered, st.filled);
    if (compare(st.working, open, Py_GT)) st.working = open;
    Obj removed = sub(open, st.working);
    if (!equals(removed, st.removed)) st.removed = removed;
}

}  // namespace

void ordered_as_shown(State &st) {
    st.ordered = add(add(st.filled, st.working), st.removed);
    st.sure = false;
}

void settle(State &st) {
    balance(st);
    const Texts &t = texts();
    // The server's own pairs, refusals and a new order on its way are as
    // they came.
    if (st.server_pair || !gt0(st.ordered)) return;
    PyObject *const settled[] = {t.ordered,     t.orderedcancel,  t.ordereddel,  t.orderedchange, t.matched,
                                 t.matchedpart, t.orderingcancel, t.orderingdel, t.orderingchange};
    bool ours = false;
    for (PyObject *s : settled) ours = ours || equals(st.text, s);
    if (!ours) return;
    Status s = Status::Keep;
    if (compare(st.filled, st.ordered, Py_GE)) {
        s = Status::Matched;
    } else if (equals(st.text, t.matched)) {
        // Fully filled only when the whole ordered quantity is, working or not.
        s = Status::MatchedPart;
    } else if (!gt0(st.working)) {
        // Nothing works: neither confirmed, changed nor on its way.
        for (PyObject *open : {t.ordered, t.orderedchange, t.orderingcancel, t.orderingdel, t.orderingchange})
            if (equals(st.text, open)) s = Status::OrderedCancel;
    } else if (equals(st.text, t.orderedcancel)) {
        // Still working: not cancelled.
        s = gt0(st.removed) ? Status::OrderedDel : gt0(st.filled) ? Status::MatchedPart : Status::Ordered;
    }
    set_state(st, s, nullptr);
}

void place_by_quantities(Event &ev) {
    const Texts &t = texts();
    switch (ev.ev) {
        case Ev::NewAck:
            ev.level = ev.after_level = number(ev.leaves);
            ev.phase = -2;
            break;
        case Ev::Fill: {
            const double left = number(ev.leaves), qty = number(ev.qty);
            ev.after_level = left;
            ev.level = left + qty;
            ev.phase = qty > 0 ? 1 : 0;
            break;
        }
        case Ev::Ack:
        case Ev::Request: {
            const double before = number(ev.before), left = number(ev.leaves);
            if (equals(ev.exectype, t.change_order)) {
                // A change leaves the working quantity as it found it; one
                // that shows none working tells nothing of it, and stands
                // where the order is.
                ev.level = ev.after_level = left > 0 ? left : kNone;
                ev.phase = 0;
            } else if (before > left) {
                ev.level = before;
                ev.after_level = left;
                ev.phase = 1;
            } else {
                // A cancellation or reduction that cuts nothing tells no place.
                ev.level = kNone;
            }
            break;
        }
        case Ev::Snapshot:
            // What the other record shows is the order as it stood when a
            // move left that working quantity: before whatever moves it
            // further, and before the changes at that quantity.
            ev.level = ev.after_level = ev.snapshot ? number(ev.snapshot->working) : kNone;
            ev.phase = -1;
            break;
        default: ev.level = kNone; break;
    }
    ev.unplaced = std::isnan(ev.level) || std::isnan(ev.after_level);   // placed where the order stands
}

namespace {

// What another record of the order held: filled no less, working no more,
// and its status where it stands last (but for a cancel, reduction or
// change of the script's on its way, whose answer is still to come).
void apply_snapshot(State &st, const Event &ev) {
    const State &was = *ev.snapshot;
    if ((!st.sure || !gt0(st.ordered)) && gt0(was.ordered)) st.ordered = was.ordered, st.sure = true;
    if (!st.known) st.working = sub(sub(st.ordered, st.filled), st.removed);
    st.known = true;
    if (compare(was.filled, st.filled, Py_GT)) st.filled = was.filled;
    if (compare(was.working, st.working, Py_LT)) st.working = was.working;
    st.removed = sub(sub(st.ordered, st.filled), st.working);
    st.has2 = st.has2 || was.has2;
    const Texts &t = texts();
    const bool on_its_way =
        equals(st.text, t.orderingcancel) || equals(st.text, t.orderingdel) || equals(st.text, t.orderingchange);
    if (!on_its_way && truth(was.code)) {
        st.code = was.code;
        st.text = was.text;
        st.server_pair = false;
    }
}

// One event applied to a state by the side's rules.
void apply(const Side &s, State &st, const Event &ev, bool creating) {
    const Texts &t = texts();
    st.letters_free = false;
    switch (ev.ev) {
        case Ev::Fill: s.rules->fill(st, ev, creating); break;
        case Ev::Refusal: set_state(st, Status::FromReport, &ev); break;
        case Ev::Snapshot: apply_snapshot(st, ev); break;
        case Ev::Request:
            // On its way; a cancel or change starts the history again.
            switch (ev.request) {
                case Kind::Cancel:
                    st.has2 = st.has_e = false;
                    st.code = nb::borrow(t.orderedcancel_code), st.text = nb::borrow(t.orderingcancel);
                    break;
                case Kind::Change:
                    st.has2 = st.has_e = false;
                    st.code = nb::borrow(t.orderedchange_code), st.text = nb::borrow(t.orderingchange);
                    break;
                default: st.code = nb::borrow(s.state->reduce_code), st.text = nb::borrow(t.orderingdel); break;
            }
            st.server_pair = false;
            if (ev.refused)
                set_state(st, Status::FromReport, &ev);
            else if (ev.acked)
                s.rules->reply(st, ev, false);
            st.letters_free = false;
            break;
        default: s.rules->reply(st, ev, creating); break;
    }
    // What works is known once a report tells it: an order report of a
    // kind neither rule set knows does where it carries a working quantity
    // (on an order it did not make: one it made shows what it carries).
    if (ev.ev == Ev::NewAck || ev.ev == Ev::Ack || ev.ev == Ev::Fill || (ev.ev == Ev::Request && ev.acked) ||
        (ev.ev == Ev::Other && !creating && !std::isnan(number(ev.leaves))))
        st.known = true;
    settle(st);
}

// Whether two states are the same but for the letters (has2, has_e): the
// same values of the same types.
bool same_but_letters(const State &a, const State &b) {
    if (a.server_pair != b.server_pair || a.known != b.known || a.sure != b.sure) return false;
    for (const Obj State::*m : {&State::code, &State::text, &State::ordered, &State::filled, &State::working,
                                &State::removed}) {
        const Obj &x = a.*m, &y = b.*m;
        if (x.is(y)) continue;
        if (!x.ptr() || !y.ptr() || Py_TYPE(x.ptr()) != Py_TYPE(y.ptr()) || !equals(x, y.ptr())) return false;
    }
    return true;
}

// Whether two states are the same.
bool same_state(const State &a, const State &b) {
    return a.has2 == b.has2 && a.has_e == b.has_e && same_but_letters(a, b);
}

// Where the order stands now: after everything, at its working quantity.
void at_the_end(Event &ev, const Book &b) {
    ev.level = ev.after_level = b.low_known ? b.low : std::numeric_limits<double>::infinity();
    // A change the server answered without its working quantity stands
    // among the changes there, by arrival; anything else after them.
    const bool answered_change = (ev.ev == Ev::Ack || (ev.ev == Ev::Request && ev.acked)) &&
                                 ev.exectype.ptr() && equals(ev.exectype, texts().change_order);
    ev.phase = answered_change ? 0 : 1;
    // Where nothing works any more no change was made: it stands before
    // what took the last of the working quantity.
    if (answered_change && b.low_known && b.low <= 0)
        for (auto it = b.events.rbegin(); it != b.events.rend(); ++it)
            if (std::isfinite(it->level) && it->level > 0) {
                ev.level = ev.after_level = it->after_level > 0 ? it->after_level : it->level;
                break;
            }
}

void lower(Book &b, double after) {
    if (std::isfinite(after) && (!b.low_known || after < b.low)) b.low = after, b.low_known = true;
}

// Notes what an event placed in the book lets the book tell later.
void index_event(Book &b, const Event &e) {
    if (e.ev == Ev::NewAck) b.acknowledged = true;
    if (e.ev == Ev::Fill) {
        const long long c = whole(number(e.cum_qty));
        if (c > 0) b.cums.insert(c);
    }
    if (e.identity.ptr() && (e.ev == Ev::Ack || e.ev == Ev::Fill || (e.ev == Ev::Request && e.acked))) {
        if (!b.seen.ptr()) b.seen = own(PySet_New(nullptr));
        if (PySet_Add(b.seen.ptr(), e.identity.ptr()) < 0) PyErr_Clear();   // an unhashable field: never a repeat
    }
}

// Writes the order's terms: each the last word of the events that carry
// it, where any does; where none does any more, the word of its first
// filing.  A term no event ever carried stays as the record has it.
void write_terms(nb::handle order, const Book &b) {
    const std::size_t count = b.base_terms.size();
    for (std::size_t i = 0; i < count; ++i) {
        const bool heard = i < b.carried.size() && !b.carried[i].empty();
        PyObject *v = heard ? b.carried[i].rbegin()->second.ptr()
                            : i < b.first_terms.size() ? b.first_terms[i].ptr() : nullptr;
        if (!v) continue;
        PyObject *name = names().*(g_side->terms[i].field);
        if (get(order, name).ptr() != v) put(order.ptr(), name, v);
    }
}

// Puts `ev` (none: only takes out) at its place in the book of `order`, the
// script's request of serial `moved` taken out first when not 0, and
// writes the state the natural order gives.  Only the events from its place
// on (or from where the request stood) are applied again, from the state
// kept before them, until the state comes back to the one kept there past
// the last change; one that comes last is applied to the order as it
// stands.  The book changes only when that succeeded; when another thread
// placed an event meanwhile (the rules may let it run), it is worked out
// again.  `withdrawn`: the moved request leaves for good (its write failed).
Placed commit(const Side &s, nb::handle self, nb::handle order, Event *ev, long long moved, bool withdrawn = false) {
    for (int attempt = 0;; ++attempt) {
        Book &b = book_of(self, order);
        const long long version = b.arrivals;
        if (ev) {
            if (ev->unplaced) at_the_end(*ev, b);
            // What stands above the starting state is in it already, and so
            // is the new order's acknowledgement at its level (it comes
            // first there) where the starting state is a record the server
            // gave (a reload's row), not an order on its way.
            if (!moved && ev->ev != Ev::Request && ev->ev != Ev::Snapshot && b.base_known && !ev->unplaced &&
                (ev->level > b.base_low || (ev->ev == Ev::NewAck && b.base.known && ev->level == b.base_low)))
                return Placed::Counted;
            ev->arrival = b.arrivals + 1;
        }

        // Where the book changes: the moved request's place and the new
        // event's.
        const std::ptrdiff_t moved_at = moved ? position_of(b, moved) : -1;
        const std::size_t at =
            ev ? (std::size_t) (std::upper_bound(b.events.begin(), b.events.end(), *ev, before) - b.events.begin())
               : b.events.size();
        std::size_t from = ev ? at : b.events.size();
        std::size_t last_change = ev ? at : 0;
        if (moved_at >= 0) {
            from = std::min(from, (std::size_t) moved_at);
            last_change = std::max(last_change, (std::size_t) moved_at);
        }
        if (!ev && moved_at < 0) return Placed::Counted;
        bool last = true;   // nothing stands after the new event once it is placed

        State was = read_state(order, b), st;
        std::vector<State> afters;   // the new states of events [from, until), the moved one left out
        std::vector<std::uint8_t> relettered;   // of each: 0, or 1 | has2 << 1 | has_e << 2 where only
                                                 // the letters of the kept state change
        std::size_t until = b.events.size();
        if (ev && from == b.events.size()) {
            // Last: applied to the order as it is.
            st = was;
            apply(s, st, *ev, b.created && b.events.empty());
            ev->after = st;
        } else {
            st = from == 0 ? b.base : b.events[from - 1].after;
            afters.reserve(std::min<std::size_t>(b.events.size() - from, 64));
            relettered.reserve(afters.capacity());
            bool inserted = !ev;
            std::size_t index = from;
            const Event *prev = nullptr;
            // While only the letters differ from what was kept, the state is
            // `shown` (a kept state) with the letters `has2`, `has_e`: made
            // whole only when an event is applied.
            const State *shown = nullptr;
            bool has2 = false, has_e = false;
            auto whole = [&] {
                if (!shown) return;
                st = *shown;
                st.has2 = has2, st.has_e = has_e;
                shown = nullptr;
            };
            auto on_its_way = [](const Event &e) { return e.ev == Ev::Request && !e.acked && !e.refused; };
            auto step = [&](const Event &e) {
                whole();
                // A request on its way right after another of its kind
                // changes nothing more: its status is the one standing.
                const bool again = on_its_way(e) && prev && on_its_way(*prev) && prev->request == e.request;
                if (!again) apply(s, st, e, b.created && index == 0);
                prev = &e;
                ++index;
            };
            for (std::size_t i = from; i < b.events.size(); ++i) {
                if (!inserted && i == at) {
                    step(*ev);
                    ev->after = st;
                    inserted = true;
                }
                const Event &e = b.events[i];
                if ((std::ptrdiff_t) i == moved_at) continue;
                if (inserted && ev) last = false;
                if (i > last_change && inserted) {
                    const State &kept = i == 0 ? b.base : b.events[i - 1].after;
                    if (shown && shown != &kept) whole();
                    // The letters looked at only where they could be all that differs.
                    const bool letters_only = e.after.letters_free && s.rules->letters;
                    if (shown || (letters_only ? same_but_letters(st, kept) : same_state(st, kept))) {
                        if (!shown) has2 = st.has2, has_e = st.has_e;
                        // Past the last change, once the state is the one
                        // kept here, what follows stands as it is.
                        if (has2 == kept.has2 && has_e == kept.has_e) {
                            until = i;
                            break;
                        }
                        // Where only the letters differ, an event whose
                        // rules read none gives the state kept after it
                        // with the letters it leaves.
                        if (letters_only) {
                            s.rules->letters(has2, has_e, e);
                            shown = &e.after;
                            prev = &e;
                            ++index;
                            afters.emplace_back();
                            relettered.push_back((std::uint8_t) (1 | (has2 ? 2 : 0) | (has_e ? 4 : 0)));
                            continue;
                        }
                    }
                }
                step(e);
                afters.push_back(st);
                relettered.push_back(0);
            }
            if (!inserted) {
                step(*ev);
                ev->after = st;
            }
            whole();
        }

        Book &now = book_of(self, order);
        if (now.arrivals != version && attempt < 3) continue;
        // Stopped early, the order's state is the one it had.
        if (until == now.events.size()) write_state(order, st, was);
        now.arrivals++;
        bool terms_moved = false;
        // The moved request's terms are forgotten once the new event's are
        // noted: a term it carries again never looks unheard between.
        Place out_at;
        std::vector<Obj> out_terms;
        if (moved_at >= 0) {
            const Event &out = now.events[(std::size_t) moved_at];
            if (carrier(out)) {
                terms_moved = true;
                out_at = place_of(out);
                out_terms = out.terms;
            }
            // Withdrawn, it is named by no answer any more.
            if (withdrawn) now.by_seq.erase(key_of(out.seq));
        }
        if (moved) {
            now.open.erase(moved);
            if (withdrawn) now.requests_at.erase(moved);
        }
        // The events that stay where they were take their new states.
        std::size_t k = 0;
        for (std::size_t j = from; j < until; ++j) {
            if ((std::ptrdiff_t) j == moved_at) continue;
            State &after = now.events[j].after;
            if (const std::uint8_t r = relettered[k]) {
                after.has2 = r & 2;
                after.has_e = r & 4;
            } else {
                after = std::move(afters[k]);
            }
            ++k;
        }
        if (ev) {
            const std::size_t pos = at - (moved_at >= 0 && (std::size_t) moved_at < at ? 1 : 0);
            auto begin = now.events.begin();
            if (moved_at < 0) {
                now.events.insert(begin + (std::ptrdiff_t) pos, std::move(*ev));
            } else {
                // Into the moved request's slot, then turned to its place:
                // only the events between the two move.
                now.events[(std::size_t) moved_at] = std::move(*ev);
                if (pos >= (std::size_t) moved_at)
                    std::rotate(begin + moved_at, begin + moved_at + 1, begin + (std::ptrdiff_t) pos + 1);
                else
                    std::rotate(begin + (std::ptrdiff_t) pos, begin + moved_at, begin + moved_at + 1);
            }
            const Event &e = now.events[pos];
            terms_moved = terms_moved || carrier(e);
            note_terms(now, e, true);
            index_event(now, e);
            if (e.ev == Ev::Request) {
                now.requests_at[e.serial] = place_of(e);
                if (!e.acked && !e.refused) now.open.insert(e.serial);
            }
            lower(now, e.after_level);
        } else if (moved_at >= 0) {
            now.events.erase(now.events.begin() + moved_at);
        }
        if (!out_terms.empty()) note_terms(now, out_at, out_terms, false);
        if (terms_moved) write_terms(order, now);
        return last ? Placed::Last : Placed::Before;
    }
}

}  // namespace

Placed place(const Side &s, nb::handle self, nb::handle order, Event ev) {
    return commit(s, self, order, &ev, 0);
}

void place_request(const Side &s, nb::handle self, nb::handle order, Event ev) {
    Book &b = book_of(self, order);
    ev.ev = Ev::Request;
    ev.seq = strip(ev.seq);
    ev.serial = ++b.requests;
    // Where the order stands when it is sent; its acknowledgement tells
    // where the server applied it.
    ev.unplaced = true;
    const long long serial = ev.serial;
    const Kind kind = ev.request;
    Obj price = ev.price;
    std::string key = key_of(ev.seq);
    commit(s, self, order, &ev, 0);
    Book &now = book_of(self, order);
    now.by_seq[key] = serial;
    if (kind == Kind::Change) {
        const double p = number(price);
        if (!std::isnan(p)) now.changes_at[p].insert(serial);
    }
}

namespace {

// The script's request of `serial` on `order` leaves its book, where it is
// still on its way; what it wrote besides its status and terms is written
// back where the record still holds it.
void take_out(const Side &s, nb::handle self, nb::handle order, long long serial) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    if (it == all.by_order.end()) return;
    const std::ptrdiff_t at = position_of(it->second, serial);
    if (at < 0) return;
    const Event &e = it->second.events[(std::size_t) at];
    if (e.ev != Ev::Request || e.acked || e.refused) return;
    const Event::Written history = e.history, note = e.note;   // `e` goes with the commit
    commit(s, self, order, nullptr, serial, true);
    for (const auto &[field, w] : {std::pair{names().rawstatus, &history}, std::pair{names().note, &note}})
        if (w->put.ptr() && w->was.ptr() && get(order, field).is(w->put)) put(order, field, w->was);
}

}  // namespace

bool withdraw(const Side &s, nb::handle self, nb::handle seq) {
    const Names &n = names();
    Obj requests = table(self, n._NewSeqData);
    Obj order = lookup(requests, seq);
    if (order.ptr()) {
        // Taken out of the table first: whatever follows, nothing answers it.
        if (PyObject_DelItem(requests.ptr(), seq.ptr()) < 0) fail();
        Books &all = books(self);
        auto it = all.by_order.find(order.ptr());
        if (it == all.by_order.end()) return true;
        auto named_it = it->second.by_seq.find(key_of(strip(seq)));
        if (named_it == it->second.by_seq.end()) return true;
        take_out(s, self, order, named_it->second);
        return true;
    }
    Obj orders = table(self, n._SeqData);
    order = lookup(orders, seq);
    if (!order.ptr() || !is_own(self, order)) return false;
    // A new order that never went out: nothing of it stays.
    if (PyObject_DelItem(orders.ptr(), seq.ptr()) < 0) fail();
    drop_book(self, order);
    return true;
}

void withdraw_open(const Side &s, nb::handle self) {
    // Gathered first: taking one out runs the rules, which may let another
    // thread place a report meanwhile.
    struct Open {
        Obj order, seq;
        long long serial;
    };
    std::vector<Open> open;
    for (auto &[key, b] : books(self).by_order)
        // The latest first: each writes back what was there before it.
        for (auto serial_it = b.open.rbegin(); serial_it != b.open.rend(); ++serial_it) {
            const long long serial = *serial_it;
            const std::ptrdiff_t at = position_of(b, serial);
            if (at >= 0) open.push_back({b.record, b.events[(std::size_t) at].seq, serial});
        }
    if (open.empty()) return;
    Obj requests = table(self, names()._NewSeqData);
    for (const Open &o : open) {
        // Out of the table where it holds this order: nothing answers it.
        if (o.seq.ptr() && lookup(requests, o.seq).is(o.order) && PyObject_DelItem(requests.ptr(), o.seq.ptr()) < 0)
            fail();
        take_out(s, self, o.order, o.serial);
    }
}

bool carries_terms(nb::handle self, nb::handle order) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    if (it == all.by_order.end()) return false;
    for (const auto &by_place : it->second.carried)
        if (!by_place.empty()) return true;
    return false;
}

namespace {

// The request of the book that `seq` names, or null.
const Event *named(const Book &b, nb::handle seq) {
    if (!seq.ptr() || !truth(seq)) return nullptr;
    auto it = b.by_seq.find(key_of(seq));
    if (it == b.by_seq.end()) return nullptr;
    const std::ptrdiff_t at = position_of(b, it->second);
    return at < 0 ? nullptr : &b.events[(std::size_t) at];
}

// The oldest price change on its way that a change report naming none of
// the script's requests answers: the same new price.  (A cancellation or
// reduction that names none needs no request: it moves the working
// quantity, so it stands after any request sent before it.)
const Event *answered(Book &b, const Event &ack) {
    if (kind_of(ack.exectype) != Kind::Change || !ack.price.ptr()) return nullptr;
    const double p = number(ack.price);
    if (std::isnan(p)) return nullptr;
    auto found = b.changes_at.find(p);
    if (found == b.changes_at.end()) return nullptr;
    std::set<long long> &serials = found->second;   // oldest first
    for (auto it = serials.begin(); it != serials.end();) {
        const long long serial = *it;
        const std::ptrdiff_t at = b.open.count(serial) ? position_of(b, serial) : -1;
        const Event *e = at < 0 ? nullptr : &b.events[(std::size_t) at];
        if (!e || e->acked || e->refused || e->request != Kind::Change) {
            // Answered, refused or withdrawn: out of the index.
            it = serials.erase(it);
            continue;
        }
        if (e->price.ptr() && compare(e->price, ack.price, Py_EQ)) return e;
        ++it;
    }
    if (serials.empty()) b.changes_at.erase(found);
    return nullptr;
}

// `e` made the script's request `request` as it was sent: its kind, serial,
// sequence number, what it cuts and its new price.
void as_request(Event &e, const Event &request) {
    e.ev = Ev::Request;
    e.request = request.request;
    e.serial = request.serial;
    e.seq = request.seq;
    e.cut = request.cut;
    e.price = request.price;
}

// The report taken for the answer of `request` named no request: it was a
// change made elsewhere at the same price, and stands as one, where it
// stood.
void made_elsewhere(const Side &s, nb::handle self, nb::handle order, const Event &request) {
    Event other = request;
    other.ev = Ev::Ack;
    other.request = Kind::Other;
    other.serial = 0;
    other.seq = other.cut = Obj();
    other.acked = other.guessed = other.refused = false;
    place_by_quantities(other);
    if (other.unplaced) {
        // It told no working quantity: it stays where it stood.
        other.level = request.level, other.after_level = request.after_level, other.phase = request.phase;
        other.unplaced = false;
    }
    commit(s, self, order, &other, 0);
}

}  // namespace

bool acknowledge(const Side &s, nb::handle self, nb::handle order, Event ack, nb::handle seq, bool &again,
                 Placed &placed) {
    Book &b = book_of(self, order);
    again = false;
    if (ack.identity.ptr() && applied_before(self, order, ack.identity)) {
        again = true;
        return true;
    }
    Obj key = seq.ptr() ? strip(seq) : Obj();
    // A report names a request by its number only: one that names a number
    // not of the script's requests on this order (another program's, or a
    // request whose write failed) answers none of them.
    const bool names_one = key.ptr() && truth(key);
    const Event *request = named(b, key);
    if (request && request->request != kind_of(ack.exectype)) request = nullptr;
    if (request && request->acked) {
        if (!request->guessed) {
            // Its request was answered before: a report sent again.
            again = true;
            return true;
        }
        made_elsewhere(s, self, order, *request);
        request = named(book_of(self, order), key);
        if (!request) return false;
    }
    bool guessed = false;
    if (!request && !names_one) {
        request = answered(b, ack);
        guessed = request != nullptr;
    }
    if (!request) return false;
    Event e = std::move(ack);
    as_request(e, *request);
    e.guessed = guessed;
    e.acked = true;
    place_by_quantities(e);
    const long long serial = e.serial;
    placed = commit(s, self, order, &e, serial);
    return true;
}

namespace {

// The script's request `seq` names, settled as refused with the status
// pair `code`, `text` (a report taken for its answer that named no request
// stands as a change made elsewhere first).  Where `seq` names none (or a
// request the server answered), with `or_order` the order's own status is
// the refusal, else nothing changes.
void settle_refused(const Side &s, nb::handle self, nb::handle order, nb::handle seq, const Obj &code,
                    const Obj &text, bool or_order) {
    Obj key = seq.ptr() ? strip(seq) : Obj();
    const Event *request = named(book_of(self, order), key);
    bool open = request && !request->refused && (!request->acked || request->guessed);
    if (open && request->acked) {
        made_elsewhere(s, self, order, *request);
        request = named(book_of(self, order), key);
        open = request != nullptr;
    }
    if (!open && !or_order) return;
    Event e;
    if (open)
        as_request(e, *request);
    else
        e.ev = Ev::Refusal;
    e.refused = true;
    e.text = text;
    e.code = code;
    e.unplaced = true;
    commit(s, self, order, &e, e.serial);
}

}  // namespace

void refuse(const Side &s, nb::handle self, nb::handle order, nb::handle seq, nb::handle text) {
    settle_refused(s, self, order, seq, nb::borrow(texts().error_code), nb::borrow(text), true);
}

void refused_by_report(const Side &s, nb::handle self, nb::handle order, nb::handle seq, const Event &report) {
    settle_refused(s, self, order, seq, report.code, report.text, false);
}

Event reply_event(const Side &s, nb::handle obj, nb::handle exectype, nb::handle header) {
    const Names &n = names();
    Event ev;
    ev.exectype = nb::borrow(exectype);
    ev.condition = get(obj, n.ordercondition);
    ev.ordered = get(obj, n.orderqty);
    ev.before = get(obj, n.befsqty);
    ev.leaves = get(obj, n.leavesqty);
    if (s.reply_cum) ev.cum_qty = get(obj, n.cumqty);
    switch (kind_of(exectype)) {
        case Kind::New:
            ev.ev = Ev::NewAck;
            ev.terms = read_terms(obj);
            break;
        case Kind::Cancel:
        case Kind::Reduce:
        case Kind::Change:
            // "M" is a packet's change only: a report of it is of another kind.
            if (!equals(exectype, texts().M)) {
                ev.ev = Ev::Ack;
                ev.identity = report_identity(s, obj, false, header);
                if (equals(exectype, texts().change_order)) {
                    ev.price = get(obj, n.price);
                    ev.terms = read_terms(obj);
                }
                break;
            }
            [[fallthrough]];
        default:
            // The server's own status, which an error report gives.
            ev.ev = equals(exectype, texts().error_reply) ? Ev::Error : Ev::Other;
            ev.code = get(obj, n.statuscode);
            ev.text = get(obj, n.orderstatus);
            break;
    }
    place_by_quantities(ev);
    return ev;
}

Event fill_event(const Side &s, nb::handle obj) {
    const Names &n = names();
    Event ev;
    ev.ev = Ev::Fill;
    ev.exectype = get(obj, n.exectype);
    ev.qty = get(obj, n.matchqty);
    ev.leaves = get(obj, n.leavesqty);
    ev.cum_qty = get(obj, n.cumqty);
    // A fill is told from another by its execution id, or without one by
    // the server's own number of it, where it gives one.  (The engine's
    // table of execution ids catches a repeat first; the book's own catches
    // one that made or reached a record the table does not file.)
    Obj execid = get(obj, n.execid);
    if (truth(execid))
        ev.identity = own(PyTuple_Pack(1, execid.ptr()));
    else if (truth(strip(get(obj, n.tradeseq))))
        ev.identity = report_identity(s, obj, true);
    place_by_quantities(ev);
    return ev;
}

Obj report_identity(const Side &s, nb::handle obj, bool match, nb::handle header) {
    const Names &n = names();
    // The server numbers its reports anew each trading day.
    Obj number = strip(get(obj, n.tradeseq));
    // A fill's numbers are apart from the order reports'.
    if (truth(number))
        return match ? own(PyTuple_Pack(3, number.ptr(), get(obj, n.tradedate).ptr(), Py_True))
                     : own(PyTuple_Pack(2, number.ptr(), get(obj, n.tradedate).ptr()));
    const kv::Record *rec = match ? s.match_table : s.reply_table;
    if (!rec) return Obj();
    // Every field, and where the header names the request a report
    // answers, that name: an answer is never a repeat of a report that
    // named another request or none.
    const Py_ssize_t count = (Py_ssize_t) rec->columns.size();
    const bool named = s.header_names_request && header.ptr();
    Obj all = own(PyTuple_New(count + (named ? 1 : 0)));
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(all.ptr(), i, get(obj, rec->names[i]).release().ptr());
    if (named) PyTuple_SET_ITEM(all.ptr(), count, strip(header).release().ptr());
    return all;
}

namespace {

// Whether `b` applied a report with this identity.
bool seen_in(const Book &b, nb::handle identity) {
    if (!b.seen.ptr()) return false;
    const int found = PySet_Contains(b.seen.ptr(), identity.ptr());
    if (found < 0) PyErr_Clear();
    return found > 0;
}

}  // namespace

bool applied_before(nb::handle self, nb::handle order, nb::handle identity) {
    return identity.ptr() && seen_in(book_of(self, order), identity);
}

bool fill_applied_before(nb::handle self, nb::handle order, nb::handle report, nb::handle identity) {
    if (!identity.ptr()) return false;
    if (applied_before(self, order, identity)) return true;
    Obj by_account = kv::get_or_none(self, names()._accountData);
    if (!PyDict_Check(by_account.ptr())) return false;
    const Names &n = names();
    Obj key = kv::account_key(get(report, n.brokerid), get(report, n.investoracno), get(report, n.orderno));
    PyObject *held = PyDict_GetItemWithError(by_account.ptr(), key.ptr());
    if (!held) {
        if (PyErr_Occurred()) fail();
        return false;
    }
    if (held == order.ptr()) return false;
    // Its book, where it has one (a record no event reached applied nothing).
    const Books &all = books(self);
    auto it = all.by_order.find(held);
    return it != all.by_order.end() && seen_in(it->second, identity);
}

bool fill_counted(nb::handle self, nb::handle order, nb::handle cum) {
    const double c = number(cum);
    if (!(c > 0)) return false;
    const Book &b = book_of(self, order);
    return c <= b.base_cum || b.cums.count(whole(c)) != 0;
}

std::optional<Placed> take_reply(const Side &s, nb::handle self, nb::handle order, nb::handle obj,
                                 nb::handle exectype, nb::handle request, nb::handle seq) {
    Event ev = reply_event(s, obj, exectype, seq);
    if (ev.ev == Ev::NewAck) {
        const bool again = book_of(self, order).acknowledged;
        const Placed placed = again ? Placed::Counted : place(s, self, order, std::move(ev));
        if (placed == Placed::Counted) {
            late_confirmation(s, self, order, obj, seq);
            return std::nullopt;
        }
        return placed;
    }
    if (ev.ev == Ev::Ack) {
        bool again = false;
        Placed placed = Placed::Last;
        if (!acknowledge(s, self, order, ev, request, again, placed)) placed = place(s, self, order, std::move(ev));
        if (again || placed == Placed::Counted) return std::nullopt;
        return placed;
    }
    if (ev.ev == Ev::Error) refused_by_report(s, self, order, request, ev);
    return place(s, self, order, std::move(ev));
}

// ---------------------------------------------------------------- one order, two records

void absorb(const Side &s, nb::handle self, nb::handle into, nb::handle from) {
    if (into.is(from)) return;
    Book &other = book_of(self, from);
    std::vector<Event> taken;
    taken.reserve(other.events.size() + 1);
    // Its starting state (a reload's row), when it adds up; one made from
    // reports has none (its first event made it).
    const State &was = other.base;
    const bool adds_up = !other.created && other.base_known && PyLong_Check(was.ordered.ptr()) && gt0(was.ordered) &&
                         ge0(was.filled) && ge0(was.working) && ge0(was.removed) &&
                         equals(add(add(was.filled, was.working), was.removed), was.ordered);
    if (adds_up) {
        Event snap;
        snap.ev = Ev::Snapshot;
        snap.snapshot = std::make_shared<const State>(other.base);
        snap.terms = other.base_terms;
        place_by_quantities(snap);
        taken.push_back(std::move(snap));
    }
    for (const Event &e : other.events) taken.push_back(e);
    Obj seen = other.seen;
    const std::unordered_map<std::string, long long> seqs = other.by_seq;
    const std::vector<Obj> networks = other.networks;
    std::vector<Obj> request_seqs;
    for (const Event &e : other.events)
        if (e.ev == Ev::Request && e.seq.ptr()) request_seqs.push_back(e.seq);

    Book &b = book_of(self, into);
    // The script's requests keep their order, after the record's own.
    std::unordered_map<long long, long long> serials;
    std::vector<std::pair<double, long long>> changes;   // price changes on their way, by new price
    for (Event &e : taken) {
        if (e.ev != Ev::Request) continue;
        auto it = serials.find(e.serial);
        if (it == serials.end()) it = serials.emplace(e.serial, ++b.requests).first;
        e.serial = it->second;
        const double p = number(e.price);
        if (e.request == Kind::Change && !e.acked && !e.refused && !std::isnan(p)) changes.emplace_back(p, e.serial);
    }
    for (const auto &[key, serial] : seqs)
        if (serials.count(serial)) b.by_seq[key] = serials[serial];
    if (seen.ptr()) {
        // One set into the other, their hashes taken as they are.
        if (!b.seen.ptr())
            b.seen = own(PySet_New(seen.ptr()));
        else
            own(PyNumber_InPlaceOr(b.seen.ptr(), seen.ptr()));
    }
    b.events.reserve(b.events.size() + taken.size());
    for (Event &e : taken) {
        // Each at its place (a request on its way where it stood).
        e.unplaced = std::isnan(e.level) || std::isnan(e.after_level);
        commit(s, self, into, &e, 0);
    }
    for (const auto &[p, serial] : changes) book_of(self, into).changes_at[p].insert(serial);

    // Every table that held the other record holds this one: looked up by
    // the other record's own keys (its order number, network ids, account
    // and requests), whatever the tables' size.
    const Names &n = names();
    auto refile = [&](PyObject *name, nb::handle key) {
        if (!key.ptr()) return;
        Obj t = kv::get_or_none(self, name);
        if (!PyDict_Check(t.ptr())) return;
        PyObject *held = PyDict_GetItemWithError(t.ptr(), key.ptr());
        if (held == from.ptr()) file(t, key, into);
        else if (!held && PyErr_Occurred()) fail();
    };
    refile(n._ordernoData, get(from, n.orderno));
    refile(n._NetWorkidData, get(from, n.networkid));
    for (const Obj &k : networks) refile(n._NetWorkidData, k);
    for (const Obj &k : request_seqs) refile(n._NewSeqData, k);
    refile(n._accountData, kv::account_key_of(from));
    for (PyObject *f : {n.networkid, n.orderno}) {
        Obj mine = get(into, f);
        if (!truth(mine)) copy(into, from, f);
    }
    // The other record is one with this one now: nothing of its own stays
    // on its way.
    Books &all = books(self);
    auto it = all.by_order.find(from.ptr());
    if (it != all.by_order.end()) {
        it->second.open.clear();
        it->second.changes_at.clear();
    }
}

void note_network(nb::handle self, nb::handle order, nb::handle key) {
    Book &b = book_of(self, order);
    for (const Obj &k : b.networks)
        if (equals(k, key.ptr())) return;
    b.networks.push_back(nb::borrow(key));
}

void place_first(const Side &s, nb::handle self, nb::handle order, Event ev, const std::function<void()> &then) {
    book_of(self, order, true);
    try {
        place(s, self, order, std::move(ev));
        then();
    } catch (...) {
        drop_book(self, order);
        throw;
    }
}

// ---------------------------------------------------------------- quantities that cannot be

namespace {

[[noreturn]] void impossible(nb::handle obj, PyObject *field, nb::handle value, const std::string &why) {
    // Every part as the interpreter shows it: a text of any code points
    // (lone surrogates included) makes a message.
    Obj orderno = get(obj, names().orderno);
    PyErr_Format(PyExc_ValueError, "report refused: order %R: %U %R %s", orderno.ptr(), field, value.ptr(),
                 why.c_str());
    fail();
}

// A quantity as a whole number of 64 bits at least 0.
long long quantity(nb::handle obj, PyObject *field, Obj &value) {
    value = get(obj, field);
    PyObject *v = value.ptr();
    long long q = 0;
    if (PyLong_Check(v)) {
        int overflow = 0;
        q = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (q == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            impossible(obj, field, value, "is beyond 64 bits");
        }
    } else if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d)) impossible(obj, field, value, "is not a finite number");
        if (d >= 9.2e18 || d <= -9.2e18) impossible(obj, field, value, "is beyond 64 bits");
        q = (long long) d;
        if ((double) q != d) impossible(obj, field, value, "is not a whole number");
    } else {
        impossible(obj, field, value, "is not a number");
    }
    if (q < 0) impossible(obj, field, value, "is below 0");
    return q;
}

// Refuses a quantity above the order's own ordered quantity, where known.
void above(nb::handle obj, PyObject *field, nb::handle value, nb::handle ordered) {
    if (!ordered.ptr() || !PyLong_Check(ordered.ptr()) || !gt0(ordered) || !compare(value, ordered, Py_GT)) return;
    Obj shown = own(PyObject_Str(ordered.ptr()));
    impossible(obj, field, value, std::string("is above the ordered quantity ") + PyUnicode_AsUTF8(shown.ptr()));
}

}  // namespace

Obj own_ordered(nb::handle self, nb::handle order) {
    if (!order.ptr()) return Obj();
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    // No report reached it yet: sent by the script, or a reload's row.
    if (it == all.by_order.end()) return get(order, names().orderqty);
    const State &st = tail(it->second);
    return st.sure ? st.ordered : Obj();
}

void check_quantities(const Side &s, nb::handle obj, nb::handle exectype, bool match, nb::handle ordered) {
    const Names &n = names();
    const Texts &t = texts();
    Obj v;
    if (match) {
        if (equals(exectype, t.error_reply)) return;
        const long long qty = quantity(obj, n.matchqty, v);
        Obj qv = v, left_v;
        quantity(obj, n.leavesqty, left_v);
        const long long cum = quantity(obj, n.cumqty, v);
        const bool fills = equals(exectype, t.part_match) || equals(exectype, t.full_match);
        if (fills && qty == 0) impossible(obj, n.matchqty, qv, "is empty: a fill fills something");
        // A domestic fill may leave its cumulative quantity empty: it is
        // placed by what it leaves and fills.
        if (cum < qty && (s.reply_cum || cum != 0))
            impossible(obj, n.cumqty, v, "is below the fill's own matchqty " + std::to_string(qty));
        above(obj, n.cumqty, v, ordered);
        above(obj, n.leavesqty, left_v, ordered);
        return;
    }
    const Kind kind = kind_of(exectype);
    const bool moves = (kind == Kind::New || kind == Kind::Cancel || kind == Kind::Reduce || kind == Kind::Change) &&
                       !equals(exectype, t.M);
    Obj ordered_v, left_v, before_v;
    const long long qty = quantity(obj, n.orderqty, ordered_v);
    // The server's own status: the rules read none of its other quantities.
    if (equals(exectype, t.error_reply)) return;
    const long long before = quantity(obj, n.befsqty, before_v);
    const long long left = quantity(obj, n.leavesqty, left_v);
    if (s.reply_cum) quantity(obj, n.cumqty, v);
    if (!moves) return;
    // The order's own quantity is a new-order report's to give; a cancel,
    // reduce or change report's is not needed.
    if (qty == 0 && kind == Kind::New)
        impossible(obj, n.orderqty, ordered_v, "is empty: an order report of this kind carries it");
    above(obj, n.befsqty, before_v, ordered);
    above(obj, n.leavesqty, left_v, ordered);
    if (s.reply_cum) above(obj, n.cumqty, v, ordered);
    // The foreign report may leave the quantity before empty.
    if ((kind == Kind::Cancel || kind == Kind::Reduce) && left > before && (!s.reply_cum || before > 0))
        impossible(obj, n.leavesqty, left_v, "is above befsqty " + std::to_string(before));
}

}  // namespace kv::orderkit
