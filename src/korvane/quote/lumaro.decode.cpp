// The market-data decoder of the domestic quote service: query replies
// (record frames, then an end frame) into the pending replies and the reply
// queues, real-time packages into records for the script's data callbacks.
#include "lumaro.hpp"

#include "quotekit/domestic.hpp"
#include "quotekit/packages.hpp"
#include "support/globals.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace lumaro {

kv::ModuleGlobals *g_globals = nullptr;

nb::object global(const char *name) { return g_globals->get(name); }

nb::object call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args) {
    return call(get(obj, name), args);
}

void drain(nb::handle q) {
    static PyObject *empty = nullptr;
    nb::handle empty_cls = kv::imported(empty, "queue", "Empty");
    nb::object get_nowait = get(q, "get_nowait");
    for (;;) {
        PyObject *r = PyObject_CallNoArgs(get_nowait.ptr());
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(empty_cls.ptr())) kv::throw_python();
        PyErr_Clear();
        return;
    }
}

const Kind kKindTable[kKinds] = {
    {{"21", "51", "X020"}, "DTickDataTrade", "i020_temp", "i020_queue", "on_tick_data_trade"},
    {{"25", "55", "X021"}, "DTickDataHighLow", "i021_temp", "i021_queue", "on_tick_data_high_low"},
    {{"27", "57", nullptr}, "DTickDataBeforeTrade", "i022_temp", "i022_queue", "on_tick_data_before_trade"},
    {{"26", "56", nullptr}, "DTickDataOpen", "i023_temp", "i023_queue", "on_tick_data_open"},
    {{"22", "52", "X080"}, "DTickDataBidOffer", "i080_temp", "i080_queue", "on_tick_data_bid_offer"},
    {{"28", "58", nullptr}, "DTickDataBeforeBidOffer", "i082_temp", "i082_queue", "on_tick_data_before_bid_offer"},
    {{"15", "X060", nullptr}, "DIndexData", "i060_temp", "i060_queue", "on_index_data"},
    {{"33", "63", nullptr}, "DTickDataSettle", "i072_temp", "i072_queue", "on_tick_data_settle"},
};

int kind_of(std::string_view code) {
    for (int k = 0; k < kKinds; ++k)
        for (const char *c : kKindTable[k].codes)
            if (c && code == c) return k;
    return -1;
}

void forget_replies(nb::handle self) {
    for (const Kind &k : kKindTable) {
        set(self, k.slot, nb::none());
        drain(get(self, k.queue));
    }
}

