// The quote services' subscription engine; see subscriptions.hpp.
#include "quotekit/subscriptions.hpp"

#include "support/interp.hpp"
#include "support/lock.hpp"
#include "support/names.hpp"
#include "support/outcome.hpp"
#include "support/owned.hpp"
#include "support/wait.hpp"

namespace kv::quotekit {
namespace {

// What the engine keeps per service, beside its attributes.
struct Registry {
    static constexpr const char *kName = "korvane.quotekit.Registry";
    // The service's subscription lock: the walk at a new connection and
    // every subscription change take it, so that a change made while the
    // walk runs is neither lost nor sent twice.  A `threading.Lock`, never
    // held across a script callback; waiting for it releases the GIL.
    kv::Owned lock;
    // What each entry holds (Holds), by entry.  Under `lock`.
    kv::Owned held;

    Registry() {
        static PyObject *lock_cls = nullptr;
        lock = kv::call(kv::imported(lock_cls, "threading", "Lock"), {});
        held = nb::dict();
    }
    int traverse(visitproc visit, void *arg) const {
        if (int r = kv::visit(lock, visit, arg)) return r;
        return kv::visit(held, visit, arg);
    }
    void clear() {
        lock.reset();
        held.reset();
    }
};

Registry &registry(nb::handle self) { return kv::Attached<Registry>::of(self); }

// ------------------------------------------------------------------ the outage rule

// The client has a server and has been asked to connect, is not closed and
// is not connected now: a connection is on its way.
bool between_connections(nb::handle client) {
    if (!kv::truth(kv::get_or_none(client, "enabled"))) return false;
    if (kv::get_or_none(client, "host").is_none() || kv::get_or_none(client, "thread").is_none()) return false;
    return !kv::truth(kv::get_or_none(client, "connected"));
}

// While the connection's walk has not run yet (its gate is shut), or while
// the client is between connections, a change is only listed: the walk
// sends what the lists hold once the connection is up.
bool listed_only(nb::handle client, nb::handle sock) {
    if (!sock.is_none() && kv::truth(kv::get_or_none(sock, "_gated"))) return true;
    return between_connections(client);
}

// A write refused by the connection itself (reset, broken pipe, a socket
// already shut) while the client is still meant to be connected: the client
// reconnects and its walk sends what is listed.  A write that timed out is
// not taken for a lost connection.
bool going_down(nb::python_error &e, nb::handle client) {
    if (!e.matches(PyExc_OSError) || e.matches(PyExc_TimeoutError)) return false;
    return kv::truth(kv::get_or_none(client, "enabled")) && !kv::get_or_none(client, "host").is_none();
}

// Writes the frames and changes the lists by the one rule: any failure but
// a write refused by a connection going down leaves the lists as they were
// and raises.
template <class List>
void change(nb::handle self, Registry &r, const std::vector<nb::object> &frames, List &&list) {
    kv::Held held(r.lock);
    kv::Owned client = kv::get(self, "_gavrel");
    kv::Owned sock = kv::get_or_none(client, "socket");
    kv::ParkIfGilLost last_stop;   // the lists' changes allocate, and may collect
    if (!listed_only(client, sock)) {
        try {
            for (const nb::object &f : frames) kv::call_method(sock, names().sendall, {f});
        } catch (nb::python_error &e) {
            if (!going_down(e, client)) throw;
            kv::let_go(e);
        }
    }
    list();
}

// ------------------------------------------------------------------ the lists

nb::object held_by(nb::handle held, nb::handle entry) {
    PyObject *found = PyDict_GetItemWithError(held.ptr(), entry.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) kv::throw_python();
    return nb::object();
}

void forget(nb::handle held, nb::handle entry) {
    if (PyDict_DelItem(held.ptr(), entry.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) kv::throw_python();
        PyErr_Clear();
    }
}

// After a subscription the entry is in each list and holds what it was
// subscribed with; after an unsubscription it no longer holds that, and
// leaves the lists once it holds nothing.
void keep(const Subscription &s, nb::handle self, Registry &r, nb::handle entry, nb::handle held) {
    for (const char *name : s.lists) {
        kv::Owned list = kv::get(self, name);
        const bool listed = kv::contains(list, entry);
        if (s.subscribe) {
            if (s.holds == Holds::kind) {
                if (PyDict_SetItem(r.held.ptr(), entry.ptr(), held.ptr()) < 0) kv::throw_python();
            } else if (s.holds == Holds::codes) {
                nb::object codes = held_by(r.held, entry);
                if (!codes.is_valid()) {
                    codes = nb::steal(PyList_New(0));
                    if (PyDict_SetItem(r.held.ptr(), entry.ptr(), codes.ptr()) < 0) kv::throw_python();
                }
                for (nb::handle c : nb::borrow<nb::list>(held))
                    if (!kv::contains(codes, c) && PyList_Append(codes.ptr(), c.ptr()) < 0) kv::throw_python();
            }
            if (!listed) kv::call_method(list, "append", {entry});
            continue;
        }
        if (s.holds == Holds::kind) forget(r.held, entry);
        if (s.holds == Holds::codes) {
            if (nb::object codes = held_by(r.held, entry); codes.is_valid()) {
                nb::object left = nb::steal(PyList_New(0));
                for (nb::handle c : nb::borrow<nb::list>(codes)) {
                    bool dropped = false;
                    for (nb::handle d : nb::borrow<nb::list>(held)) dropped = dropped || kv::equals(c, d);
                    if (!dropped && PyList_Append(left.ptr(), c.ptr()) < 0) kv::throw_python();
                }
                if (PyList_GET_SIZE(left.ptr()) > 0) {
                    if (PyDict_SetItem(r.held.ptr(), entry.ptr(), left.ptr()) < 0) kv::throw_python();
                    continue;   // another kind of the entry remains: it stays listed
                }
                forget(r.held, entry);
            }
        }
        if (listed) kv::call_method(list, "remove", {entry});
    }
}

// ------------------------------------------------------------------ the method

nb::object line(const Subscription &s, Args a, const char *word) {
    nb::object out = nb::str(s.label);
    for (const Piece &p : s.shape->pieces) out = kv::add(kv::add(out, nb::str(p.text)), kv::text(a[p.arg]));
    return kv::add(out, nb::str(word));
}

// A refusal of the change: reported, and the answer.
nb::object refused(nb::handle self, nb::handle text) {
    kv::report(self, text);
    return kv::result(false, text);
}

nb::object run(const Subscription &s, Args a) {
    const SubscriptionShape &sh = *s.shape;
    nb::handle self = a[0];
    for (std::size_t i : sh.exact_texts) kv::require_exact(a[i], &PyUnicode_Type, sh.params[i - 1]);
    try {
        if (kv::equals_false(kv::get(self, "_enabled"))) return refused(self, sh.globals->error_text("MSG011"));
        kv::log(self, line(s, a, sh.begin_word));
        if (sh.refusal) {
            nb::object refusal = sh.refusal(self, a);
            if (refusal.is_valid()) return refused(self, refusal);
        }
        kv::Owned settings = kv::get(self, "_usersettings");
        nb::object entry = sh.entry(s, a);
        if (s.subscribe && s.limit_list) {
            // An entry already listed is never refused by the limit.
            kv::Owned limited = kv::get(self, s.limit_list);
            Py_ssize_t n = PyObject_Length(limited.ptr());
            if (n < 0) kv::throw_python();
            if (kv::rich_compare(nb::int_(n), kv::get(settings, "lumrao_max_reg_counts"), Py_GE) &&
                !kv::contains(limited, entry))
                return refused(self, sh.globals->error_text("MSG013"));
        }
        if (s.subscribe && sh.check) {
            nb::object refusal = sh.check(self, a);
            if (refusal.is_valid()) return kv::result(false, refusal);
        }
        nb::object spec = sh.globals->get(sh.spec);
        kv::Owned head = kv::get(spec, sh.heads[s.subscribe ? 0 : 1]);
        nb::object held;
        std::vector<nb::object> frames;
        sh.frames(s, spec, head, kv::get(settings, "userid"), a, entry, held, frames);
        Registry &r = registry(self);
        change(self, r, frames, [&] { keep(s, self, r, entry, held); });
        kv::log(self, line(s, a, sh.finish_word));
        return kv::result(true, nb::str(""));
    } catch (nb::python_error &e) {
        nb::str message = kv::text(kv::failure(e));
        kv::report_line(self, kv::concat({nb::str(s.fail_label), message}));
        nb::object answer = kv::result(false, kv::concat({nb::str(s.fail_text), message}));
        kv::let_go(e);
        return answer;
    }
}

// A write of the walk that failed: the connection is gone.
struct WriteFailed {
    nb::python_error error;
};

void open_gate(nb::handle sock) {
    kv::Owned open = kv::get_or_none(sock, "_open_gate");
    if (!open.is_none()) kv::call(open, {});
}

}  // namespace

void define_subscriptions(nb::module_ m, nb::handle body, std::span<const Subscription> rows) {
    for (const Subscription &s : rows)
        add_method(m, body, s.shape->owner, s.method, s.shape->params, s.shape->doc ? s.shape->doc(s) : std::string(),
                   {s, run});
}

void register_again(const Walk &w, nb::handle self, nb::handle userid, nb::handle sock) {
    Registry &r = registry(self);
    // The entries that could not be registered are reported once the lock is
    // let go: no script callback runs under it.
    std::vector<nb::object> failed;
    {
        kv::Held held(r.lock);
        nb::object spec = w.globals->get(w.spec);
        kv::Owned head = kv::get(spec, w.head);
        std::vector<nb::object> frames;
        for (const Again &g : w.lists) {
            nb::object entries = kv::own(PySequence_List(kv::get(self, g.list).ptr()));
            for (nb::handle entry : nb::borrow<nb::list>(entries)) {
                auto one = [&] {
                    frames.clear();
                    nb::object holds = g.holds == Holds::nothing ? nb::object() : held_by(r.held, entry);
                    g.frames(g, spec, head, userid, entry, holds, frames);
                    for (const nb::object &f : frames) {
                        try {
                            kv::call_method(sock, names().sendall, {f});
                        } catch (nb::python_error &e) {
                            if (w.guard_each && e.matches(PyExc_OSError)) throw WriteFailed{std::move(e)};
                            throw;
                        }
                    }
                };
                if (!w.guard_each) {
                    one();
                    continue;
                }
                try {
                    one();
                } catch (WriteFailed &f) {
                    throw std::move(f.error);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed.push_back(kv::concat({nb::str("gavrel_on_connected -Exception "), kv::text(e.value())}));
                    kv::let_go(e);
                }
            }
        }
        open_gate(sock);
    }
    for (const nb::object &line : failed) kv::report_line(self, line);
}

void forget_subscriptions(nb::handle self, std::span<const char *const> lists) {
    Registry &r = registry(self);
    kv::Held held(r.lock);
    for (const char *list : lists) kv::set(self, list, nb::steal(PyList_New(0)));
    PyDict_Clear(r.held.ptr());
}

}  // namespace kv::quotekit
