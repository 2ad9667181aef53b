// The book of each tracked order (book.hpp): events in their natural order,
// applied as they come when they come last, all again when one comes
// before others.
#include "orderkit/book.hpp"

#include "support/attach.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kv::orderkit {

namespace {

// The books of one engine, beside its attributes: one per tracked order,
// keyed by the order record (which the book keeps).
struct Books {
    static constexpr const char *kName = "korvane.orderkit.Books";
    std::unordered_map<PyObject *, Book> by_order;

    int traverse(visitproc visit, void *arg) const {
        for (const auto &[key, b] : by_order) {
            if (int r = kv::visit(b.record, visit, arg)) return r;
            for (const Obj *o : {&b.base.code, &b.base.text, &b.base.ordered, &b.base.filled, &b.base.working,
                                 &b.base.removed})
                if (int r = kv::visit(*o, visit, arg)) return r;
            for (const Event &e : b.events)
                for (const Obj *o : {&e.exectype, &e.condition, &e.ordered, &e.before, &e.leaves, &e.cum_qty, &e.qty,
                                     &e.code, &e.text, &e.identity, &e.seq, &e.cut, &e.price})
                    if (int r = kv::visit(*o, visit, arg)) return r;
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

// Whether `a` stands before `b` in the natural order.  At one level the
// new order's acknowledgement comes first, then what leaves the working
// quantity (the script's changes by serial), then what moves it; what moves
// it at the same level as another, or stands where the order stood when it
// came, keeps the order of arrival.
bool before(const Event &a, const Event &b) {
    if (a.level != b.level) return a.level > b.level;
    if (a.phase != b.phase) return a.phase < b.phase;
    if (a.phase == 0 && a.serial != b.serial) return a.serial < b.serial;
    return a.arrival < b.arrival;
}

// A request on its way whose write failed never reached the server: the
// trading service takes it out of `_NewSeqData`.
bool withdrawn(nb::handle self, const Book &b, const Event &e) {
    if (e.ev != Ev::Request || e.acked || e.refused || !e.seq.ptr()) return false;
    Obj held = lookup(table(self, names()._NewSeqData), e.seq);
    return !held.ptr() || !held.is(b.record);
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

}  // namespace

double number(nb::handle v) {
    PyObject *p = v.ptr();
    if (!p) return kNone;
    if (PyLong_CheckExact(p) || PyLong_Check(p)) {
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
    State st;
    st.code = get(order, n.statuscode);
    st.text = get(order, n.orderstatus);
    st.ordered = get(order, n.orderqty);
    st.filled = get(order, n.matchqty);
    st.working = get(order, n.nomatchqty);
    st.removed = get(order, n.delqty);
    st.history = b.history;
    return st;
}

Book &book_of(nb::handle self, nb::handle order, bool created) {
    Books &all = books(self);
    auto it = all.by_order.find(order.ptr());
    if (it != all.by_order.end()) return it->second;
    Book b;
    b.record = nb::borrow(order);
    b.created = created;
    if (created) {
        // Learnt from a report: the order starts from nothing, its first
        // event by the natural order makes it.
        const Texts &t = texts();
        Obj blank = get(order, names().statuscode);
        b.base = State{blank,         get(order, names().orderstatus), nb::borrow(t.zero), nb::borrow(t.zero),
                       nb::borrow(t.zero), nb::borrow(t.zero),         std::string()};
    } else {
        // Sent by this engine, or filed by a reload: as it stands.
        Obj history = get(order, names().rawstatus);
        Py_ssize_t len = 0;
        const char *h = PyUnicode_Check(history.ptr()) ? PyUnicode_AsUTF8AndSize(history.ptr(), &len) : nullptr;
        if (!h) PyErr_Clear();
        b.history = h ? std::string(h, (std::size_t) len) : std::string();
        b.base = read_state(order, b);
        const double working = number(b.base.working), ordered = number(b.base.ordered);
        const double filled = number(b.base.filled), removed = number(b.base.removed);
        // A new order on its way works all it ordered.
        const bool sent = equals(b.base.code, texts().start) && equals(b.base.text, texts().ordering);
        const double level = sent ? ordered - filled - removed : working;
        if (!std::isnan(level)) b.low = b.base_low = level, b.low_known = b.base_known = true;
        if (filled > 0) b.base_cum = filled;
    }
    return all.by_order.emplace(order.ptr(), std::move(b)).first->second;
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
            return;
    }
    st.text = nb::borrow(text);
    st.code = nb::borrow(code);
}

void settle(State &st) {
    const Texts &t = texts();
    PyObject *const settled[] = {t.ordered,        t.orderedcancel, t.ordereddel,     t.orderedchange, t.matched,
                                 t.matchedpart,    t.orderingcancel, t.orderingdel,   t.orderingchange};
    bool ours = false;
    for (PyObject *s : settled) ours = ours || equals(st.text, s);
    // The server's own pairs, refusals and a new order on its way are as
    // they came.
    if (!ours || !gt0(st.ordered)) return;
    Status s = Status::Keep;
    if (compare(st.filled, st.ordered, Py_GE)) {
        s = Status::Matched;
    } else if (!gt0(st.working)) {
        // Nothing works: neither confirmed, changed nor on its way.
        for (PyObject *open : {t.ordered, t.orderedchange, t.orderingcancel, t.orderingdel, t.orderingchange})
            if (equals(st.text, open)) s = Status::OrderedCancel;
    } else if (equals(st.text, t.orderedcancel)) {
        // Still working: not cancelled.
        s = gt0(st.removed) ? Status::OrderedDel : gt0(st.filled) ? Status::MatchedPart : Status::Ordered;
    } else if (equals(st.text, t.matched)) {
        s = Status::MatchedPart;
    }
    set_state(st, s, nullptr);
}

void place_by_quantities(Event &ev) {
    const Texts &t = texts();
    switch (ev.ev) {
        case Ev::NewAck:
            ev.level = ev.after = number(ev.leaves);
            ev.phase = -1;
            break;
        case Ev::Fill: {
            const double left = number(ev.leaves), qty = number(ev.qty);
            ev.after = left;
            ev.level = left + qty;
            ev.phase = qty > 0 ? 1 : 0;
            break;
        }
        case Ev::Ack:
        case Ev::Request: {
            const double before = number(ev.before), left = number(ev.leaves);
            if (equals(ev.exectype, t.change_order)) {
                // A change leaves the working quantity as it found it.
                ev.level = ev.after = left;
                ev.phase = 0;
            } else if (before > left) {
                ev.level = before;
                ev.after = left;
                ev.phase = 1;
            } else {
                // A cancellation or reduction that cuts nothing tells no place.
                ev.level = kNone;
            }
            break;
        }
        default: ev.level = kNone; break;
    }
    ev.unplaced = std::isnan(ev.level) || std::isnan(ev.after);   // placed where the order stands
}

namespace {

// One event applied to a state by the side's rules.
void apply(const Side &s, State &st, const Event &ev, bool creating) {
    const Texts &t = texts();
    switch (ev.ev) {
        case Ev::Fill: s.rules->fill(st, ev, creating); return;
        case Ev::Refusal: set_state(st, Status::FromReport, &ev); return;
        case Ev::Request:
            // On its way; a cancel or change starts the history again.
            switch (ev.request) {
                case Kind::Cancel:
                    st.history = "1";
                    st.code = nb::borrow(t.orderedcancel_code), st.text = nb::borrow(t.orderingcancel);
                    break;
                case Kind::Change:
                    st.history = "1";
                    st.code = nb::borrow(t.orderedchange_code), st.text = nb::borrow(t.orderingchange);
                    break;
                default: st.code = nb::borrow(s.state->reduce_code), st.text = nb::borrow(t.orderingdel); break;
            }
            if (ev.refused)
                set_state(st, Status::FromReport, &ev);
            else if (ev.acked)
                s.rules->reply(st, ev, false);
            return;
        default: s.rules->reply(st, ev, creating); return;
    }
}

// Where the order stands now: after everything, at its working quantity.
void at_the_end(Event &ev, const Book &b) {
    ev.level = ev.after = b.low_known ? b.low : std::numeric_limits<double>::infinity();
    ev.phase = 1;
}

void lower(Book &b, double after) {
    if (std::isfinite(after) && (!b.low_known || after < b.low)) b.low = after, b.low_known = true;
}

// Writes the state worked out for an event placed in the book of `order`,
// unless another thread placed one meanwhile (the rules may let it run):
// then, within a few attempts, null, and the caller works it out again.
Book *finish(nb::handle self, nb::handle order, long long version, int attempt, const State &st, const State &was,
             double after) {
    Book &now = book_of(self, order);
    if (now.arrivals != version && attempt < 3) return nullptr;
    write_state(order, st, was);
    now.history = st.history;
    now.arrivals++;
    lower(now, after);
    return &now;
}

// Puts `ev` at its place in the book of `order` (the script's request of
// serial `moved` taken out first, when not 0) and writes the state the
// natural order gives; the book changes only when that succeeded.
Placed commit(const Side &s, nb::handle self, nb::handle order, Event ev, long long moved) {
    for (int attempt = 0;; ++attempt) {
        Book &b = book_of(self, order);
        const long long version = b.arrivals;
        if (ev.unplaced) at_the_end(ev, b);
        // What stands above the starting state is in it already.
        if (!moved && ev.ev != Ev::Request && b.base_known && !ev.unplaced && ev.level > b.base_low)
            return Placed::Counted;
        ev.arrival = b.arrivals + 1;
        // A moved request goes wherever its acknowledgement says, and a
        // request whose write failed leaves the book: all again.
        bool again = moved != 0;
        if (!again && b.requests)
            for (const Event &e : b.events)
                if (withdrawn(self, b, e)) again = true;
        State was = read_state(order, b), st;

        if (!again && (b.events.empty() || !before(ev, b.events.back()))) {
            // Last: applied to the order as it is.
            st = was;
            apply(s, st, ev, b.created && b.events.empty());
            settle(st);
            Book *now = finish(self, order, version, attempt, st, was, ev.after);
            if (!now) continue;
            now->events.push_back(std::move(ev));
            return Placed::Last;
        }

        std::vector<Event> kept;
        kept.reserve(b.events.size() + 1);
        for (const Event &e : b.events) {
            if (moved && e.ev == Ev::Request && e.serial == moved) continue;
            if (withdrawn(self, b, e)) continue;
            kept.push_back(e);
        }
        auto at = std::upper_bound(kept.begin(), kept.end(), ev, before);
        const bool last = at == kept.end();
        kept.insert(at, ev);
        st = b.base;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            apply(s, st, kept[i], b.created && i == 0);
            settle(st);
        }
        Book *now = finish(self, order, version, attempt, st, was, ev.after);
        if (!now) continue;
        now->events = std::move(kept);
        return last ? Placed::Last : Placed::Before;
    }
}

}  // namespace

Placed place(const Side &s, nb::handle self, nb::handle order, Event ev) {
    return commit(s, self, order, std::move(ev), 0);
}

void place_request(const Side &s, nb::handle self, nb::handle order, Kind kind, nb::handle seq, nb::handle cut,
                   nb::handle price) {
    Book &b = book_of(self, order);
    Event ev;
    ev.ev = Ev::Request;
    ev.request = kind;
    ev.seq = strip(seq);
    ev.cut = nb::borrow(cut);
    ev.price = nb::borrow(price);
    ev.serial = ++b.requests;
    // Where the order stands when it is sent; its acknowledgement tells
    // where the server applied it.
    ev.unplaced = true;
    commit(s, self, order, std::move(ev), 0);
}

namespace {

// The request of the book that `seq` names, or null.
const Event *named(const Book &b, nb::handle seq) {
    if (!seq.ptr() || !truth(seq)) return nullptr;
    for (const Event &e : b.events)
        if (e.ev == Ev::Request && e.seq.ptr() && equals(e.seq, seq.ptr())) return &e;
    return nullptr;
}

// The oldest price change on its way that a change report naming none of
// the script's requests answers: the same new price.  (A cancellation or
// reduction that names none needs no request: it moves the working
// quantity, so it stands after any request sent before it.)
const Event *answered(nb::handle self, const Book &b, const Event &ack) {
    if (kind_of(ack.exectype) != Kind::Change || !ack.price.ptr()) return nullptr;
    const Event *best = nullptr;
    for (const Event &e : b.events) {
        if (e.ev != Ev::Request || e.acked || e.refused || e.request != Kind::Change || withdrawn(self, b, e)) continue;
        if (!e.price.ptr() || !compare(e.price, ack.price, Py_EQ)) continue;
        if (!best || e.serial < best->serial) best = &e;
    }
    return best;
}

}  // namespace

bool acknowledge(const Side &s, nb::handle self, nb::handle order, Event ack, nb::handle seq, bool &again,
                 Placed &placed) {
    Book &b = book_of(self, order);
    again = false;
    Obj key = seq.ptr() ? strip(seq) : Obj();
    const Event *request = named(b, key);
    if (request && (request->request != kind_of(ack.exectype) || withdrawn(self, b, *request))) request = nullptr;
    if (!request) {
        if (ack.identity.ptr() && applied_before(self, order, ack.identity)) {
            again = true;
            return true;
        }
        request = answered(self, b, ack);
        if (!request) return false;
    }
    if (request->acked) {
        again = true;
        return true;
    }
    Event e = std::move(ack);
    e.ev = Ev::Request;
    e.request = request->request;
    e.serial = request->serial;
    e.seq = request->seq;
    e.cut = request->cut;
    e.price = request->price;
    e.acked = true;
    place_by_quantities(e);
    const long long serial = e.serial;
    placed = commit(s, self, order, std::move(e), serial);
    return true;
}

void refuse(const Side &s, nb::handle self, nb::handle order, nb::handle seq, nb::handle text) {
    Book &b = book_of(self, order);
    const Event *request = named(b, seq.ptr() ? strip(seq) : Obj());
    Event e;
    if (request) e = *request;
    else
        e.ev = Ev::Refusal;
    e.refused = true;
    e.text = nb::borrow(text);
    e.code = nb::borrow(texts().error_code);
    e.unplaced = true;
    const long long serial = request ? request->serial : 0;
    commit(s, self, order, std::move(e), serial);
}

Event reply_event(const Side &s, nb::handle obj, nb::handle exectype) {
    const Names &n = names();
    Event ev;
    ev.exectype = nb::borrow(exectype);
    ev.condition = get(obj, n.ordercondition);
    ev.ordered = get(obj, n.orderqty);
    ev.before = get(obj, n.befsqty);
    ev.leaves = get(obj, n.leavesqty);
    if (s.reply_cum) ev.cum_qty = get(obj, n.cumqty);
    switch (kind_of(exectype)) {
        case Kind::New: ev.ev = Ev::NewAck; break;
        case Kind::Cancel:
        case Kind::Reduce:
        case Kind::Change:
            // "M" is a packet's change only: a report of it is of another kind.
            if (!equals(exectype, texts().M)) {
                ev.ev = Ev::Ack;
                ev.identity = reply_key(obj, exectype, s.reply_cum);
                if (equals(exectype, texts().change_order)) ev.price = get(obj, n.price);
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

Event fill_event(nb::handle obj) {
    const Names &n = names();
    Event ev;
    ev.ev = Ev::Fill;
    ev.exectype = get(obj, n.exectype);
    ev.qty = get(obj, n.matchqty);
    ev.leaves = get(obj, n.leavesqty);
    ev.cum_qty = get(obj, n.cumqty);
    place_by_quantities(ev);
    return ev;
}

bool applied_before(nb::handle self, nb::handle order, nb::handle identity) {
    if (!identity.ptr()) return false;
    const Book &b = book_of(self, order);
    for (const Event &e : b.events)
        if (e.identity.ptr() && (e.ev == Ev::Ack || (e.ev == Ev::Request && e.acked)) &&
            compare(e.identity, identity, Py_EQ))
            return true;
    return false;
}

bool fill_counted(nb::handle self, nb::handle order, nb::handle cum) {
    const double c = number(cum);
    if (!(c > 0)) return false;
    const Book &b = book_of(self, order);
    if (c <= b.base_cum) return true;
    for (const Event &e : b.events)
        if (e.ev == Ev::Fill && number(e.cum_qty) == c) return true;
    return false;
}

std::optional<Placed> take_reply(const Side &s, nb::handle self, nb::handle order, nb::handle obj,
                                 nb::handle exectype, nb::handle request, nb::handle seq) {
    Event ev = reply_event(s, obj, exectype);
    if (ev.ev == Ev::NewAck) {
        const Book &b = book_of(self, order);
        const bool again =
            std::any_of(b.events.begin(), b.events.end(), [](const Event &e) { return e.ev == Ev::NewAck; });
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
    return place(s, self, order, std::move(ev));
}

}  // namespace kv::orderkit
