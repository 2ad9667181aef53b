// The quote services' query engine; see queries.hpp.
#include "quotekit/queries.hpp"
#include "quotekit/streams.hpp"

#include <algorithm>
#include <string>

#include "support/attach.hpp"
#include "support/interp.hpp"
#include "support/lock.hpp"
#include "support/outcome.hpp"
#include "support/wait.hpp"

namespace kv::quotekit {
namespace {

struct TimedOut {};

// What the query engine keeps per service, beside its attributes.
struct Replies {
    static constexpr const char *kName = "korvane.quotekit.Replies";
    // One lock per reply queue; made at first use.
    std::vector<kv::Owned> kind_locks;
    // Per reply queue, the queries waiting now (read and written with the
    // GIL held): the decoder answers a kind only while one waits.
    std::vector<int> kind_waiting;

    int traverse(visitproc visit, void *arg) const {
        for (const nb::object &l : kind_locks)
            if (int r = kv::visit(l, visit, arg)) return r;
        return 0;
    }
    void clear() { kind_locks.clear(); }
};

Replies &replies(nb::handle self) { return kv::Attached<Replies>::of(self); }

// One lock per reply queue and service, kept beside the service, not in
// its attributes; made at first use.
nb::object queue_lock(const QueryShape &s, nb::handle self, std::size_t slot) {
    Replies &h = replies(self);
    if (h.kind_locks.size() < s.queues) {
        static PyObject *lock_cls = nullptr;
        std::vector<kv::Owned> locks;
        for (std::size_t i = 0; i < s.queues; ++i)
            locks.push_back(kv::call(kv::imported(lock_cls, "threading", "Lock"), {}));
        // Another thread may have made them meanwhile: the first ones stay.
        if (h.kind_locks.size() < s.queues) {
            h.kind_locks = std::move(locks);
            h.kind_waiting.assign(s.queues, 0);
        }
    }
    return h.kind_locks[slot];
}

// Marks a query of `slot` as waiting for the scope (with the GIL held).
struct Waiting {
    Replies &h;
    std::size_t slot;
    Waiting(Replies &hh, std::size_t s) : h(hh), slot(s) { ++h.kind_waiting[slot]; }
    ~Waiting() { --h.kind_waiting[slot]; }
};

nb::object response(const Query &q, bool ok, nb::handle error, nb::handle data) {
    return kv::reply_record(q.shape->globals->get(q.response), ok, error, data);
}

// The log line of a query: label, each piece with its argument, the word.
nb::str line(const Query &q, Args a, const char *word) {
    nb::object out = nb::str(q.label);
    for (const Piece &p : q.shape->pieces) {
        out = kv::add(out, nb::str(p.text));
        out = kv::add(out, kv::text(a[p.arg]));
    }
    return nb::borrow<nb::str>(kv::add(out, nb::str(word)));
}

// Whether a queued record answers the query's arguments.  None (an answer
// without a record) is taken.
bool answers(const QueryShape &s, nb::handle item, Args a) {
    if (item.is_none()) return true;
    for (const Naming &n : s.names) {
        PyObject *found = PyObject_GetAttrString(item.ptr(), n.attr);
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kv::throw_python();
            PyErr_Clear();
            continue;
        }
        nb::object named = nb::steal(found);
        nb::handle asked = a[n.arg];
        if (s.match == Match::trimmed) {
            if (!PyUnicode_Check(named.ptr()) || !PyUnicode_Check(asked.ptr())) continue;
            if (!kv::equals(kv::call_method(named, "strip", {}), kv::call_method(asked, "strip", {}))) return false;
        } else if (!kv::equals(named, asked)) {
            return false;
        }
    }
    return true;
}

double seconds_of(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) kv::throw_python();
    return d;
}

// The wait a query may take: `timeoutinterval` in seconds, never negative
// nor NaN (which no comparison orders, so it is refused as a negative wait).
double timeout_of(nb::handle self) {
    const double seconds = seconds_of(kv::get(self, "timeoutinterval"));
    if (!(seconds >= 0)) kv::raise(PyExc_ValueError, "'timeoutinterval' must be a non-negative number");
    return seconds;
}

