// Frame layouts and builders of the three TCP channels, and the server entry.
//
// Every frame: a 50-byte header whose bytes 48-49 hold the body length (in
// the byte order opposite to the host's), the body, one end byte.  The
// classes are constant holders: builders are called on the class and return
// one complete frame as bytes.
#include "support/args.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"

#include <cstring>

namespace nb = nanobind;

namespace {

// `Common` and `function` arrive in the module's namespace from the common
// module and are read there at every call.
struct State {
    kv::GlobalName common;
    kv::GlobalName function;
};
State state;

constexpr std::size_t kHeaderLength = 50;

nb::bytes to_bytes(const std::string &s) { return nb::bytes(s.data(), s.size()); }

// Bytes of any buffer object, as a concatenation with bytes would take them.
std::string buffer_bytes(nb::handle v) {
    Py_buffer view;
    if (PyObject_GetBuffer(v.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        kv::raise(PyExc_TypeError, "can't concat " + kv::type_name_of(v) + " to bytes");
    }
    std::string out(static_cast<const char *>(view.buf), (std::size_t) view.len);
    PyBuffer_Release(&view);
    return out;
}

// value.encode("utf-8") for a text; the interpreter's AttributeError otherwise.
std::string encode_utf8(nb::handle v) {
    if (!PyUnicode_Check(v.ptr()))
        kv::raise(PyExc_AttributeError, "'" + kv::type_name_of(v) + "' object has no attribute 'encode'");
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!p) kv::throw_python();
    return std::string(p, (std::size_t) n);
}

// The head of a frame as the packing sees it: the bytes of a byte string
// (checked for length by the packing), nothing for anything else.
std::string head_bytes(nb::handle v) {
    if (!(PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())))
        kv::raise(kv::struct_error().ptr(), "char format requires a bytes object of length 1");
    return buffer_bytes(v);
}

// The published header layouts without their two length bytes, which are
// written by the length rule.
#define KV_LAYOUT(name, fmt)                                    \
    const kv::Layout &name() {                                  \
        static const kv::Layout parsed = kv::parse_layout(fmt); \
        return parsed;                                          \
    }
KV_LAYOUT(trading_layout, "c9s10s3s3s7sc14s")
KV_LAYOUT(quote_layout, "c9s9s9s20s")
KV_LAYOUT(tavelo_layout, "c9s9s9s18s1s1s")
KV_LAYOUT(native_length_layout, "h")
#undef KV_LAYOUT

// `text` padded with blanks to `chars` characters, UTF-8, cut to `width` bytes.
void append_field(std::string &out, nb::handle text, std::size_t chars, std::size_t width) {
    kv::append_fixed(out, kv::ljust_utf8(text, chars), width);
}

// `raw` blank-filled to `width` bytes (the "ljust" of a byte string), then cut.
void append_bytes_field(std::string &out, std::string_view raw, std::size_t width) {
    std::string padded(raw);
    if (padded.size() < width) padded.append(width - padded.size(), ' ');
    kv::append_fixed(out, padded, width);
}

constexpr std::size_t kQuoteUser = 20, kTaveloUser = 18;  // user field widths

// Header of the quote channels: head, time, 9 blanks, 9 blanks, the user id
// (already filled to its width and encoded, so that a wrong user id fails
// before the body and the head), and for the securities channel two one-byte
// blank fields.
void quote_header(std::string &out, std::string_view head, const std::string &user, std::size_t user_width) {
    char ts[9];
    kv::stamp9(ts);
    std::string_view stamp(ts, 9), blanks("         ");
    if (user_width == kQuoteUser)
        kv::pack(quote_layout(), {head, stamp, blanks, blanks, user}, out);
    else
        kv::pack(tavelo_layout(), {head, stamp, blanks, blanks, user, " ", " "}, out);
}

// ------------------------------------------------------------------ Raw

