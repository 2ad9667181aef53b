// Inside the order kit: the interpreter operations the rules are written in.
//
// Every helper does what the same step written in Python would do (attribute
// read and store, `==`, `in`, `+`, `-`, `>`, truth value, `.strip()`,
// `table.get(key)`, `table[key] = value`) and throws nb::python_error with
// the interpreter's own exception when that step would raise.
#pragma once

#include "orderkit/kit.hpp"
#include "support/interp.hpp"
#include "support/names.hpp"

namespace kv::orderkit {

// The attribute names the order logic reads on its records and tables
// (each one in the library's table of interned names, kv::names()).
// clang-format off: one list of names, packed by hand
#define KV_ORDER_NAMES(X)                                                                                      \
    X(_SeqData) X(_NewSeqData) X(_ordernoData) X(_matchData) X(_NetWorkidData) X(_order_current_serial)        \
    X(_lock) X(_beginseq) X(get) X(strip) X(msg)                                            \
    X(exectype) X(orderno) X(productkind) X(brokerid) X(investoracno) X(subact) X(productid) X(bs)            \
    X(ordertype) X(price) X(orderqty) X(ordercondition) X(opencloseflag) X(ae) X(odrsrc) X(odrmedia)          \
    X(order_src) X(tradedate) X(op) X(aeflag) X(loginid) X(note) X(networkid) X(orinetworkid) X(ordertime)    \
    X(befsqty) X(leavesqty) X(cumqty) X(statuscode) X(orderstatus) X(oriseq) X(seq) X(mdate) X(rawstatus)     \
    X(nomatchqty) X(matchqty) X(delqty) X(execid) X(matchtime) X(matchprice) X(matchseq) X(matchprice1)       \
    X(matchprice2) X(matchpricefoot1) X(matchpricefoot2) X(pricebase) X(stopprice) X(exchange) X(symbol)      \
    X(maturitymonthyear) X(putorcall) X(strikeprice) X(side1) X(symbol2) X(maturitymonthyear2) X(putorcall2)  \
    X(strikeprice2) X(side2) X(_beginseqData) X(_reloadData) X(_accountData) X(tradeseq)
// clang-format on

using kv::names;

// The vocabulary and the letters of the history, as text objects.
struct Texts {
    PyObject *empty, *one, *two, *three, *four, *five, *e, *E, *F, *R, *I, *M, *error_code, *guard_code;
    PyObject *refused_head;   // "中台回覆錯誤:"
    PyObject *blank;
    PyObject *zero;           // the integer 0
    // Kinds of request and report.
    PyObject *new_order, *cancel_order, *delete_order, *change_order, *error_reply, *part_match, *full_match;
    // Status pairs and the requests on their way.
    PyObject *start, *ordering, *orderingcancel, *orderingdel, *orderingchange;
    PyObject *ordered, *orderedcancel, *ordereddel, *orderedchange, *matched, *matchedpart;
    PyObject *ordered_code, *orderedcancel_code, *ordereddel_code, *orderedchange_code, *matched_code,
        *matchedpart_code;
    PyObject *kind[4];        // "1" .. "4", product kinds told by the legs
};

const Texts &texts();
void init_names();   // once, from a module initialiser, with the GIL held

// An owned reference.  Null only when a look-up found nothing.
using Obj = nb::object;

[[noreturn]] inline void fail() { throw nb::python_error(); }

// The instance dictionary of `o` when reading and writing it there is what
// the generic attribute protocol would do: the type keeps the generic get
// and set, and no class of its MRO holds a data descriptor under a name the
// kit uses (checked once per version of the type).  Null otherwise.
PyObject *plain_dict(PyObject *o);

// The value of field `name` of a report being applied by column (see
// ReportView) when `o` is that report's token; null otherwise.  Sets `hit`
// when `o` is one; then null means the error is set.
PyObject *column_value(PyObject *o, PyObject *name, bool &hit);
extern int g_column_views;   // how many ReportViews live now

inline Obj get(PyObject *o, PyObject *name) {
    if (g_column_views) {
        bool hit = false;
        PyObject *v = column_value(o, name, hit);
        if (hit) {
            if (!v) fail();
            return nb::borrow(v);
        }
    }
    if (PyObject *d = plain_dict(o)) {
        if (PyObject *v = PyDict_GetItemWithError(d, name)) return nb::borrow(v);
        if (PyErr_Occurred()) fail();
    }
    return own(PyObject_GetAttr(o, name));
}
inline Obj get(nb::handle o, PyObject *name) { return get(o.ptr(), name); }

inline void put(PyObject *o, PyObject *name, PyObject *value) {
    if (PyObject *d = plain_dict(o)) {
        if (PyDict_SetItem(d, name, value) < 0) fail();
        return;
    }
    if (PyObject_SetAttr(o, name, value) < 0) fail();
}
inline void put(nb::handle o, PyObject *name, nb::handle value) { put(o.ptr(), name, value.ptr()); }

// obj.name = src.name
inline void copy(nb::handle to, nb::handle from, PyObject *name) { put(to, name, get(from, name)); }

using kv::contains;   // `needle in hay`

inline Obj sub(nb::handle a, nb::handle b) { return own(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline bool gt0(nb::handle a) { return compare(a, texts().zero, Py_GT); }
inline bool ge0(nb::handle a) { return compare(a, texts().zero, Py_GE); }
inline bool lt0(nb::handle a) { return compare(a, texts().zero, Py_LT); }
inline bool is0(nb::handle a) { return compare(a, texts().zero, Py_EQ); }

using kv::strip;   // value.strip()

// record.rawstatus += letter; returns the history grown.
Obj append_letter(nb::handle record, PyObject *letter);

// table.get(key) for a dictionary; null when the table holds nothing (or
// None) under the key.
Obj lookup(nb::handle table, nb::handle key);
inline void file(nb::handle table, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(table.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

// self.<table> as it is now.
inline Obj table(nb::handle self, PyObject *name) { return get(self, name); }

// ---------------------------------------------------------------- clock

// Local time now as the three texts the records carry, made once a second.
struct Now {
    PyObject *stamp;   // "%Y-%m-%d %H:%M:%S"
    PyObject *time;    // "%H:%M:%S"
    PyObject *date;    // "%Y%m%d"
};
const Now &now();

// ---------------------------------------------------------------- status

enum class Status : unsigned char {
    Keep,
    Ordered,
    OrderedCancel,
    OrderedDel,
    OrderedChange,
    Matched,
    MatchedPart,
    FromReport,
};

// The status of an order first learnt from an order report, from its own
// filled and ordered quantities (the same rule on both sides).
Status created_status(nb::handle exectype, nb::handle filled, nb::handle ordered);

// ---------------------------------------------------------------- engine state

struct Engine {
    kv::CommonRef common;          // the module's `Common`, as its code sees it
    std::vector<PyObject *> packet_names, track_names;   // interned field names
    std::vector<PyObject *> packet_constants;   // interned names of the class constants (null: none)
    PyObject *packet_tmpl = nullptr;   // every packet field under its fixed default, in order
    PyObject *reduce_code = nullptr, *no = nullptr, *zero_text = nullptr;
    PyObject *order_function = nullptr;   // interned: ServiceSpec's name of the order code
    // Globals of the engine's module, read at each use as its code would:
    // the engine class, the records, ServiceSpec and threading.
    kv::GlobalName engine, order_record, match_record, service_spec, threading;
    // The engine class as made, its report-applying methods and the names
    // they and the report records are found under.
    PyObject *made = nullptr, *reply_fn = nullptr, *match_fn = nullptr;
    PyObject *reply_name = nullptr, *match_name = nullptr, *reply_record_name = nullptr, *match_record_name = nullptr;
};

// While it lives, the report rules read the fields of a report by column:
// given `token` (the report's list of wire fields) as the report, get()
// answers the field of each name from `values`, the record's fields in its
// declared order as the short road converted them (a column left null reads
// as None), without a record or a dictionary of them.  taken() is false
// when too many reports are being applied at once: then the road stays
// closed.
class ReportView {
public:
    ReportView(PyObject *token, const kv::Record &rec, PyObject *const *values);
    ~ReportView();
    ReportView(const ReportView &) = delete;
    ReportView &operator=(const ReportView &) = delete;
    bool taken() const { return slot_ >= 0; }

private:
    int slot_;
};

// A new trade record of the module's class `cls`.
Obj new_record(kv::GlobalName &cls);

struct State;
struct Event;

// The reply rules of one side.
struct ReportRules {
    Obj (*parse_reply)(const Side &s, nb::handle self, nb::handle obj, nb::handle seq);
    // A fill not seen before; returns the pair (order, fill), or null for a
    // fill the order has applied before (told by the server's number).  `seen` is
    // cleared when the fill reached no order of its own (it contradicted the
    // order its numbers name): a good copy of it is still applied later.
    Obj (*parse_match)(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, nb::handle execid, bool &seen);
    // An order report and a fill of an order's book applied to its state
    // (book.hpp): `creating` on the first event of an order learnt from a
    // report.
    void (*reply)(State &st, const Event &ev, bool creating);
    void (*fill)(State &st, const Event &ev, bool creating);
    // The letters (has2, has_e) an event whose state is `letters_free`
    // leaves, from those of the state before it (in place); null where the
    // rules read no letters.
    void (*letters)(bool &has2, bool &has_e, const Event &ev) = nullptr;
};

extern const ReportRules domestic_rules;
extern const ReportRules foreign_rules;

// ---------------------------------------------------------------- finding an order

// A report contradicts a tracked order when the order has an order number
// and the report another one (an empty one included), when the order names
// an account and the report an empty or another one, or when both name a
// broker and the two differ (white space around them aside).  Such a report
// is never applied to that order.
bool contradicts(nb::handle order, nb::handle report, nb::handle report_orderno);

// The order a report belongs to: the first of `seq_keys` (empty ones
// skipped) that `_SeqData` holds, else the report's order number in
// `_ordernoData`; a candidate the report contradicts is passed over and
// noted in `contradicted`.  One found by its sequence number that has no
// order number yet gives way to the record that holds the report's number
// where the reload listed that one before it was sent: a sequence number
// given again (a prefix the server gave before) never makes two orders
// one.
struct Found {
    Obj order;
    Obj orderno;   // the report's order number
    bool contradicted = false;
    bool other_account = false;   // ... by another account's order under the report's number only
};
Found find_order(nb::handle self, std::initializer_list<nb::handle> seq_keys, nb::handle report);

// Whether `row` is one the working-order reload listed before the new
// order `order` (this engine's) was sent: then they are two orders,
// whatever sequence numbers they share (book.cpp).
bool listed_before(nb::handle self, nb::handle order, nb::handle row);

// Files a record created from a report: under a key no other order holds.
void file_free(nb::handle table, nb::handle key, nb::handle order);

// Files an order made from a report where no other order is (a report that
// missed the order under its numbers never pushes that order out): under
// its sequence number (`seq` without blanks), `network`, `orderno` and its
// account.  Every key is made and hashed before the first is filed: one
// that fails leaves nothing filed.
void register_created(nb::handle self, nb::handle order, nb::handle seq, nb::handle network, nb::handle orderno);

// Drops the book of an order made from a report whose application failed
// (book.cpp).
void drop_book(nb::handle self, nb::handle order);

// Files `order` in `_NetWorkidData` under `key` (with `only_free`, where no
// other order is), noted in its book (note_network, book.cpp): found there
// again when another record of the order becomes one with it.
void file_network(nb::handle self, nb::handle order, nb::handle key, bool only_free);
void note_network(nb::handle self, nb::handle order, nb::handle key);

// An order filed in `_accountData` under its own account (kv::account_key),
// so that it is found when another account's order holds its number in
// `_ordernoData`; and the order a report's account has under its number.
using kv::account_key;
void file_account(nb::handle self, nb::handle order);
Obj find_account(nb::handle self, nb::handle report, nb::handle orderno);

// `order` learns its order number from `report`: filed under it in
// `_ordernoData` (with `replace`, over whatever is there; otherwise only
// where no other order is) and by its account.  Another record of the same
// order held there (a reload's row, or one made from reports before) becomes
// one with it first.
void claim_number(const Side &s, nb::handle self, nb::handle order, nb::handle report, nb::handle orderno,
                  bool replace);

// ---------------------------------------------------------------- reports applied

// What tells a cancel, reduce or change report from another of the same
// order: its kind, order number, quantity before and quantity left, for the
// foreign side the quantity filled, and for a change also its price, order
// type and condition.  Null for other kinds and for a report without order
// number.
Obj reply_key(nb::handle report, nb::handle exectype, bool with_cum);

// A new-order report on an order acknowledged before, or whose starting
// state holds it already, as the side's row says (kit.hpp:
// LateConfirmation).
void late_confirmation(const Side &s, nb::handle self, nb::handle order, nb::handle obj, nb::handle seq);

// Each of `fields` (but those in `except`) the report gives where the order
// has none.
void take_lacking(nb::handle order, nb::handle obj, std::span<const Lacking> fields,
                  std::span<const Lacking> except = {});

// A new fill record from a match report: the listed fields copied, the
// execution id as `matchseq`, `mdate` now.
Obj new_fill(const Side &s, nb::handle obj, nb::handle execid, std::initializer_list<PyObject *> copied);

}  // namespace kv::orderkit
