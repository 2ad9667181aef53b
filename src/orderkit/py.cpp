/*
 * Supplies the order logic with its shared texts, quick reads of records and reports, the current
 * time, and the filing and finding of orders in the engine's tables. A report is matched to an
 * order by sequence text first, then by order number, then by account, and a record whose
 * identifying fields contradict the report is passed over. A found order is then tied to its
 * number by claim_number, a newly made one by register_created. The texts, type checks, column
 * indexes, views and clock are process-wide and have no lock here, so callers must hold the GIL.
 * init_names must run before anything that compares against the texts.
 */
#include "orderkit/book.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace kv::orderkit {

namespace {

Texts g_texts;
bool g_made = false;

using kv::intern;

}  // namespace

// Hands the table out as it is, without filling it, so init_names has to come first.
const Texts &texts() { return g_texts; }

// Repeated calls return at once. The flag is set only at the end, after every text is in place.
void init_names() {
    if (g_made) return;
    Texts &t = g_texts;
    t.empty = intern("");
    t.one = intern("1");
    t.two = intern("2");
    t.three = intern("3");
    t.four = intern("4");
    t.five = intern("5");
    t.e = intern("e");
    t.E = intern("E");
    t.F = intern("F");
    t.R = intern("R");
    t.I = intern("I");
    t.M = intern("M");
    t.error_code = intern("9999");
    t.guard_code = intern("9948");
    t.refused_head = intern("中台回覆錯誤:");
    t.blank = intern(" ");
    t.zero = PyLong_FromLong(0);
    t.new_order = intern("0");
    // The names from here on that borrow a digit share its very object, so the digits must be made
    // above them.
    t.cancel_order = t.four;
    t.delete_order = t.five;
    t.change_order = intern("m");
    t.error_reply = intern("8");
    t.part_match = t.one;
    t.full_match = t.two;
    t.start = intern("STAR");
    t.ordering = intern("委託中");
    t.orderingcancel = intern("取消中");
    t.orderingdel = intern("減量中");
    t.orderingchange = intern("改價中");
    t.ordered = intern("委託成功");
    t.orderedcancel = intern("刪單成功");
    t.ordereddel = intern("減量成功");
    t.orderedchange = intern("改價成功");
    t.matched = intern("完全成交");
    t.matchedpart = intern("部份成交");
    t.ordered_code = intern("0000");
    t.orderedcancel_code = intern("0002");
    t.ordereddel_code = intern("0001");
    t.orderedchange_code = intern("0006");
    t.matched_code = intern("0004");
    t.matchedpart_code = intern("0003");
    t.kind[0] = t.one;
    t.kind[1] = t.two;
    t.kind[2] = t.three;
    t.kind[3] = t.four;
    g_made = true;
}

// ---------------------------------------------------------------- attributes

namespace {

// Types found plain, at the version they had then.
struct PlainType {
    PyTypeObject *type;
    // The interpreter gives a type a new version tag when the type or one of its bases changes, so
    // an old entry stops matching by itself.
    unsigned int tag;
    bool plain;
};
// Used as a ring: a ninth entry overwrites the first, which costs only a repeated check.
PlainType g_plain[8];
unsigned g_next = 0;

// Plain means that, for the order logic's names, a value in the instance dictionary is what
// ordinary attribute access would give. That needs the generic attribute functions and no class on
// the way that intercepts one of those names.
bool check_plain(PyTypeObject *t) {
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject *mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    // Gathered at the first check and kept for good; the interned names must exist by then.
    static PyObject *const *all = nullptr;
    static std::size_t count = 0;
    if (!all) {
        static std::vector<PyObject *> list;
#define KV_LIST(n) list.push_back(names().n);
        KV_ORDER_NAMES(KV_LIST)
#undef KV_LIST
        all = list.data();
        count = list.size();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        // object is skipped because it is a static type, which the next test would refuse, leaving
        // no type plain.
        if (base == &PyBaseObject_Type) continue;
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
        PyObject *dict = base->tp_dict;
        if (!dict) return false;
        for (std::size_t k = 0; k < count; ++k) {
            PyObject *v = PyDict_GetItemWithError(dict, all[k]);
            if (!v) {
                // A failed look-up is not passed on: the type just counts as not plain and its
                // attributes take the ordinary road.
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
                continue;
            }
            // A descriptor with a setter (a property, a slot) takes precedence over the instance
            // dictionary, so reading the dictionary would miss it. Methods and plain class values
            // do not, and are let through.
            if (Py_TYPE(v)->tp_descr_set) return false;
        }
    }
    return true;
}

bool is_plain(PyTypeObject *t) {
    const unsigned int tag = t->tp_version_tag;
    // Tag 0 means the type has no valid version, so a remembered answer could not be told from a
    // stale one.
    if (tag == 0) return false;
    for (const PlainType &p : g_plain)
        if (p.type == t && p.tag == tag) return p.plain;
    const bool plain = check_plain(t);
    g_plain[g_next++ % 8] = {t, tag, plain};
    return plain;
}

}  // namespace

