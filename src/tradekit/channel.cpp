// The report channel: every frame the trading connection delivers.
//
// The server's connected frame gives the sequence prefix and asks for one
// report subscription per account; trading messages carry order reports,
// match reports and order answers, which the order logic applies to its
// tracked orders before the script's callbacks see them.
// A failure ends the handling of its frame only: it goes to on_error and the
// log, and the next frame is handled as usual.
#include "tradekit/tradekit.hpp"

#include "support/outcome.hpp"
#include "support/big5.hpp"
#include "support/interp.hpp"
#include "tradekit/fast.hpp"

#include <string_view>

namespace kv::tradekit {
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
    kv::Owned cb = get(self, name);
    if (!cb.is_none()) call(cb, {arg});
}
void notify(nb::handle self, PyObject *name, nb::handle arg) {
    kv::Owned cb = kv::get(self, name);
    if (!cb.is_none()) call(cb, {arg});
}

// The connected frame: the new prefix, then one "SU1" subscription per
// account, in the table's order.
void subscribe(Desk &d, nb::handle self, nb::handle settings, std::string_view seq_field) {
    kv::Owned logic = get(self, "_replylogic");
    // Every connected frame sets its prefix; a prefix given again continues
    // its own serial (the order logic never gives a number out twice).
    call(get(logic, "set_beginseq"), {utf8(seq_field.substr(0, 5))});
    nb::object accounts = nb::steal(PySequence_List(call_method(get(settings, "accounts"), "values", {}).ptr()));
    if (!accounts.ptr()) kv::throw_python();
    // The subscriptions of an earlier connection are answered on it or
    // not at all.
    nb::dict subscribed = kv::tradekit::subscribed(self);
    PyDict_Clear(subscribed.ptr());
    if (PyList_GET_SIZE(accounts.ptr()) == 0) return;
    nb::object msg = d.globals->attr("ServiceSpec", "msg");
    nb::str su1("SU1");
    for (nb::handle account : nb::borrow<nb::list>(accounts)) {
        std::string body;
        kv::append_utf8(body, get(account, "company"));
        body += '\x01';
        kv::append_utf8(body, get(account, "actno"));
        body += "\x01\x01*";
        kv::Owned seq = call(get(logic, "getseq"), {});
        subscribed[call(get(seq, "strip"), {})] = get(account, "actno");
        PyObject *enc = PyUnicode_AsUTF8String(seq.ptr());
        if (!enc) kv::throw_python();
        kv::Owned frames = call(msg, {su1, nb::steal(enc), bytes_of(body)});
        nb::object first = nb::steal(PySequence_GetItem(frames.ptr(), 0));
        if (!first.ptr()) kv::throw_python();
        call(get(get(get(self, "_gavrel"), "socket"), "sendall"), {first});
    }
}

// A return code that accepts: "0", or zeros only, blanks around.
bool accepting(std::string_view code) {
    const auto from = code.find_first_not_of(' ');
    if (from == std::string_view::npos) return false;
    const auto to = code.find_last_not_of(' ');
    const std::string_view core = code.substr(from, to - from + 1);
    return core.find_first_not_of('0') == std::string_view::npos;
}