// Whether this thread is the client's receive thread: the one that decodes
// the answers, so a query made here (from a callback of its own service)
// could only wait out its time while the channel stands still.
bool on_receive_thread(nb::handle client) {
    kv::Owned receiver = kv::get_or_none(client, "receive_thread");
    if (receiver.is_none()) return false;
    static PyObject *current = nullptr;
    return kv::call(kv::imported(current, "threading", "current_thread"), {}).is(receiver);
}

// The service has closed (or was never entitled).
bool closed(nb::handle self) { return kv::equals_false(kv::get(self, "_enabled")); }

nb::object run(const Query &q, Args a) {
    const QueryShape &s = *q.shape;
    nb::handle self = a[0];
    auto refuse_closed = [&] {
        nb::object refusal = s.globals->error_text("MSG011");
        kv::report(self, refusal);
        return response(q, false, refusal, nb::none());
    };
    try {
        if (closed(self)) return refuse_closed();
        kv::log(self, line(q, a, s.begin_word));
        kv::Owned client = kv::get(self, "_gavrel");
        if (!kv::truth(kv::get(client, "connected"))) {
            nb::object refusal = s.globals->error_text("MSG014");
            kv::report(self, refusal);
            return response(q, false, refusal, nb::none());
        }
        if (s.check) {
            nb::object refusal = s.check(self, a);
            if (refusal.is_valid()) return response(q, false, refusal, nb::none());
        }
        if (on_receive_thread(client))
            kv::raise(PyExc_RuntimeError,
                      "a query cannot wait on its own service's receive thread, which decodes its answer: "
                      "query from another thread, not from this service's callbacks");
        nb::object frame = s.request(q, self, kv::get(self, "_usersettings"), a);
        const double deadline = kv::monotonic_seconds() + kv::wait_seconds(timeout_of(self));
        auto left = [&] { return deadline - kv::monotonic_seconds(); };
        // A close while the query waits (for the queue's lock or for its
        // reply) ends the wait within a fraction of a second.
        auto gone = [&] { return closed(self); };

        nb::object item;
        kv::Waited w = kv::Waited::ready;
        {
            // Waiting for the lock releases the GIL; it is held for the write
            // and the wait only, never while a script callback runs.
            nb::object lock = queue_lock(s, self, q.slot);
            w = kv::acquire(lock, left(), gone);
            if (w == kv::Waited::timeout) throw TimedOut{};
            if (w == kv::Waited::ready) {
                kv::Held held = kv::Held::adopt(lock);
                if (closed(self)) {
                    w = kv::Waited::closed;
                } else {
                    Waiting mark(replies(self), q.slot);
                    // What is queued now answered an earlier query that gave up.
                    kv::Owned queue = kv::get(self, q.queue);
                    drain(queue);
                    kv::call_method(kv::get(client, "socket"), "sendall", {frame});
                    do {
                        w = kv::queue_get(queue, left(), item, gone);
                        if (w == kv::Waited::timeout) throw TimedOut{};
                        // a record of another item is skipped
                    } while (w == kv::Waited::ready && !answers(s, item, a));
                }
            }
        }
        if (w == kv::Waited::closed) return refuse_closed();
        kv::log(self, kv::add(line(q, a, q.response_word), kv::text(item)));
        // An answer without a record: alike for every query.
        bool empty = item.is_none();
        if (!empty && s.empty_class) {
            const int is = PyObject_IsInstance(item.ptr(), s.globals->get(s.empty_class).ptr());
            if (is < 0) kv::throw_python();
            empty = is != 0;
        }
        if (empty) return response(q, false, nb::str("查無資料"), nb::none());
        return response(q, true, nb::str(""), item);
    } catch (TimedOut &) {
        kv::report_line(self, kv::add(nb::str(q.label), nb::str(" -timeout")));
        return response(q, false, nb::str("timeout"), nb::none());
    } catch (nb::python_error &e) {
        nb::object err = kv::failure(e);
        kv::report_line(self, kv::concat({nb::str(q.label), nb::str(" -Exception "), kv::text(err)}));
        return response(q, false, err, nb::none());
    }
}

}  // namespace