namespace {

// Where each field name of a report record sits among its columns: the
// interned names hashed by address, so that a look-up is one or two
// pointer compares.
struct ColumnIndex {
    // Tied to slot_of: its shift by 57 leaves 7 of 64 bits, that is 0 to 127. Change both
    // together.
    static constexpr unsigned kSlots = 128;
    // Null marks a free index.
    const kv::Record *rec = nullptr;
    PyObject *keys[kSlots] = {};
    std::uint8_t cols[kSlots] = {};
};
// An index is never given back; a fifth record type gets none and its reports cannot be viewed by
// column.
ColumnIndex g_indexes[4];

unsigned slot_of(PyObject *p) {
    return (unsigned) ((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 57);
}

const ColumnIndex *index_of(const kv::Record &r) {
    for (ColumnIndex &x : g_indexes)
        if (x.rec == &r) return &x;
    // A column number must fit a byte, and at most 64 of the 128 slots may fill. The empty slots
    // are what ends the probing, here and in column_value.
    if (r.columns.size() >= 256 || r.columns.size() > ColumnIndex::kSlots / 2) return nullptr;
    for (ColumnIndex &x : g_indexes) {
        if (x.rec) continue;
        for (std::size_t i = 0; i < r.columns.size(); ++i) {
            unsigned k = slot_of(r.names[i]);
            while (x.keys[k] && x.keys[k] != r.names[i]) k = (k + 1) % ColumnIndex::kSlots;
            x.keys[k] = r.names[i];
            x.cols[k] = (std::uint8_t) i;
        }
        // Set last, so that an index counts as taken only when its columns are all in.
        x.rec = &r;
        return &x;
    }
    return nullptr;
}

// The reports being applied by column now, one per report (on any thread:
// the rules may let another thread run between two steps).  Changed and
// read with the GIL held.
struct View {
    // Compared by address only and held without a reference, as is the value array: both must
    // outlive the view. Null marks a free place.
    PyObject *token = nullptr;
    const kv::Record *rec = nullptr;
    const ColumnIndex *index = nullptr;
    PyObject *const *values = nullptr;
};
constexpr int kViews = 8;
View g_views[kViews];

}  // namespace

// Goes up and down with the views that really got a place, so 0 means no report is being read by
// column.
int g_column_views = 0;

// Without an index, or with all eight places taken, the slot stays -1 and no view is opened; the
// destructor then has nothing to undo.
ReportView::ReportView(PyObject *token, const kv::Record &rec, PyObject *const *values) : slot_(-1) {
    const ColumnIndex *index = index_of(rec);
    if (!index) return;
    for (int i = 0; i < kViews; ++i)
        if (!g_views[i].token) {
            g_views[i] = View{token, &rec, index, values};
            slot_ = i;
            ++g_column_views;
            return;
        }
}
ReportView::~ReportView() {
    if (slot_ < 0) return;
    g_views[slot_] = View{};
    --g_column_views;
}

// Null with hit unset means the object is no viewed report; null with hit set means an
// AttributeError is raised. A value comes back as a borrowed reference. Names are matched by
// address, so only the interned name object finds its column.
PyObject *column_value(PyObject *o, PyObject *name, bool &hit) {
    for (const View &v : g_views) {
        if (v.token != o) continue;
        hit = true;
        for (unsigned k = slot_of(name);; k = (k + 1) % ColumnIndex::kSlots) {
            PyObject *key = v.index->keys[k];
            if (key == name) {
                PyObject *value = v.values[v.index->cols[k]];
                // A column without a value reads as None.
                return value ? value : Py_None;
            }
            if (!key) break;
        }
        // As the record would answer a name it has no field of.
        const char *cls = std::strrchr(v.rec->qualname, '.');
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", cls ? cls + 1 : v.rec->qualname, name);
        return nullptr;
    }
    return nullptr;
}

// The dictionary is borrowed. Null sets no error and only says that the direct road is closed,
// either because the type is not plain or because the object has no dictionary to show.
PyObject *plain_dict(PyObject *o) {
    if (!is_plain(Py_TYPE(o))) return nullptr;
    PyObject **slot = _PyObject_GetDictPtr(o);
    return slot ? *slot : nullptr;
}

// Works as += on the attribute: a history "12" given "2" becomes "122", which is written back and
// returned.
Obj append_letter(nb::handle record, PyObject *letter) {
    Obj history = get(record, names().rawstatus);
    Obj grown = own(PyNumber_InPlaceAdd(history.ptr(), letter));
    put(record, names().rawstatus, grown);
    return grown;
}

// A missing key and a stored None both give an empty Obj, so callers test only for that.
Obj lookup(nb::handle table, nb::handle key) {
    PyObject *t = table.ptr();
    PyObject *found;
    // Only an exact dict is read directly; a subclass or another table a script put in may have
    // its own get, which is called instead.
    if (PyDict_CheckExact(t)) {
        found = PyDict_GetItemWithError(t, key.ptr());
        if (!found) {
            if (PyErr_Occurred()) fail();
            return Obj();
        }
        // The dictionary only lends its value; the reference keeps the order alive if the entry is
        // replaced meanwhile.
        Py_INCREF(found);
    } else {
        found = try_call_method(t, names().get, {key});
        if (!found) fail();
    }
    if (found == Py_None) {
        Py_DECREF(found);
        return Obj();
    }
    return nb::steal(found);
}

// ---------------------------------------------------------------- clock

const Now &now() {
    // The texts are made once a second and shared by all callers. The cache owns them and drops
    // them when the second changes, so a caller that keeps one needs its own reference.
    static Now cache{};
    static time_t second = -1;
    const time_t t = time(nullptr);
    if (t != second || !cache.stamp) {
        std::tm tm;
        localtime_r(&t, &tm);
        char stamp[32], hms[16], ymd[16];
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        strftime(hms, sizeof hms, "%H:%M:%S", &tm);
        strftime(ymd, sizeof ymd, "%Y%m%d", &tm);
        PyObject *a = PyUnicode_FromString(stamp), *b = PyUnicode_FromString(hms), *c = PyUnicode_FromString(ymd);
        // All three are made before any is replaced, so a failure leaves the cached set whole and
        // the next call tries again.
        if (!a || !b || !c) {
            Py_XDECREF(a);
            Py_XDECREF(b);
            Py_XDECREF(c);
            fail();
        }
        Py_XSETREF(cache.stamp, a);
        Py_XSETREF(cache.time, b);
        Py_XSETREF(cache.date, c);
        second = t;
    }
    return cache;
}

// ---------------------------------------------------------------- status

Status created_status(nb::handle exectype, nb::handle filled, nb::handle ordered) {
    // The status follows what the fills leave. A cancellation with 3 filled of 10 leaves 7 and
    // gives MatchedPart, with 10 of 10 Matched, with none filled OrderedCancel. A change with
    // nothing left open stays OrderedChange, never Matched.
    const Texts &t = texts();
    if (equals(exectype, t.new_order)) return Status::Ordered;
    if (equals(exectype, t.error_reply)) return Status::FromReport;
    const bool cancel = equals(exectype, t.cancel_order), reduce = !cancel && equals(exectype, t.delete_order);
    const bool change = !cancel && !reduce && equals(exectype, t.change_order);
    if (!cancel && !reduce && !change) return Status::Keep;
    const bool any_fill = gt0(filled);
    const bool working = any_fill && gt0(sub(ordered, filled));
    if (change) return working ? Status::MatchedPart : Status::OrderedChange;
    if (any_fill) return working ? Status::MatchedPart : Status::Matched;
    return cancel ? Status::OrderedCancel : Status::OrderedDel;
}

// ---------------------------------------------------------------- tables

Obj new_record(kv::GlobalName &cls) {
    Obj type = cls.value();
    return call(type, {});
}

namespace {

// Two identifying texts differ, white space around them aside.
bool differ(nb::handle mine, nb::handle theirs) {
    if (equals(mine, theirs.ptr())) return false;
    // White space is set aside only between two texts; other values that are not equal simply
    // differ.
    if (!PyUnicode_Check(mine.ptr()) || !PyUnicode_Check(theirs.ptr())) return true;
    return !equals(strip(mine), strip(theirs).ptr());
}

}  // namespace

// A field the order lacks contradicts nothing. The order number must match exactly, so a report
// without one contradicts an order that has one. The account counts even when the report leaves it
// empty, whereas the broker counts only when the report names one.
bool contradicts(nb::handle order, nb::handle report, nb::handle report_orderno) {
    const Names &n = names();
    Obj known = get(order, n.orderno);
    if (truth(known) && !equals(known, report_orderno.ptr())) return true;
    Obj account = get(order, n.investoracno);
    if (truth(account)) {
        Obj theirs = get(report, n.investoracno);
        if (differ(account, theirs)) return true;
    }
    Obj broker = get(order, n.brokerid);
    if (truth(broker)) {
        Obj theirs = get(report, n.brokerid);
        if (truth(theirs) && differ(broker, theirs)) return true;
    }
    return false;
}

// Reads the number from the order itself, so it must be written there first. Without an account
// table or a number nothing is filed.
void file_account(nb::handle self, nb::handle order) {
    const Names &n = names();
    Obj t = kv::get_or_none(self, n._accountData);
    if (t.is_none()) return;
    Obj orderno = get(order, n.orderno);
    if (!truth(orderno)) return;
    file(t, account_key(get(order, n.brokerid), get(order, n.investoracno), orderno), order);
}

Obj find_account(nb::handle self, nb::handle report, nb::handle orderno) {
    const Names &n = names();
    Obj t = kv::get_or_none(self, n._accountData);
    if (t.is_none()) return Obj();
    // Read through the order logic's own get(): the report may be the
    // short road's columns.
    return lookup(t, account_key(get(report, n.brokerid), get(report, n.investoracno), orderno));
}

namespace {

// The record filed under the report's order number (or its account's),
// when the report does not contradict it; what it passed over noted in `f`.
Obj by_number(nb::handle self, nb::handle report, nb::handle orderno, Found &f) {
    const Names &n = names();
    Obj order = lookup(table(self, n._ordernoData), orderno);
    if (order.ptr()) {
        if (!contradicts(order, report, orderno)) return order;
        f.contradicted = true;
        // Another account's order under the number: the report's own is
        // another order, not a contradiction of this one.
        Obj mine = get(order, n.investoracno), theirs = get(report, n.investoracno);
        // True only when both sides name an account and these differ; a clash over the broker
        // alone does not set it.
        f.other_account = truth(mine) && truth(theirs) && differ(mine, theirs);
    }
    // Another account's order holds the number: its own is filed by account.
    order = find_account(self, report, orderno);
    if (order.ptr() && !contradicts(order, report, orderno)) {
        // The report's own order turned up after all, so the record passed over above no longer
        // matters.
        f.contradicted = false;
        return order;
    }
    return Obj();
}

}  // namespace

Found find_order(nb::handle self, std::initializer_list<nb::handle> seq_keys, nb::handle report) {
    const Names &n = names();
    Found f;
    f.orderno = get(report, n.orderno);
    Obj seqs;
    for (nb::handle key : seq_keys) {
        if (!truth(key)) continue;
        // Fetched at the first usable key only, and then used for the rest.
        if (!seqs.ptr()) seqs = table(self, n._SeqData);
        Obj order = lookup(seqs, key);
        if (!order.ptr()) continue;
        if (!contradicts(order, report, f.orderno)) {
            // An order found by sequence may not know its number yet while a second record is
            // already filed under it. Of the two, the one listed first is taken. The separate
            // Found keeps what that look-up passes over out of the caller's result.
            if (truth(f.orderno) && !truth(get(order, n.orderno))) {
                Found passed;
                Obj other = by_number(self, report, f.orderno, passed);
                if (other.ptr() && !other.is(order) && listed_before(self, order, other)) order = other;
            }
            f.order = std::move(order);
            return f;
        }
        // Remains set when a later sequence key or the order number then finds an order, so
        // contradicted does not mean that nothing was found.
        f.contradicted = true;
    }
    f.order = by_number(self, report, f.orderno, f);
    return f;
}


// The first holder keeps the key; refiling the same order is allowed.
void file_free(nb::handle table, nb::handle key, nb::handle order) {
    Obj held = lookup(table, key);
    if (!held.ptr() || held.is(order)) file(table, key, order);
}

// The account key is built from the order's own broker and account, so these must be copied onto
// it beforehand. The sequence is filed without blanks: "12" padded to ten characters is filed as
// "12".
void register_created(nb::handle self, nb::handle order, nb::handle seq, nb::handle network, nb::handle orderno) {
    const Names &n = names();
    Obj key = strip(seq);
    const bool by_seq = truth(key), by_network = truth(network);
    Obj seqs = table(self, n._SeqData), numbers = table(self, n._ordernoData);
    Obj accounts = kv::get_or_none(self, n._accountData);
    Obj account;
    if (!accounts.is_none() && truth(orderno))
        account = account_key(get(order, n.brokerid), get(order, n.investoracno), orderno);
    // Hashing every key first makes an unhashable one fail before any table is touched, instead of
    // leaving the order filed in some of them.
    for (nb::handle k : {by_seq ? nb::handle(key) : nb::handle(), by_network ? network : nb::handle(), orderno,
                         nb::handle(account)})
        if (k.ptr() && PyObject_Hash(k.ptr()) == -1) fail();
    if (by_seq) file_free(seqs, key, order);
    if (by_network) file_network(self, order, network, true);
    file_free(numbers, orderno, order);
    // Unlike the number, this entry replaces whatever was held under the key.
    if (account.ptr()) file(accounts, account, order);
}

void file_network(nb::handle self, nb::handle order, nb::handle key, bool only_free) {
    Obj t = table(self, names()._NetWorkidData);
    if (only_free) {
        // With only_free, a key held by another order is left alone and the network id is not
        // noted for this one either.
        Obj held = lookup(t, key);
        if (held.ptr() && !held.is(order)) return;
    }
    file(t, key, order);
    note_network(self, order, key);
}

void claim_number(const Side &s, nb::handle self, nb::handle order, nb::handle report, nb::handle orderno,
                  bool replace) {
    const Names &n = names();
    Obj t = table(self, n._ordernoData);
    Obj held = lookup(t, orderno);
    if (held.ptr() && !held.is(order) && !is_own(self, held) && !contradicts(held, report, orderno)) {
        // Another record of this very order (a reload's row, or one made
        // from reports before this one learnt its number): one record.
        absorb(s, self, order, held);
        // Looked up again because merging the two records may have changed what the number leads
        // to.
        held = lookup(t, orderno);
    }
    // With replace the order takes the number even from another record; otherwise only a free
    // entry or its own is written.
    if (replace || !held.ptr() || held.is(order)) file(t, orderno, order);
    // Written on the order even when the table entry stayed with another, and before file_account,
    // which reads it from there.
    put(order, n.orderno, orderno);
    file_account(self, order);
}

// Builds a key that comes out equal for equal answers to a cancel, reduction or change. Other
// reports, and those without an order number, give an empty Obj.
Obj reply_key(nb::handle report, nb::handle exectype, bool with_cum) {
    const Names &n = names();
    const Texts &t = texts();
    Obj orderno = get(report, n.orderno);
    if (!truth(orderno)) return Obj();
    const bool change = equals(exectype, t.change_order);
    if (!change && !equals(exectype, t.cancel_order) && !equals(exectype, t.delete_order)) return Obj();
    Obj before = get(report, n.befsqty), left = get(report, n.leavesqty);
    // None holds the place, so the later parts keep their positions.
    Obj cum = with_cum ? get(report, n.cumqty) : nb::none();
    // A change may leave the quantities as they were: 5 before and 5 left at a new price looks the
    // same up to here, so price, type and condition are added for changes.
    if (!change) return own(PyTuple_Pack(5, exectype.ptr(), orderno.ptr(), before.ptr(), left.ptr(), cum.ptr()));
    Obj price = get(report, n.price), type = get(report, n.ordertype), condition = get(report, n.ordercondition);
    return own(PyTuple_Pack(8, exectype.ptr(), orderno.ptr(), before.ptr(), left.ptr(), cum.ptr(), price.ptr(),
                            type.ptr(), condition.ptr()));
}

Obj new_fill(const Side &s, nb::handle obj, nb::handle execid, std::initializer_list<PyObject *> copied) {
    Obj fill = new_record(s.state->match_record);
    for (PyObject *f : copied) copy(fill, obj, f);
    // Written after the copied fields, so these two values stand even if the list names the same
    // fields.
    put(fill, names().matchseq, execid);
    put(fill.ptr(), names().mdate, now().stamp);
    return fill;
}

}  // namespace kv::orderkit
