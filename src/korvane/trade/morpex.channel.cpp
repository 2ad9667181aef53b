// The report channel: every frame the trading connection delivers.
//
// The server's connected frame gives the sequence prefix and asks for one
// report subscription per account; trading messages carry order reports
// (300), match reports (301) and order answers (200), which the order logic
// applies to its tracked orders before the script's callbacks see them.
// A failure ends the handling of its frame only: it goes to on_error and the
// log, and the next frame is handled as usual.
#include "korvane/trade/morpex.hpp"

#include "support/big5.hpp"

#include <string_view>

namespace kv::morpex {
namespace {

constexpr std::size_t kHeader = 50;
constexpr char kHeadConnected = 0x02;
constexpr char kHeadMessage = 0x30;

// Header fields: (offset, width).
constexpr std::size_t kSeq = 10, kSeqLen = 10;
constexpr std::size_t kFunction = 20, kFunctionLen = 3;
constexpr std::size_t kReturnCode = 26, kReturnCodeLen = 7;
constexpr std::size_t kEncode = 33;

nb::str utf8(std::string_view raw) {
    PyObject *s = PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t) raw.size(), "strict");
    if (!s) kv::throw_python();
    return nb::steal<nb::str>(s);
}

nb::object bytes_of(std::string_view raw) {
    PyObject *b = PyBytes_FromStringAndSize(raw.data(), (Py_ssize_t) raw.size());
    if (!b) kv::throw_python();
    return nb::steal(b);
}

// self.<name>(arg) when the callback is set.
void notify(nb::handle self, const char *name, nb::handle arg) {
    nb::object cb = get(self, name);
    if (!cb.is_none()) call(cb, {arg});
}

// The connected frame: the new prefix, then one "SU1" subscription per
// account, in the table's order.
void subscribe(nb::handle self, nb::handle settings, std::string_view seq_field) {
    nb::object logic = get(self, "_replylogic");
    // Every connected frame sets its prefix; a prefix given again continues
    // its own serial (the order logic never gives a number out twice).
    call(get(logic, "set_beginseq"), {utf8(seq_field.substr(0, 5))});
    nb::object accounts = nb::steal(PySequence_List(get(get(settings, "accounts"), "values")().ptr()));
    if (!accounts.ptr()) kv::throw_python();
    if (PyList_GET_SIZE(accounts.ptr()) == 0) return;
    nb::object msg = get(g_globals->get("ServiceSpec"), "msg");
    nb::str su1("SU1");
    for (nb::handle account : nb::borrow<nb::list>(accounts)) {
        std::string body;
        kv::append_utf8(body, get(account, "company"));
        body += '\x01';
        kv::append_utf8(body, get(account, "actno"));
        body += "\x01\x01*";
        nb::object seq = call(get(logic, "getseq"), {});
        PyObject *enc = PyUnicode_AsUTF8String(seq.ptr());
        if (!enc) kv::throw_python();
        nb::object frames = call(msg, {su1, nb::steal(enc), bytes_of(body)});
        nb::object first = nb::steal(PySequence_GetItem(frames.ptr(), 0));
        if (!first.ptr()) kv::throw_python();
        call(get(get(get(self, "_gavrel"), "socket"), "sendall"), {first});
    }
}

void handle(nb::handle self, nb::handle settings, nb::handle message) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(message.ptr(), &data, &size) < 0) kv::throw_python();
    if ((std::size_t) size < kHeader) {
        PyErr_Format(kv::struct_error().ptr(), "unpack requires a buffer of %d bytes", (int) kHeader);
        kv::throw_python();
    }
    const std::string_view raw(data, (std::size_t) size);
    if (raw[0] == kHeadConnected) return subscribe(self, settings, raw.substr(kSeq, kSeqLen));
    if (raw[0] != kHeadMessage) return;

    nb::str encode = utf8(raw.substr(kEncode, 1));
    nb::object frame = nb::borrow(message);
    if (compare(encode, nb::str("1"), Py_EQ)) {
        frame = call(get(g_globals->get("Common"), "bit_array_to_shift_right"), {nb::int_(kHeader), message});
        if (PyBytes_AsStringAndSize(frame.ptr(), &data, &size) < 0) kv::throw_python();
    }
    const std::string_view plain(data, (std::size_t) size);
    const std::string_view body =
        plain.size() > kHeader ? plain.substr(kHeader, plain.size() - kHeader - 1) : std::string_view();
    nb::object text = kv::big5(body);
    nb::str split("\x01");
    PyObject *f = PyUnicode_Split(text.ptr(), split.ptr(), -1);
    if (!f) kv::throw_python();
    nb::object fields = nb::steal(f);

    const std::string_view function_raw = raw.substr(kFunction, kFunctionLen);
    log(self, concat({nb::str("gavrel_on_message -function "), kv::repr_of(bytes_of(function_raw)), nb::str(" reply "),
                      kv::repr_of(fields)}));
    nb::str seq = utf8(raw.substr(kSeq, kSeqLen));
    nb::str function = utf8(function_raw);
    const std::string_view code(PyUnicode_AsUTF8(function.ptr()));
    nb::object logic = get(self, "_replylogic");

    if (code == "300") {
        nb::object report = call(get(g_globals->get("Brisen"), "Response300"), {fields});
        nb::object order = call(get(logic, "parse_reply"), {report, seq});
        if (account_of(settings, get(order, "investoracno")).is_none()) return;
        notify(self, "on_reply", order);
    } else if (code == "301") {
        nb::object report = call(get(g_globals->get("Brisen"), "Response301"), {fields});
        nb::object pair = call(get(logic, "parse_match"), {report, seq});
        if (pair.is_none()) return;   // a fill applied before
        nb::object order = nb::steal(PySequence_GetItem(pair.ptr(), 0));
        if (!order.ptr()) kv::throw_python();
        nb::object fill = nb::steal(PySequence_GetItem(pair.ptr(), 1));
        if (!fill.ptr()) kv::throw_python();
        if (account_of(settings, get(order, "investoracno")).is_none()) return;
        notify(self, "on_reply", order);
        notify(self, "on_match", fill);
    } else if (code == "200") {
        nb::object first = nb::steal(PySequence_GetItem(fields.ptr(), 0));
        if (!first.ptr()) kv::throw_python();
        nb::object answered = call(get(logic, "parse_error"),
                                   {utf8(raw.substr(kReturnCode, kReturnCodeLen)), first, call(get(seq, "strip"), {})});
        notify(self, "on_reply", answered);
    }
}

}  // namespace

nb::object on_message(kv::Args a) {
    nb::handle self = a[0];
    // A frame that arrives while close is under way (the settings already
    // dropped) is left alone: the connection is about to end.
    nb::object settings = get(self, "_usersettings");
    if (settings.is_none()) return nb::none();
    try {
        handle(self, settings, a[1]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object line = concat({nb::str("gavrel_on_message -Exception "), text(e.value())});
        report(self, line);
        log(self, line);
    }
    return nb::none();
}

}  // namespace kv::morpex