void handle(Desk &d, nb::handle self, nb::handle settings, nb::handle message) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(message.ptr(), &data, &size) < 0) kv::throw_python();
    if ((std::size_t) size < kHeader) {
        PyErr_Format(kv::struct_error().ptr(), "unpack requires a buffer of %d bytes", (int) kHeader);
        kv::throw_python();
    }
    const std::string_view raw(data, (std::size_t) size);
    if (raw[0] == kHeadConnected) return subscribe(d, self, settings, raw.substr(kSeq, kSeqLen));
    if (raw[0] != kHeadMessage) return;

    // The flag as text: a byte that is no UTF-8 on its own fails here.
    const char flag = raw[kEncode];
    if ((unsigned char) flag >= 0x80) utf8(raw.substr(kEncode, 1));
    kv::Owned frame = nb::borrow(message);
    if (flag == '1') {
        static PyObject *const header_length = PyLong_FromSize_t(kHeader);
        frame = call(kv::get(global(d, "Common"), names().bit_array_to_shift_right), {header_length, message});
        if (PyBytes_AsStringAndSize(frame.ptr(), &data, &size) < 0) kv::throw_python();
    }
    const std::string_view plain(data, (std::size_t) size);
    const std::string_view body =
        plain.size() > kHeader ? plain.substr(kHeader, plain.size() - kHeader - 1) : std::string_view();
    nb::object text = kv::big5(body);
    static PyObject *const split = PyUnicode_InternFromString("\x01");
    PyObject *f = PyUnicode_Split(text.ptr(), split, -1);
    if (!f) kv::throw_python();
    nb::object fields = nb::steal(f);

    const std::string_view function_raw = raw.substr(kFunction, kFunctionLen);
    {
        // The code bytes as the interpreter prints bytes (b'310') and the
        // fields as it prints the list of them (by the log's writer thread).
        std::string head = "gavrel_on_message -function ";
        kv::append_bytes_repr(head, function_raw);
        head += " reply ";
        log_fields(d, self, head, text.ptr(), fields.ptr());
    }
    nb::str seq = utf8(raw.substr(kSeq, kSeqLen));
    nb::str function = utf8(function_raw);
    const std::string_view code(PyUnicode_AsUTF8(function.ptr()));
    const Names &n = names();
    const Fast &road = fast(d);
    kv::Owned logic = kv::get(self, n._replylogic);

    // While the order logic and its report records are the library's own,
    // a report goes to it as its fields, without a record nobody would see.
    const bool reply = code == d.reply_code, match = !reply && code == d.match_code;
    nb::object applied;
    if (road.reports && (reply || match)) {
        kv::Owned cls = global(d, d.logic);
        PyObject *out =
            (reply ? road.reports->reply : road.reports->match)(cls.ptr(), logic.ptr(), fields.ptr(), seq.ptr());
        if (!out && PyErr_Occurred()) kv::throw_python();
        if (out) applied = nb::steal(out);
    }

    // The ordinary road: the report record, then the order logic's method.
    const auto apply = [&](PyObject *record, PyObject *method) {
        kv::Owned report = call(kv::get(global(d, d.logic), record), {fields});
        kv::Owned fn = kv::get(logic, method);
        return call(fn, {report, seq});
    };
    if (reply) {
        nb::object order = applied.is_valid() ? applied : apply(road.reply_report, n.parse_reply);
        if (account_of(settings, kv::get(order, n.investoracno)).is_none()) return;
        notify(self, n.on_reply, order);
    } else if (match) {
        nb::object pair = applied.is_valid() ? applied : apply(road.match_report, n.parse_match);
        if (pair.is_none()) return;   // a fill applied before
        nb::object order = nb::steal(PySequence_GetItem(pair.ptr(), 0));
        if (!order.ptr()) kv::throw_python();
        nb::object fill = nb::steal(PySequence_GetItem(pair.ptr(), 1));
        if (!fill.ptr()) kv::throw_python();
        if (account_of(settings, kv::get(order, n.investoracno)).is_none()) return;
        notify(self, n.on_reply, order);
        notify(self, n.on_match, fill);
    } else if (code == "200") {
        const std::string_view returncode = raw.substr(kReturnCode, kReturnCodeLen);
        if (d.answers == AnswerRule::CodeZero && accepting(returncode)) return;
        nb::object first = nb::steal(PySequence_GetItem(fields.ptr(), 0));
        if (!first.ptr()) kv::throw_python();
        kv::Owned key = call(get(seq, "strip"), {});
        kv::Owned answered = call(get(logic, "parse_error"), {utf8(returncode), first, key});
        if (answered.is_none()) {
            // A refused report subscription: that account's reports are
            // not coming on this connection.
            kv::Owned actno = lookup(kv::tradekit::subscribed(self), key);
            if (!actno.is_none()) {
                nb::object line = concat({nb::str("gavrel_on_message -subscription refused actno "), kv::text(actno),
                                          nb::str(" "), utf8(returncode), nb::str(" "), first});
                log(self, line);
                report(self, line);
            }
        }
        notify(self, "on_reply", answered);
    }
}

}  // namespace

nb::object on_message(Desk &d, kv::Args a) {
    nb::handle self = a[0];
    // A frame that arrives while close is under way (the settings already
    // dropped) is left alone: the connection is about to end.
    kv::Owned settings = kv::get(self, names()._usersettings);
    if (settings.is_none()) return nb::none();
    try {
        handle(d, self, settings, a[1]);
    } catch (nb::python_error &e) {
        kv::report_failure(self, "gavrel_on_message -Exception ", e);
    }
    return nb::none();
}

}  // namespace kv::tradekit
