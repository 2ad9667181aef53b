// The market-data decoder of the domestic quote service: query replies
// (record frames, then an end frame) into the pending replies and the reply
// queues, real-time packages into records for the script's data callbacks.
#include "lumaro.hpp"

#include "quotekit/packages.hpp"

#include <cstring>

namespace lumaro {

PyObject *g_module_dict = nullptr;

nb::object global(const char *name) {
    PyObject *v = PyDict_GetItemString(g_module_dict, name);
    if (!v) kv::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return nb::borrow(v);
}

nb::object get(nb::handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

void set(nb::handle obj, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) kv::throw_python();
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args) {
    PyObject *argv[8];
    std::size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, n, nullptr);
    if (!r) kv::throw_python();
    return nb::steal(r);
}

nb::object call_method(nb::handle obj, const char *name, std::initializer_list<nb::handle> args) {
    return call(get(obj, name), args);
}

bool truth(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) kv::throw_python();
    return t != 0;
}

bool equals_false(nb::handle v) {
    PyObject *r = PyObject_RichCompare(v.ptr(), Py_False, Py_EQ);
    if (!r) kv::throw_python();
    nb::object keep = nb::steal(r);
    return truth(keep);
}

nb::str text(nb::handle v) {
    PyObject *s = PyObject_Str(v.ptr());
    if (!s) kv::throw_python();
    return nb::steal<nb::str>(s);
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::object out = nb::str("");
    for (nb::handle part : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), part.ptr());
        if (!r) kv::throw_python();
        out = nb::steal(r);
    }
    return out;
}

void log(nb::handle self, nb::handle line) {
    nb::object logger = get(self, "logger");
    if (logger.is_none()) return;
    call_method(logger, "log", {line});
}

void report(nb::handle self, nb::handle value) {
    nb::object handler = get(self, "on_error");
    if (handler.is_none()) return;
    call(handler, {value});
}

bool is_x_product(nb::handle id) {
    Py_ssize_t n = PyObject_Length(id.ptr());
    if (n < 0) kv::throw_python();
    if (n <= 5) return false;
    PyObject *c = PySequence_GetItem(id.ptr(), 4);
    if (!c) kv::throw_python();
    nb::object ch = nb::steal(c);
    PyObject *r = PyObject_RichCompare(call_method(ch, "upper", {}).ptr(), nb::str("X").ptr(), Py_EQ);
    if (!r) kv::throw_python();
    nb::object keep = nb::steal(r);
    return truth(keep);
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

Held::Held(nb::handle l) : lock(nb::borrow(l)) { call_method(lock, "acquire", {}); }

Held::~Held() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock.ptr());
    PyErr_Restore(t, v, tb);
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

nb::object build(const Kind &k, std::string_view detail) {
    nb::object fields = kv::quotekit::field_list(detail, '@');
    return call(global(k.record), {fields});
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
    nb::object cb = get(self, kind.callback);
    if (cb.is_none()) return;
    nb::object record = build(kind, r.detail);
    call(cb, {record});
}

void real_time(nb::handle self, std::string_view body) {
    kv::quotekit::for_each_package(body, [&](std::string_view piece, bool last) {
        try {
            package(self, piece, last);
        } catch (nb::python_error &e) {
            report_failure(self, e);
        }
    });
}

}  // namespace

nb::object on_message(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Signature sig{"Lumaro._gavrel_on_message", {"self", "message"}, 2};
    nb::handle a[2];
    kv::bind_fast(sig, args, nargs, kwnames, a);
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
    } catch (nb::python_error &e) {
        report_failure(self, e);
    }
    return nb::none();
}

}  // namespace lumaro