nb::object raw_get_body_len(kv::Args a) {
    nb::handle buf = a[0];
    // Indexing bytes 48 and 49, as a subscript would.
    Py_ssize_t n = PyObject_Length(buf.ptr());
    if (n < 0) kv::throw_python();
    if (PyBytes_Check(buf.ptr()) || PyByteArray_Check(buf.ptr())) {
        if (n < (Py_ssize_t) kHeaderLength)
            kv::raise(PyExc_IndexError,
                      PyBytes_Check(buf.ptr()) ? "index out of range" : "bytearray index out of range");
        const unsigned char *p = reinterpret_cast<const unsigned char *>(
            PyBytes_Check(buf.ptr()) ? PyBytes_AS_STRING(buf.ptr()) : PyByteArray_AS_STRING(buf.ptr()));
        return nb::int_(kv::read_length(p + kHeaderLength - 2));
    }
    unsigned char two[2];
    for (int i = 0; i < 2; ++i) {
        nb::object idx = nb::int_(kHeaderLength - 2 + i);
        PyObject *item = PyObject_GetItem(buf.ptr(), idx.ptr());
        if (!item) kv::throw_python();
        long v = PyLong_AsLong(item);
        Py_DECREF(item);
        if (v == -1 && PyErr_Occurred()) kv::throw_python();
        two[i] = (unsigned char) v;
    }
    return nb::int_(kv::read_length(two));
}

// ------------------------------------------------------------------ trading channel

// The first 48 bytes of a trading-layout header ("c9s10s3s3s7sc14s").
// `fn` and `sys` are the function and system codes already filled to three
// characters and encoded; the packing cuts them to three bytes.
void trading_header(std::string &out, char head, const char ts[9], std::string_view seq, const std::string &fn,
                    const std::string &sys, char encode) {
    kv::pack(trading_layout(),
             {std::string_view(&head, 1), std::string_view(ts, 9), seq, fn, sys, "0000000",
              std::string_view(&encode, 1), "              "},
             out);
}

nb::object shift_left(const std::string &plain) {
    nb::object common = state.common.value();
    return kv::call_method(common, "bit_array_to_shift_left", {nb::int_(kHeaderLength), to_bytes(plain)});
}

nb::object service_alive(kv::Args) {
    char ts[9];
    kv::stamp9(ts);
    std::string out;
    out.reserve(51);
    std::string seq(ts, 9);
    seq.push_back(' ');
    trading_header(out, 0x13, ts, seq, "   ", "API", '0');
    kv::pack(native_length_layout(), {0}, out);  // the whole header by "c9s10s3s3s7sc14sh"
    out.push_back('\n');
    return to_bytes(out);
}

nb::object service_connecting(kv::Args a) {
    char ts[9];
    kv::stamp9(ts);
    std::string user = buffer_bytes(a[0]);
    std::string out;
    out.reserve(51 + user.size());
    trading_header(out, 0x01, ts, "0         ", "   ", "API", '1');
    kv::append_length(out, user.size());
    out += user;
    out.push_back('\n');
    return shift_left(out);
}

nb::object service_msg(kv::Args a) {
    char ts[9];
    kv::stamp9(ts);
    // seq.ljust(10): a byte string (a text here fails in the packing).
    if (!PyBytes_Check(a[1].ptr()) && !PyByteArray_Check(a[1].ptr())) {
        if (PyUnicode_Check(a[1].ptr())) kv::raise(kv::struct_error().ptr(), "argument for 's' must be a bytes object");
        kv::raise(PyExc_AttributeError, "'" + kv::type_name_of(a[1]) + "' object has no attribute 'ljust'");
    }
    std::string seq = buffer_bytes(a[1]);
    if (seq.size() < 10) seq.append(10 - seq.size(), ' ');
    std::string fn = kv::ljust_utf8(a[0], 3);
    std::string body = buffer_bytes(a[2]);
    std::string out;
    out.reserve(51 + body.size());
    trading_header(out, '0', ts, seq, fn, "API", '1');
    kv::append_length(out, body.size());
    out += body;
    out.push_back('\n');
    nb::object shifted = shift_left(out);
    return nb::make_tuple(shifted, to_bytes(out));
}

// ------------------------------------------------------------------ futures-quote channel