std::string query_doc(const Query &q, const char *summary, const char *data_type, const char *data_doc) {
    const QueryShape &s = *q.shape;
    const std::string r = q.response;
    return std::string(summary) + "\n\n##### 參數\n| 參數 | 型別 | 說明 |\n|---|---|---|\n" + s.doc_params +
           "\n##### 回傳值 " + r + "\n" + s.doc_answer_head +
           "| ok | bool | 是否成功 |\n| error | str | 錯誤訊息 |\n"
           "| data | " +
           data_type + " | " + data_doc + " |\n\n##### 範例\n```python\nreply = api." + s.doc_service + "." + q.method +
           "(" + s.doc_example + ")\nprint(reply)\n# " + r + "(ok=True, error='', data=" + data_type + "(...))\n```";
}

void define_queries(nb::module_ m, nb::handle body, std::span<const Query> rows) {
    for (const Query &q : rows)
        add_method(m, body, q.shape->owner, q.method, q.shape->params, q.shape->doc ? q.shape->doc(q) : std::string(),
                   {q, run});
}

void add_method(nb::module_ m, nb::handle body, const char *owner, const char *method,
                const std::vector<const char *> &params, const std::string &doc, kv::Body fn) {
    kv::Names names;
    names.push("self");
    for (const char *p : params) names.push(p);
    nb::object made = kv::define(
        m, owner,
        {method, names, names.size(), kv::Wording::Python, kv::Kind::Method, doc.empty() ? nullptr : doc.c_str()}, fn);
    if (PyObject_SetItem(body.ptr(), nb::str(method).ptr(), made.ptr()) < 0) {
        // a class rather than its body
        PyErr_Clear();
        nb::setattr(body, method, made);
    }
}

bool waiting(nb::handle self, std::size_t slot) {
    Replies &h = replies(self);
    return slot < h.kind_waiting.size() && h.kind_waiting[slot] > 0;
}

void drain(nb::handle q) {
    static PyObject *empty = nullptr;
    nb::handle empty_cls = kv::imported(empty, "queue", "Empty");
    kv::Owned get_nowait = kv::get(q, "get_nowait");
    for (;;) {
        PyObject *r = kv::try_call_array(get_nowait, nullptr, 0);
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(empty_cls.ptr())) kv::throw_python();
        PyErr_Clear();
        return;
    }
}

namespace {

// The index of `queue` among the distinct queues of `kinds`, in order of
// first naming; their number when it is not among them.
std::size_t queue_index(std::span<const Stream> kinds, const char *queue) {
    std::vector<std::string_view> seen;
    for (const Stream &k : kinds) {
        if (!k.queue) continue;
        const std::string_view q = k.queue;
        if (std::find(seen.begin(), seen.end(), q) != seen.end()) continue;
        if (queue && q == queue) return seen.size();
        seen.push_back(q);
    }
    return seen.size();
}

}  // namespace

std::string kind_query_doc(const Query &q) {
    const Asking &t = *static_cast<const Asking *>(q.own);
    return query_doc(q, t.summary, q.kind->record, t.data_doc);
}

std::size_t queues_of(std::span<const Stream> kinds) { return queue_index(kinds, nullptr); }

std::span<const Query> queries_of(std::span<const Stream> kinds, std::span<const Asking> asking) {
    auto *out = new std::vector<Query>();
    for (const Asking &a : asking) {
        const Stream &k = kinds[a.kind];
        const char *response = (new std::string(std::string(k.record) + "Response"))->c_str();
        out->push_back(
            {a.shape, a.method, queue_index(kinds, k.queue), k.queue, response, a.label, a.response_word, &a, &k});
    }
    return *out;
}

}  // namespace kv::quotekit
