// The engine skeleton both sides share: the class with its vocabulary and
// nested records, numbering, the packet's two serialisers, the requests on
// their way and the reading of an order answer.
#include "orderkit/book.hpp"

#include "support/args.hpp"
#include "support/lock.hpp"

#include <cstdio>
#include <string>

namespace kv::orderkit {

Kind kind_of(nb::handle exectype) {
    const Texts &t = texts();
    if (equals(exectype, t.new_order)) return Kind::New;
    if (equals(exectype, t.cancel_order)) return Kind::Cancel;
    if (equals(exectype, t.M) || equals(exectype, t.change_order)) return Kind::Change;
    if (equals(exectype, t.delete_order)) return Kind::Reduce;
    return Kind::Other;
}

namespace {

// The order-state vocabulary, in the order of the class body.
const std::pair<const char *, const char *> kVocabulary[] = {
    {"START", "STAR"},
    {"ORDERING", "委託中"},
    {"ORDERINGCANCEL", "取消中"},
    {"ORDERINGDEL", "減量中"},
    {"ORDERINGCHANGE", "改價中"},
    {"ORDERED", "委託成功"},
    {"ORDEREDCANCEL", "刪單成功"},
    {"ORDEREDDEL", "減量成功"},
    {"ORDEREDCHANGE", "改價成功"},
    {"MATCHED", "完全成交"},
    {"MATCHEDPART", "部份成交"},
    {"ORDERED_CODE", "0000"},
    {"ORDEREDCANCEL_CODE", "0002"},
    {"ORDEREDDEL_CODE", "0001"},
    {"ORDEREDCHANGE_CODE", "0006"},
    {"MATCHED_CODE", "0004"},
    {"MATCHEDPART_CODE", "0003"},
    {"ERR1", "委託傳送失敗"},
    {"ERR1_CODE", "ERR1"},
    {"ERR3", "驗章失敗"},
    {"ERR3_CODE", "ERR3"},
    {"ERR2", "尚未開盤,委託傳送失敗"},
    {"ERR2_CODE", "ERR2"},
    {"ERR5", "已收盤,委託傳送失敗"},
    {"ERR5_CODE", "ERR5"},
    {"NEW_ORDER", "0"},
    {"CANCEL_ORDER", "4"},
    {"DELETE_ORDER", "5"},
    {"CHANGE_ORDER", "m"},
    {"ERROR_REPLY", "8"},
    {"PART_MATCH", "1"},
    {"FULL_MATCH", "2"},
    {"ODRSRC", "s"},
    {"ODRMEDIA", ""},
    {"ORDER_SRC", "A"},
    {"INFOR_SRC", "999"},
};

// The sequence field of the trading header is ten bytes wide.
constexpr Py_ssize_t kSeqField = 10;

std::string qual(const Side &s, const char *tail) { return std::string(s.engine) + "." + tail; }

// ---------------------------------------------------------------- packet

// The UTF-8 bytes of one packet value: a text as it is, anything else in its
// str() form.
void append_value(std::string &out, PyObject *v) {
    Obj text;
    if (!PyUnicode_Check(v)) {
        text = own(PyObject_Str(v));
        v = text.ptr();
    }
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(v, &n);   // strict: lone surrogates raise
    if (!p) fail();
    out.append(p, (std::size_t) n);
}

// The packet body: each of the packet's fields followed by 0x01.  With
// `refuse_separator`, a field whose bytes hold 0x01 themselves is refused
// by name: it would shift every later field.
nb::bytes packet_body(const Side &s, nb::handle obj, bool refuse_separator) {
    std::string out;
    out.reserve(256);
    for (std::size_t i = 0; i < s.packet_fields.size(); ++i) {
        const PacketField &f = s.packet_fields[i];
        Obj v = get(obj, s.state->packet_names[i]);
        const std::size_t from = out.size();
        append_value(out, v.ptr());
        if (refuse_separator && out.find('\x01', from) != std::string::npos)
            kv::raise(PyExc_ValueError, std::string("packet field '") + f.name +
                                            "' holds the byte 0x01, which separates the fields of the packet");
        out.push_back('\x01');
    }
    return nb::bytes(out.data(), out.size());
}

// ---------------------------------------------------------------- numbering

// The engine's lock held as `with self._lock:` holds it.
kv::Held hold_lock(nb::handle self) { return kv::Held(get(self, names()._lock)); }

// The serial in decimal, at least four digits.
Obj padded(nb::handle serial) {
    if (PyLong_CheckExact(serial.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(serial.ptr(), &overflow);
        if (!overflow && v >= 0) {
            char buf[32];
            const int n = std::snprintf(buf, sizeof buf, "%04lld", v);
            return own(PyUnicode_FromStringAndSize(buf, n));
        }
    }
    Obj spec = own(PyUnicode_FromString("04d"));
    return own(PyObject_Format(serial.ptr(), spec.ptr()));
}

Obj next_seq(nb::handle self) {
    const Names &n = names();
    kv::Held held = hold_lock(self);
    Obj serial = add(get(self, n._order_current_serial), nb::int_(1));
    put(self, n._order_current_serial, serial);
    return own(PyUnicode_Concat(get(self, n._beginseq).ptr(), padded(serial).ptr()));
}

// ---------------------------------------------------------------- requests

// The product kind told by the legs: one leg "1" for a future ("F") and "2"
// otherwise, two legs "3" and "4".
PyObject *leg_kind(nb::handle obj) {
    Obj second = get(obj, names().symbol2);
    const bool spread = !second.is_none() && !equals(second, texts().empty);
    const bool future = equals(get(obj, names().putorcall), texts().F);
    return texts().kind[(spread ? 2 : 0) + (future ? 0 : 1)];
}

// A packet field the tracked order holds as a number: Common.parse_number
// (`whole`) or Common.parse_float of it; a value that is none is refused
// with the field's name.
Obj number_of(const Side &s, nb::handle obj, PyObject *name, bool whole) {
    Obj given = get(obj, name);
    PyObject *v = whole ? s.state->common.parse_number(given.ptr()) : s.state->common.parse_float(given.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) fail();
    PyErr_Clear();
    Obj shown = own(PyObject_Repr(given.ptr()));
    kv::raise(PyExc_ValueError, std::string(PyUnicode_AsUTF8(name)) + " " + PyUnicode_AsUTF8(shown.ptr()) +
                                    (whole ? " is not a whole number" : " is not a number"));
}

// What a new order's tracked copy holds as numbers, read before its
// sequence number is used.
struct Numbers {
    Obj qty, price, stopprice;
};

void track_new(const Side &s, nb::handle self, nb::handle obj, nb::handle seq, const Numbers &num) {
    Obj order = new_record(s.state->order_record);
    const Texts &t = texts();
    for (std::size_t i = 0; i < s.new_order.size(); ++i) {
        PyObject *name = s.state->track_names[i];
        switch (s.new_order[i].src) {
            case Src::Seq: put(order, name, seq); break;
            case Src::Time: put(order.ptr(), name, now().time); break;
            case Src::Stamp: put(order.ptr(), name, now().stamp); break;
            case Src::Date: put(order.ptr(), name, now().date); break;
            case Src::Packet: copy(order, obj, name); break;
            case Src::Qty: put(order, name, num.qty); break;
            case Src::Price: put(order, name, name == names().stopprice ? num.stopprice : num.price); break;
            case Src::Zero: put(order.ptr(), name, t.zero); break;
            case Src::Start: put(order.ptr(), name, t.start); break;
            case Src::Ordering: put(order.ptr(), name, t.ordering); break;
            case Src::One: put(order.ptr(), name, t.one); break;
            case Src::LegKind: put(order.ptr(), name, leg_kind(obj)); break;
        }
    }
    file(table(self, names()._SeqData), seq, order);
    mark_own(self, order);
}

void track_request(const Side &s, Kind kind, nb::handle self, nb::handle obj, nb::handle seq, nb::handle price) {
    const Names &n = names();
    const Texts &t = texts();
    Obj key = get(obj, n.orderno);
    Obj order = own(PyObject_GetItem(table(self, n._ordernoData).ptr(), key.ptr()));
    // Another account's order under that number: the request's own.
    if (truth(get(obj, n.investoracno)) && contradicts(order, obj, key)) {
        Obj mine = find_account(self, obj, key);
        if (!mine.ptr()) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            fail();
        }
        order = mine;
    }
    // What a reduction cuts, to tell its acknowledgement.
    Obj cut = nb::borrow(t.zero);
    if (kind == Kind::Reduce) {
        PyObject *q = s.state->common.parse_number(get(obj, n.orderqty).ptr());
        if (q)
            cut = nb::steal(q);
        else
            PyErr_Clear();
    }
    Event request;
    request.request = kind;
    request.seq = nb::borrow(seq);
    request.cut = cut;
    // A cancel or change starts the history again; a reduction keeps it.
    if (kind != Kind::Reduce) {
        request.history = {get(order, n.rawstatus), nb::borrow(t.one)};
        put(order.ptr(), n.rawstatus, t.one);
    }
    // A price change carries the terms it asks for (the price, type and
    // condition), which the order shows while it is on its way.
    if (kind == Kind::Change) {
        request.price = price.ptr() ? nb::borrow(price) : get(obj, n.price);
        request.terms.resize(s.terms.size());
        for (std::size_t i = 0; i < s.terms.size(); ++i) {
            PyObject *name = n.*s.terms[i].field;
            if (name == n.price)
                request.terms[i] = request.price;
            else if (name == n.ordertype || name == n.ordercondition)
                request.terms[i] = get(obj, name);
        }
    } else {
        request.price = nb::none();
    }
    request.note.was = get(order, n.note);
    copy(order, obj, n.note);
    request.note.put = get(order, n.note);
    file(table(self, n._NewSeqData), seq, order);
    // On its way: its status, where the order stands now.
    place_request(s, self, order, std::move(request));
}

// `a, b = value`
std::pair<Obj, Obj> two_of(Obj value) {
    Obj seq = own(PySequence_Tuple(value.ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n > 2) kv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        kv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    return {nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

nb::object order_send(const Side &s, nb::handle self, nb::handle obj) {
    // Everything that can refuse the packet comes before its number is used.
    nb::bytes body = packet_body(s, obj, true);
    Obj exectype = get(obj, names().exectype);
    const Kind kind = kind_of(exectype);
    Numbers num;
    if (kind == Kind::New) {
        // The tracked copy computes with the quantity: a number, whatever the
        // packet carries; and holds the prices as numbers where the side
        // says so.
        num.qty = number_of(s, obj, names().orderqty, true);
        if (s.numeric_prices) {
            num.price = number_of(s, obj, names().price, false);
            num.stopprice = number_of(s, obj, names().stopprice, false);
        }
    } else if (kind == Kind::Change && s.numeric_prices) {
        num.price = number_of(s, obj, names().price, false);
    }

    Obj seq = next_seq(self);
    Py_ssize_t len = 0;
    const char *p = PyUnicode_AsUTF8AndSize(seq.ptr(), &len);
    if (!p) fail();
    // The header carries ten bytes of it; a longer number would reach the
    // server cut to an earlier order's number.
    if (len > kSeqField)
        kv::raise(PyExc_ValueError, "sequence number '" + std::string(p, (std::size_t) len) +
                                        "' does not fit the 10-byte sequence field of the frame header");

    if (kind == Kind::New)
        track_new(s, self, obj, seq, num);
    else if (kind != Kind::Other)
        track_request(s, kind, self, obj, seq, num.price);

    Obj spec = s.state->service_spec.value();
    Obj code = get(spec, s.state->order_function);
    Obj build = get(spec, names().msg);
    Obj seq_bytes = own(PyBytes_FromStringAndSize(p, len));
    auto [frame, plain] = two_of(call(build, {code, seq_bytes, body}));
    return nb::make_tuple(seq, frame, plain);
}

// ---------------------------------------------------------------- order answer

nb::object parse_error(const Side &side, nb::handle self, nb::handle returncode, nb::handle message,
                       nb::handle seq) {
    const Names &n = names();
    if (!truth(seq)) return nb::none();
    Obj order = lookup(table(self, n._SeqData), seq);
    // A refused cancel, change or reduction is marked on the order it concerns.
    if (!order.ptr()) order = lookup(table(self, n._NewSeqData), seq);
    if (!order.ptr()) return nb::none();
    Obj text = own(PyUnicode_Concat(texts().refused_head, returncode.ptr()));
    text = own(PyUnicode_Concat(text.ptr(), texts().blank));
    text = own(PyUnicode_Concat(text.ptr(), message.ptr()));
    refuse(side, self, order, seq, text);
    put(order.ptr(), n.mdate, now().stamp);
    return order;
}

// ---------------------------------------------------------------- bindings

// The engine's methods: each serves the side whose class it belongs to.

nb::object init(const Side &side, kv::Args a) {
    const Names &n = names();
    for (PyObject *t : {n._SeqData, n._NewSeqData, n._ordernoData, n._matchData, n._NetWorkidData})
        put(a[0], t, nb::dict());
    put(a[0].ptr(), n._order_current_serial, texts().zero);
    Obj threading = side.state->threading.value();
    put(a[0], n._lock, call_method(threading, "Lock", {}));
    put(a[0].ptr(), n._beginseq, texts().empty);
    // The last serial given out under each prefix used before.
    put(a[0], n._beginseqData, nb::dict());
    // The rows the last working-order reload filed (the trading service's).
    put(a[0], n._reloadData, nb::dict());
    // Every order by (broker, account, order number): found by its own
    // reports and requests when another account's order holds its number.
    put(a[0], n._accountData, nb::dict());
    return nb::none();
}

nb::object set_beginseq(const Side &, kv::Args a) {
    kv::require_exact(a[1], &PyUnicode_Type, "seq");
    Obj prefix = strip(a[1]);
    if (!truth(prefix)) return nb::none();
    // A prefix given again continues its own serial where it stopped, so
    // that no number is ever given out twice.
    const Names &n = names();
    kv::Held held = hold_lock(a[0]);
    Obj serials = table(a[0], n._beginseqData);
    file(serials, get(a[0], n._beginseq), get(a[0], n._order_current_serial));
    Obj serial = lookup(serials, prefix);
    put(a[0], n._beginseq, prefix);
    put(a[0].ptr(), n._order_current_serial, serial.ptr() ? serial.ptr() : texts().zero);
    return nb::none();
}

nb::object getseq(const Side &, kv::Args a) { return next_seq(a[0]); }

nb::object send(const Side &side, kv::Args a) { return order_send(side, a[0], a[1]); }

nb::object reply(const Side &side, kv::Args a) { return side.rules->parse_reply(side, a[0], a[1], a[2]); }

nb::object apply_match(const Side &side, nb::handle self, nb::handle obj, nb::handle seq) {
    // Only a non-empty execution id tells a fill seen before; an empty
    // one tells nothing, so each such fill is applied.
    Obj execid = get(obj, names().execid);
    const bool named = truth(execid);
    if (named && lookup(table(self, names()._matchData), execid).ptr()) return nb::none();
    bool seen = true;
    Obj pair = side.rules->parse_match(side, self, obj, seq, execid, seen);
    if (!pair.ptr()) return nb::none();   // a fill applied before
    // Marked as seen only once applied: a fill whose application failed
    // is applied when it comes again.  One that reached no order of its own
    // is a repeat only for the record it made (its book knows it).
    if (named && seen) file(table(self, names()._matchData), execid, PyTuple_GET_ITEM(pair.ptr(), 1));
    return pair;
}

nb::object match(const Side &side, kv::Args a) { return apply_match(side, a[0], a[1], a[2]); }

// ---------------------------------------------------------------- the short road

const Side *g_road_side = nullptr;   // the side this module's engine serves

// Whether `logic` would run the kit's own `fn` (found as `fn_name`) on a
// record of the kit's own class `rec` (found on `cls` as `rec_name`).
bool road_open(const Engine &e, PyObject *cls, PyObject *logic, PyObject *fn_name, PyObject *fn, PyObject *rec_name,
               kv::Record &rec) {
    if (cls != e.made || reinterpret_cast<PyObject *>(Py_TYPE(logic)) != cls) return false;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    if (_PyType_Lookup(tp, rec_name) != rec.cls || !kv::record_intact(rec)) return false;
    if (_PyType_Lookup(tp, fn_name) != fn) return false;
    // An attribute of the instance under the method's name would be called instead.
    PyObject *d = plain_dict(logic);
    if (!d) return false;
    PyObject *own_attr = PyDict_GetItemWithError(d, fn_name);
    if (!own_attr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return own_attr == nullptr;
}

template <bool Match>
PyObject *road(PyObject *cls, PyObject *logic, PyObject *fields, PyObject *seq) {
    const Side &s = *g_road_side;
    const Engine &e = *s.state;
    kv::Record &rec = Match ? *s.match_table : *s.reply_table;
    if (!PyList_CheckExact(fields)) return nullptr;
    if (!road_open(e, cls, logic, Match ? e.match_name : e.reply_name, Match ? e.match_fn : e.reply_fn,
                   Match ? e.match_record_name : e.reply_record_name, rec))
        return nullptr;
    // The record's fields, converted as its class converts them, one per
    // column; the rules read them by column with the list as the report.
    constexpr std::size_t kMax = 64;
    const std::size_t count = rec.columns.size();
    if (count > kMax) return nullptr;
    PyObject *values[kMax] = {};
    struct Release {
        PyObject **values;
        std::size_t count;
        ~Release() {
            for (std::size_t i = 0; i < count; ++i) Py_XDECREF(values[i]);
        }
    } release{values, count};
    try {
        ReportView reading(fields, rec, values);
        if (!reading.taken()) return nullptr;
        kv::Sink sink{nullptr, true};
        sink.columns = values;
        sink.column_names = rec.names;
        sink.column_count = count;
        if (!kv::fill_record(rec, sink, nullptr, fields)) fail();
        nb::handle report(fields);
        Obj out = Match ? apply_match(s, logic, report, seq) : s.rules->parse_reply(s, logic, report, seq);
        return out.release().ptr();
    } catch (nb::python_error &err) {
        err.restore();
        return nullptr;
    }
}

// A word of the trading service to the engine `logic`: 1 when done, 0 when
// `logic` is not an engine this module made, -1 with the error set.
template <class Word>
int told(PyObject *logic, Word &&word) {
    const Side &s = *g_road_side;
    if (reinterpret_cast<PyObject *>(Py_TYPE(logic)) != s.state->made) return 0;
    try {
        word(s);
        return 1;
    } catch (nb::python_error &err) {
        err.restore();
        return -1;
    }
}

// The request's write failed.
int withdraw_road(PyObject *logic, PyObject *seq) {
    return told(logic, [&](const Side &s) { withdraw(s, logic, seq); });
}

// The connection dropped.
int withdraw_open_road(PyObject *logic) {
    return told(logic, [&](const Side &s) { withdraw_open(s, logic); });
}

const ReportRoad kRoad{&road<false>, &road<true>, &withdraw_road, &withdraw_open_road};

nb::object error(const Side &side, kv::Args a) { return parse_error(side, a[0], a[1], a[2], a[3]); }

nb::object to_bytes(const Side &side, kv::Args a) { return packet_body(side, a[1], false); }

nb::object to_str(const Side &s, kv::Args a) {
    // Each signed field's text followed by one blank.
    nb::list parts;
    for (std::size_t i = 0; i < s.packet_fields.size(); ++i) {
        if (!s.packet_fields[i].signed_) continue;
        Obj v = get(a[1], s.state->packet_names[i]);
        parts.append(PyUnicode_Check(v.ptr()) ? v : own(PyObject_Str(v.ptr())));
        parts.append(nb::handle(texts().blank));
    }
    return own(PyUnicode_Join(texts().empty, parts.ptr()));
}

// The packet: every field at its default, the source markers read from
// the engine class as it is now.
nb::object packet_init(const Side &s, kv::Args a) {
    Obj cls;
    // A new packet gets the whole table of defaults in one copy.
    PyObject *d = plain_dict(a[0].ptr());
    if (d && PyDict_GET_SIZE(d) == 0 && s.state->packet_tmpl) {
        if (PyDict_Update(d, s.state->packet_tmpl) < 0) fail();
        for (std::size_t i = 0; i < s.packet_fields.size(); ++i) {
            if (s.packet_fields[i].def != Default::Class) continue;
            if (!cls.ptr()) cls = s.state->engine.value();
            put(a[0], s.state->packet_names[i], get(cls, s.state->packet_constants[i]));
        }
        return nb::none();
    }
    for (std::size_t i = 0; i < s.packet_fields.size(); ++i) {
        const PacketField &f = s.packet_fields[i];
        PyObject *name = s.state->packet_names[i];
        switch (f.def) {
            case Default::Text: put(a[0].ptr(), name, texts().empty); break;
            case Default::Zero: put(a[0].ptr(), name, texts().zero); break;
            case Default::No: put(a[0].ptr(), name, s.state->no); break;
            case Default::ZeroText: put(a[0].ptr(), name, s.state->zero_text); break;
            case Default::Class:
                if (!cls.ptr()) cls = s.state->engine.value();
                put(a[0], name, get(cls, s.state->packet_constants[i]));
                break;
        }
    }
    return nb::none();
}

void define_side(nb::module_ m, const Side &s) {
    nb::dict attrs;
    for (const auto &[name, value] : kVocabulary) attrs[name] = nb::str(value);

    nb::dict packet;
    using kv::Wording;
    kv::define_all(m, qual(s, s.packet).c_str(), packet,
                   {{{"__init__", {"self"}, 1, Wording::Python}, {s, packet_init}}});
    attrs[s.packet] = kv::make_class(m, qual(s, s.packet).c_str(), packet);
    attrs[s.reply_report] = s.reply_class(m);
    attrs[s.match_report] = s.match_class(m);

    kv::define_all(m, s.engine, attrs,
                   {
                       {{"__init__", {"self"}, 1, Wording::Python}, {s, init}},
                       {{"set_beginseq", {"self", "seq"}, 2, Wording::Python}, {s, set_beginseq}},
                       {{"order_send", {"self", "obj"}, 2, Wording::Python}, {s, send}},
                       {{"parse_reply", {"self", "obj", "seq"}, 3, Wording::Python}, {s, reply}},
                       {{"parse_match", {"self", "obj", "seq"}, 3, Wording::Python}, {s, match}},
                       {{"parse_error", {"self", "returncode", "message", "seq"}, 4, Wording::Python}, {s, error}},
                       {{"convert_to_bytes", {"self", "obj"}, 2, Wording::Python}, {s, to_bytes}},
                       {{"convert_to_str", {"self", "obj"}, 2, Wording::Python}, {s, to_str}},
                       {{"getseq", {"self"}, 1, Wording::Python}, {s, getseq}},
                   });
    nb::object cls = kv::make_class(m, s.engine, attrs);
    m.attr(s.engine) = cls;
    Engine &e = *s.state;
    e.made = cls.inc_ref().ptr();
    e.reply_name = intern("parse_reply");
    e.match_name = intern("parse_match");
    e.reply_record_name = intern(s.reply_report);
    e.match_record_name = intern(s.match_report);
    auto *tp = reinterpret_cast<PyTypeObject *>(e.made);
    e.reply_fn = Py_XNewRef(_PyType_Lookup(tp, e.reply_name));
    e.match_fn = Py_XNewRef(_PyType_Lookup(tp, e.match_name));
    if (!e.reply_fn || !e.match_fn) kv::raise(PyExc_RuntimeError, std::string(s.engine) + ": report methods missing");
    g_road_side = &s;
    // The capsule keeps a pointer to its name: one for the life of the process.
    static const std::string capsule_name = std::string(nb::str(m.attr("__name__")).c_str()) + "._report_road";
    m.attr("_report_road") = own(PyCapsule_New(const_cast<ReportRoad *>(&kRoad), capsule_name.c_str(), nullptr));
}

}  // namespace

void define_engine(nb::module_ m, Side &side) {
    kv::register_module(m);
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("threading") = nb::module_::import_("threading");
    kv::reexport(m, "korvane.core.common");
    kv::reexport(m, "korvane.core.gavrel");
    kv::reexport(m, side.records_module);
    init_names();
    g_side = &side;
    side.state->common.bind(m);
    for (const PacketField &f : side.packet_fields) {
        side.state->packet_names.push_back(intern(f.name));
        side.state->packet_constants.push_back(f.constant ? intern(f.constant) : nullptr);
    }
    for (const TrackField &f : side.new_order) side.state->track_names.push_back(intern(f.name));
    side.state->reduce_code = intern(side.reduce_code);
    side.state->no = intern("N");
    side.state->zero_text = intern("0");
    side.state->order_function = intern(side.order_function);
    PyObject *tmpl = PyDict_New();
    if (!tmpl) fail();
    for (std::size_t i = 0; i < side.packet_fields.size(); ++i) {
        PyObject *v = Py_None;   // a class constant is read at each build
        switch (side.packet_fields[i].def) {
            case Default::Text: v = texts().empty; break;
            case Default::Zero: v = texts().zero; break;
            case Default::No: v = side.state->no; break;
            case Default::ZeroText: v = side.state->zero_text; break;
            case Default::Class: break;
        }
        if (PyDict_SetItem(tmpl, side.state->packet_names[i], v) < 0) fail();
    }
    side.state->packet_tmpl = tmpl;
    side.state->engine.bind(m, side.engine);
    side.state->order_record.bind(m, side.order_record);
    side.state->match_record.bind(m, side.match_record);
    side.state->service_spec.bind(m, "ServiceSpec");
    side.state->threading.bind(m, "threading");
    define_side(m, side);
}

}  // namespace kv::orderkit