// One frame of a quote channel: header, length, body, end byte.  The
// futures-quote header has a 20-byte user field and ends in 0x0A; the
// securities-quote header an 18-byte one and two blank fields, and ends in 0xAA.
nb::object channel_frame(std::string_view head, const std::string &user, const std::string &body,
                         std::size_t user_width, char end) {
    std::string out;
    out.reserve(51 + body.size());
    quote_header(out, head, user, user_width);
    kv::append_length(out, body.size());
    out += body;
    out.push_back(end);
    return to_bytes(out);
}

nb::object quote_frame(std::string_view head, const std::string &user, const std::string &body) {
    return channel_frame(head, user, body, kQuoteUser, '\n');
}

nb::object tavelo_frame(std::string_view head, const std::string &user, const std::string &body) {
    return channel_frame(head, user, body, kTaveloUser, '\xAA');
}

// The keep-alive and connecting builders of both quote channels: a header
// with the user id and no body.
template <char Head, std::size_t UserWidth, char End>
nb::object empty_frame(kv::Args a) {
    const char head = Head;
    return channel_frame(std::string_view(&head, 1), kv::ljust_utf8(a[0], UserWidth), {}, UserWidth, End);
}

nb::object quote_data(kv::Args a) {
    std::string user = kv::ljust_utf8(a[0], kQuoteUser);
    std::string body = kv::ljust_utf8(a[2], 2);
    body += kv::ljust_utf8(a[3], 1);
    body += kv::ljust_utf8(a[4], 20);
    return quote_frame(head_bytes(a[1]), user, body);
}

std::string joined(std::initializer_list<nb::handle> fields) {
    std::string body;
    bool first = true;
    for (nb::handle f : fields) {
        if (!first) body.push_back('\x01');
        body += encode_utf8(f);
        first = false;
    }
    return body;
}

nb::object quote_xdata(kv::Args a) {
    std::string user = kv::ljust_utf8(a[0], kQuoteUser);
    nb::object function = state.function.value();
    std::string body = joined({function, a[2], a[3], a[4]});
    return quote_frame(head_bytes(a[1]), user, body);
}

nb::object quote_yorvix(kv::Args a) {
    std::string user = kv::ljust_utf8(a[0], kQuoteUser);
    std::string body = joined({a[2], a[3], a[4], a[5], a[6], a[7]});
    return quote_frame(head_bytes(a[1]), user, body);
}

nb::object quote_msg(kv::Args a) {
    char ts[9];
    kv::stamp9(ts);
    std::string seq(ts, 9);
    seq.push_back(' ');
    std::string body = buffer_bytes(a[2]);
    std::string out;
    out.reserve(51 + body.size());
    std::string fn = kv::ljust_utf8(a[1], 3);
    std::string sys = kv::ljust_utf8(a[0], 3);
    trading_header(out, 0x11, ts, seq, fn, sys, '0');
    kv::append_length(out, body.size());
    out += body;
    out.push_back('\n');
    return to_bytes(out);
}

// ------------------------------------------------------------------ securities-quote channel

nb::object tavelo_data(kv::Args a) {
    std::string user = kv::ljust_utf8(a[0], kTaveloUser);
    // transcode + b"  " + product_id.ljust(20).encode(), added by the
    // interpreter itself: a code that is no byte string (a text, a number, a
    // memoryview) fails with its own type error, before the product id.
    nb::object two = to_bytes("  ");
    PyObject *lead = PyNumber_Add(a[2].ptr(), two.ptr());
    if (!lead) kv::throw_python();
    nb::object head_part = nb::steal(lead);
    nb::object pid = to_bytes(kv::ljust_utf8(a[3], 20));
    PyObject *sum = PyNumber_Add(head_part.ptr(), pid.ptr());
    if (!sum) kv::throw_python();
    std::string body = buffer_bytes(nb::steal(sum));
    return tavelo_frame(head_bytes(a[1]), user, body);
}

// ------------------------------------------------------------------ Server

nb::object server_init(kv::Args a) {
    kv::require_exact(a[1], &PyDict_Type, "data");
    nb::handle self = a[0];
    nb::dict data = nb::borrow<nb::dict>(a[1]);
    nb::object values[3];
    const char *keys[3] = {"name", "ip", "port"};
    for (int i = 0; i < 3; ++i) {
        PyObject *v = PyDict_GetItemWithError(data.ptr(), nb::str(keys[i]).ptr());
        if (!v) {
            if (PyErr_Occurred()) kv::throw_python();
            PyErr_SetObject(PyExc_KeyError, nb::str(keys[i]).ptr());
            kv::throw_python();
        }
        values[i] = nb::borrow(v);
    }
    for (int i = 0; i < 3; ++i) nb::setattr(self, keys[i], values[i]);
    return nb::none();
}