namespace {

constexpr std::size_t kHeader = 50;
constexpr char kEnd = '\n';
constexpr unsigned char kHeadReal = 0x23, kHeadQuery = 0x24;

// ------------------------------------------------------------------ records
//
// While the record class in this module's namespace is the one the record
// module made (its constructor, creation and attribute store untouched) and
// the record module's `Common` is the original with its original readers, a
// record is filled straight from the package bytes: texts from their slices,
// prices and quantities read from the digits.  Anything else (a replaced
// class or reader, a package the fast reading does not cover) goes through
// the class call with the field list, which gives the same record or error.

namespace domestic = kv::quotekit::domestic;

struct Fast {
    std::span<const kv::Slot> slots;
    bool own_matches = false;        // the trade's further matches follow element 9
    PyObject *cls = nullptr;         // the record class as made
    PyObject *init = nullptr;        // its __init__
    newfunc tp_new = nullptr;
    unsigned int tag = 0;
    std::vector<PyObject *> names;   // interned field names
    Py_ssize_t need = 0;             // elements the table reads
};

Fast g_fast[kKinds];
PyObject *g_record_dict = nullptr;   // the record module's namespace
PyObject *g_common = nullptr;        // its Common as imported
PyObject *g_parse_float = nullptr, *g_parse_number = nullptr;
unsigned int g_common_tag = 0;
PyObject *g_empty = nullptr;

// The names of the hot path: `Common` of the record module, the record
// classes of this module, the callbacks (interned).
kv::GlobalName g_common_name;
kv::GlobalName g_record_name[kKinds];
PyObject *g_callback_key[kKinds];

bool common_intact() {
    PyObject *c = g_common_name.get();
    if (!c) {
        PyErr_Clear();
        return false;
    }
    if (c != g_common) return false;
    auto *tp = reinterpret_cast<PyTypeObject *>(c);
    if (tp->tp_version_tag != 0 && tp->tp_version_tag == g_common_tag) return true;
    PyObject *f = PyObject_GetAttrString(c, "parse_float");
    PyObject *n = PyObject_GetAttrString(c, "parse_number");
    const bool same = f == g_parse_float && n == g_parse_number;
    Py_XDECREF(f);
    Py_XDECREF(n);
    PyErr_Clear();
    if (same) g_common_tag = tp->tp_version_tag;
    return same;
}

bool class_intact(Fast &f, PyObject *cls) {
    if (cls != f.cls) return false;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    if (tp->tp_version_tag != 0 && tp->tp_version_tag == f.tag) return true;
    if (tp->tp_new != f.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    PyObject *init = PyObject_GetAttrString(cls, "__init__");
    const bool same = init == f.init;
    Py_XDECREF(init);
    PyErr_Clear();
    if (same) f.tag = tp->tp_version_tag;
    return same;
}

// [-]digits[.digits]: what the interpreter's float reader reads to the same
// value as the C library's.
bool plain_decimal(std::string_view s, bool fraction) {
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (!digits) return false;
    if (i == s.size()) return true;
    if (!fraction || s[i] != '.') return false;
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    return frac && i == s.size();
}

// A plain decimal of at most 15 significant digits and 22 decimals is
// mantissa / 10^decimals with both exact in a double, so one division gives
// the correctly rounded value, as the interpreter's reader does; longer
// texts go to that reader.
PyObject *read_float(std::string_view s) {
    if (s.size() < 40 && plain_decimal(s, true)) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const bool neg = s[0] == '-';
        std::uint64_t mant = 0;
        int digits = 0, decimals = 0;
        bool after = false;
        for (char c : s.substr(neg)) {
            if (c == '.') {
                after = true;
                continue;
            }
            if (digits || c != '0') ++digits;
            mant = mant * 10 + std::uint64_t(c - '0');
            decimals += after;
            if (digits > 15) break;
        }
        if (digits <= 15 && decimals <= 22) {
            double d = double(mant) / kPow10[decimals];
            return PyFloat_FromDouble(neg ? -d : d);
        }
        char buf[48];
        std::memcpy(buf, s.data(), s.size());
        buf[s.size()] = 0;
        double d = PyOS_string_to_double(buf, nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(d);
    }
    nb::object t = kv::quotekit::text_of(s);
    return kv::parse_float(t.ptr());
}

PyObject *read_number(std::string_view s) {
    if (s.size() < 19 && plain_decimal(s, false)) {
        long long v = 0;
        for (char c : s.substr(s[0] == '-')) v = v * 10 + (c - '0');
        return PyLong_FromLongLong(s[0] == '-' ? -v : v);
    }
    nb::object t = kv::quotekit::text_of(s);
    return kv::parse_number(t.ptr());
}

// The record straight from the fields, or a null object when the fast road
// does not apply.
nb::object fast_record(Fast &f, PyObject *cls, std::string_view detail) {
    if (!f.cls || !class_intact(f, cls) || !common_intact()) return {};
    std::string_view fields[64];
    Py_ssize_t n = 0;
    std::size_t from = 0;
    for (;;) {
        if (n == 64) return {};
        std::size_t to = detail.find('@', from);
        if (to == std::string_view::npos) {
            fields[n++] = detail.substr(from);
            break;
        }
        fields[n++] = detail.substr(from, to - from);
        from = to + 1;
    }
    if (n < f.need || (f.own_matches && n > 11)) return {};
    nb::object rec = nb::steal(f.tp_new(reinterpret_cast<PyTypeObject *>(cls), g_empty, nullptr));
    if (!rec.ptr()) kv::throw_python();
    for (std::size_t i = 0; i < f.slots.size(); ++i) {
        const kv::Slot &sl = f.slots[i];
        nb::object v;
        if (sl.from == kv::From::Own) {
            v = nb::steal(PyList_New(0));
        } else {
            std::string_view raw = fields[sl.index];
            switch (sl.conv) {
                case kv::Conv::ParseFloat: v = nb::steal(read_float(raw)); break;
                case kv::Conv::ParseNumber: v = nb::steal(read_number(raw)); break;
                default: v = kv::quotekit::text_of(raw); break;
            }
        }
        if (!v.ptr() || PyObject_GenericSetAttr(rec.ptr(), f.names[i], v.ptr()) < 0) kv::throw_python();
    }
    return rec;
}

nb::object build(const Kind &k, std::string_view detail) {
    const int i = int(&k - kKindTable);
    PyObject *found = g_record_name[i].get();
    if (!found) kv::throw_python();
    nb::object cls = nb::borrow(found);
    nb::object rec = fast_record(g_fast[&k - kKindTable], cls.ptr(), detail);
    if (rec.is_valid()) return rec;
    nb::object fields = kv::quotekit::field_list(detail, '@');
    return call(cls, {fields});
}

// A failure of one frame, or of one package: reported and logged; a failure
// of the report itself leaves the handler.
void report_failure(nb::handle self, nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object line = concat({nb::str("gavrel_on_message -Exception "), text(e.value())});
    report(self, line);
    log(self, line);
}

void reply_frame(nb::handle self, std::string_view body) {
    kv::quotekit::Record r = kv::quotekit::split_code(body);
    int k = kind_of(r.code);
    if (k < 0) return;
    const Kind &kind = kKindTable[k];
    if (r.detail.empty()) {   // the end of a reply
        nb::object pending = get(self, kind.slot);
        call_method(get(self, kind.queue), "put", {pending});
        set(self, kind.slot, nb::none());
        return;
    }
    set(self, kind.slot, build(kind, r.detail));
}

void package(nb::handle self, std::string_view piece, bool last) {
    if (piece.empty()) {
        // "||": no kind code to read.  A body that ends in "|" leaves an
        // empty last piece, which is nothing.
        if (last) return;
        kv::raise(PyExc_IndexError, "string index out of range");
    }
    kv::quotekit::Record r = kv::quotekit::split_code(piece);
    if (r.detail.empty()) return;   // a kind code alone
    int k = kind_of(r.code);
    if (k < 0) return;
    const Kind &kind = kKindTable[k];
    PyObject *found = PyObject_GetAttr(self.ptr(), g_callback_key[k]);
    if (!found) kv::throw_python();
    nb::object cb = nb::steal(found);
    if (cb.is_none()) return;
    nb::object record = build(kind, r.detail);
    call(cb, {record});
}

// A failure of the report of a package's failure: it leaves the handler,
// past the frame's own guard.
struct ReportFailed {
    nb::python_error error;
};

void real_time(nb::handle self, std::string_view body) {
    kv::quotekit::for_each_package(body, [&](std::string_view piece, bool last) {
        try {
            package(self, piece, last);
        } catch (nb::python_error &e) {
            try {
                report_failure(self, e);
            } catch (nb::python_error &failed) {
                if (!failed.matches(PyExc_Exception) || &failed == &e) throw;   // not ours to wrap
                throw ReportFailed{std::move(failed)};
            }
        }
    });
}

}  // namespace

void bind_records(nb::module_ self_module, nb::module_ records) {
    g_record_dict = PyModule_GetDict(records.ptr());
    Py_INCREF(records.ptr());   // kept for the life of the process
    g_empty = PyTuple_New(0);
    g_common_name.bind(records, "Common");
    for (int k = 0; k < kKinds; ++k) {
        g_record_name[k].bind(self_module, kKindTable[k].record);
        g_callback_key[k] = PyUnicode_InternFromString(kKindTable[k].callback);
    }
    g_common = PyDict_GetItemString(g_record_dict, "Common");
    if (!g_common) kv::raise(PyExc_ImportError, "the record module has no Common");
    Py_INCREF(g_common);
    g_parse_float = get(g_common, "parse_float").release().ptr();
    g_parse_number = get(g_common, "parse_number").release().ptr();
    g_common_tag = reinterpret_cast<PyTypeObject *>(g_common)->tp_version_tag;
    const std::span<const kv::Slot> tables[kKinds] = {
        domestic::kTrade, domestic::kHighLow, domestic::kBeforeTrade, domestic::kOpen,
        domestic::kBook,  domestic::kBook,    domestic::kIndex,       domestic::kSettle};
    for (int k = 0; k < kKinds; ++k) {
        Fast &f = g_fast[k];
        f.slots = tables[k];
        f.own_matches = k == 0;
        PyObject *cls = PyDict_GetItemString(g_record_dict, kKindTable[k].record);
        if (!cls) continue;   // no fast road for a record the module lacks
        Py_INCREF(cls);
        f.cls = cls;
        f.init = get(cls, "__init__").release().ptr();
        f.tp_new = reinterpret_cast<PyTypeObject *>(cls)->tp_new;
        f.tag = reinterpret_cast<PyTypeObject *>(cls)->tp_version_tag;
        for (const kv::Slot &sl : f.slots) {
            f.names.push_back(PyUnicode_InternFromString(sl.name));
            if (sl.from == kv::From::List && sl.index + 1 > f.need) f.need = sl.index + 1;
        }
    }
}

nb::object on_message(kv::Args a) {
    nb::handle self = a[0];
    try {
        Py_buffer view;
        if (PyObject_GetBuffer(a[1].ptr(), &view, PyBUF_SIMPLE) < 0) kv::throw_python();
        struct Release {
            Py_buffer *v;
            ~Release() { PyBuffer_Release(v); }
        } release{&view};
        std::string_view frame(static_cast<const char *>(view.buf), std::size_t(view.len));
        if (frame.size() < kHeader)
            kv::raise(kv::struct_error().ptr(), "unpack requires a buffer of 50 bytes");
        kv::quotekit::check_utf8(frame.substr(kHeader));
        std::string_view body = kv::quotekit::body_of(frame, kHeader, kEnd);
        const unsigned char head = static_cast<unsigned char>(frame[0]);
        if (head == kHeadQuery) reply_frame(self, body);
        else if (head == kHeadReal) real_time(self, body);
    } catch (ReportFailed &r) {
        throw std::move(r.error);
    } catch (nb::python_error &e) {
        report_failure(self, e);
    }
    return nb::none();
}

}  // namespace lumaro