// ------------------------------------------------------------------ helpers for class bodies

nb::bytes one(unsigned char c) {
    char ch = (char) c;
    return nb::bytes(&ch, 1);
}

}  // namespace

NB_MODULE(zoltem, m) {
    kv::register_module(m);
    // Every public name of the common module (Common, function) joins ours.
    kv::reexport(m, "korvane.core.common");
    state.common.bind(m, "Common");
    state.function.bind(m, "function");
    using kv::Kind;
    using kv::Wording;

    // ---- Raw
    nb::dict raw;
    raw["HEADER_LENGTH"] = nb::int_(50);
    raw["END_LENGTH"] = nb::int_(1);
    raw["HEAD_CONNECTING"] = one(0x01);
    raw["HEAD_CONNECTED"] = one(0x02);
    raw["HEAD_ALIVE"] = one(0x13);
    raw["HEAD_MSG"] = one(0x11);
    raw["HEAD_VIPMSG"] = one(0x30);
    raw["END"] = one(0x0A);
    kv::define_all(m, "Raw", raw, {{{"get_body_len", {"buffer"}, 1, Wording::Python, Kind::Static}, raw_get_body_len}});
    m.attr("Raw") = kv::make_class(m, "Raw", raw);

    // ---- ServiceSpec
    nb::dict svc;
    svc["MORPEX_ORDER"] = nb::str("200");
    svc["MORPEX_RERLY"] = nb::str("300");
    svc["MORPEX_MATCH"] = nb::str("301");
    svc["NUVART_ORDER"] = nb::str("210");
    svc["NUVART_RERLY"] = nb::str("310");
    svc["NUVART_MATCH"] = nb::str("311");
    svc["HEADER_FORMAT"] = nb::str("c9s10s3s3s7sc14sh");
    svc["SYSTEMCODE"] = nb::str("API");
    svc["Header"] = kv::make_dataclass(m, "ServiceSpec.Header",
                                       {{"head", "bytes"},
                                        {"messagetime", "bytes"},
                                        {"seq", "bytes"},
                                        {"function", "bytes"},
                                        {"systemcode", "bytes"},
                                        {"returnCode", "bytes"},
                                        {"encode", "bytes"},
                                        {"data", "bytes"},
                                        {"length", "int"}});
    kv::define_all(m, "ServiceSpec", svc,
                   {
                       {{"alive", {}, 0, Wording::Python, Kind::Static}, service_alive},
                       {{"connecting", {"userid"}, 1, Wording::Python, Kind::Static}, service_connecting},
                       {{"msg", {"function", "seq", "body"}, 3, Wording::Python, Kind::Static}, service_msg},
                   });
    m.attr("ServiceSpec") = kv::make_class(m, "ServiceSpec", svc);

    // ---- QuoteSpec
    nb::dict q;
    q["HEADER_FORMAT"] = nb::str("c9s9s9s20s2s");
    q["DATA_FORMAT"] = nb::str("2s1s20s");
    q["REG_ITEM"] = one(0x20);
    q["UNREG_ITEM"] = one(0x21);
    q["HEAD_REAL"] = one(0x23);
    q["HEAD_QUERY"] = one(0x24);
    q["FREG_ITEM"] = one(0x50);
    q["FUNREG_ITEM"] = one(0x51);
    q["FHEAD_REAL"] = one(0x52);
    q["FHEAD_QUERY"] = one(0x53);
    q["SPLIT_CODE"] = nb::str("\x01");
    q["Header"] = kv::make_dataclass(m, "QuoteSpec.Header",
                                     {{"head", "bytes"},
                                      {"messagetime", "bytes"},
                                      {"oldseq", "bytes"},
                                      {"newseq", "bytes"},
                                      {"userid", "bytes"},
                                      {"length", "bytes"}});
    nb::dict data_ann;
    data_ann["type"] = nb::str("str");
    data_ann["productkind"] = nb::str("str");
    data_ann["productid"] = nb::str("str");
    nb::dict qdata;
    qdata["__annotations__"] = data_ann;
    q["Data"] = kv::make_class(m, "QuoteSpec.Data", qdata);
    kv::define_all(
        m, "QuoteSpec", q,
        {
            {{"alive", {"userid"}, 1, Wording::Python, Kind::Static}, empty_frame<0x13, kQuoteUser, '\n'>},
            {{"connecting", {"userid"}, 1, Wording::Python, Kind::Static}, empty_frame<0x01, kQuoteUser, '\n'>},
            {{"data", {"userid", "format", "type", "productkind", "productid"}, 5, Wording::Python, Kind::Static},
             quote_data},
            {{"xdata", {"userid", "format", "type", "productkind", "productid"}, 5, Wording::Python, Kind::Static},
             quote_xdata},
            {{"yorvix",
              {"userid", "format", "function", "exchage", "symbol", "Ym", "cp", "strike"},
              8,
              Wording::Python,
              Kind::Static},
             quote_yorvix},
            {{"msg", {"systemcode", "function", "body"}, 3, Wording::Python, Kind::Static}, quote_msg},
        });
    m.attr("QuoteSpec") = kv::make_class(m, "QuoteSpec", q);

    // ---- TaveloSpec
    nb::dict t;
    t["HEADER_FORMAT"] = nb::str("c9s9s9s18s1s1s2s");
    t["DATA_FORMAT"] = nb::str("2s1s20s");
    t["HEAD_CONNECTING"] = one(0xA1);
    t["HEAD_CONNECTED"] = one(0xA2);
    t["HEAD_ALIVE"] = one(0xA3);
    t["REG_ITEM"] = one(0xA4);
    t["UNREG_ITEM"] = one(0xA5);
    t["HEAD_QUERY"] = one(0xA6);
    t["HEAD_REPLY"] = one(0xA7);
    t["HEAD_REAL"] = one(0xA8);
    t["SPLIT_CODE"] = nb::str("\x01");
    t["END"] = one(0xAA);
    nb::dict codes;
    codes["Data01"] = one(0x01);
    codes["Data03"] = one(0x03);
    codes["Data06"] = one(0x06);
    codes["Data10"] = one(0x0A);
    codes["Data12"] = one(0x0C);
    codes["OTC_Data01"] = one(0x16);
    codes["OTC_Data03"] = one(0x18);
    codes["OTC_Data06"] = one(0x1B);
    codes["OTC_Data11"] = one(0x20);
    codes["OTC_Data12"] = one(0x21);
    t["TransCode"] = kv::make_class(m, "TaveloSpec.TransCode", codes);
    t["Header"] = kv::make_dataclass(m, "TaveloSpec.Header",
                                     {{"head", "bytes"},
                                      {"messagetime", "bytes"},
                                      {"oldseq", "bytes"},
                                      {"newseq", "bytes"},
                                      {"userid", "bytes"},
                                      {"transcode", "bytes"},
                                      {"ordersrc", "bytes"},
                                      {"length", "bytes"}});
    nb::dict tdata;
    tdata["__annotations__"] = data_ann;
    t["Data"] = kv::make_class(m, "TaveloSpec.Data", tdata);
    kv::define_all(
        m, "TaveloSpec", t,
        {
            {{"alive", {"userid"}, 1, Wording::Python, Kind::Static}, empty_frame<'\xA3', kTaveloUser, '\xAA'>},
            {{"connecting", {"userid"}, 1, Wording::Python, Kind::Static}, empty_frame<'\xA1', kTaveloUser, '\xAA'>},
            {{"data", {"userid", "format", "transcode", "product_id"}, 4, Wording::Python, Kind::Static}, tavelo_data},
        });
    m.attr("TaveloSpec") = kv::make_class(m, "TaveloSpec", t);

    // ---- Server
    nb::dict srv;
    kv::define_all(m, "Server", srv, {{{"__init__", {"self", "data"}, 2, Wording::Python}, server_init}});
    m.attr("Server") = kv::make_class(m, "Server", srv);
}
