// The market-data decoder of the securities quote service: query answers
// (head 0xA7) into the reply queues, real-time records (head 0xA8) into
// records for the script's data callbacks.
//
// A body is Big5 text: records separated by "|", fields by 0x01, the first
// field the record code.  The body is read as bytes: a byte of 0x80 or more
// opens a two-byte character whose second byte may be any ASCII byte, "|"
// included, so the next "|" ends a record only when the bytes before it are
// ASCII; otherwise the record's characters are walked to its end.  A byte
// that opens no character the code page defines with the byte after it
// stands alone, as the codec reads it: a "|" after it still ends its record.
// A record of ASCII bytes alone needs no decoding; any other is decoded
// (kv::big5) and its fields cut from the text.  Each record
// is handled under its own guard: a record that cannot be read or built, or
// a callback that raises, is reported and the next record is handled.
#include "tavelo.hpp"

#include "quotekit/decoder.hpp"
#include "quotekit/packages.hpp"
#include "support/big5.hpp"
#include "support/interp.hpp"
#include "support/names.hpp"

namespace kv::tavelo {

kv::quotekit::Module *g_module = nullptr;

nb::object global(const char *name) { return g_module->globals.get(name); }

namespace {

constexpr std::size_t kHeader = 50;
constexpr unsigned char kHeadReply = 0xA7, kHeadReal = 0xA8;
constexpr char kFieldSep = '\x01';

// Calls fn(record, ascii) for every "|"-separated record of `body`, as
// splitting the decoded text at "|" would give them; `ascii` tells that the
// record holds no byte of 0x80 or more.
template <class F>
void each_record(std::string_view body, F &&fn) {
    const std::size_t n = body.size();
    std::size_t from = 0;
    for (;;) {
        // Up to the next "|": a record of ASCII bytes ends there.
        const std::size_t bar = body.find('|', from);
        const std::string_view upto = body.substr(from, bar == std::string_view::npos ? bar : bar - from);
        if (kv::quotekit::is_ascii(upto)) {
            fn(upto, true);
            if (bar == std::string_view::npos) return;
            from = bar + 1;
            continue;
        }
        // Else its characters are walked to its end.
        std::size_t i = from;
        while (i < n) {
            const unsigned char c = static_cast<unsigned char>(body[i]);
            if (c >= 0x80) {
                // A defined character's second byte never separates.
                i += i + 1 < n && kv::big5_pair(c, static_cast<unsigned char>(body[i + 1])) ? 2 : 1;
            } else if (c == '|') {
                break;
            } else {
                ++i;
            }
        }
        fn(body.substr(from, i - from), false);
        if (i >= n) return;
        from = i + 1;
    }
}

// A failure of one record or frame: reported and logged.  A failure of the
// report itself leaves the handler.
void report_failure(nb::handle self, nb::python_error &e) { g_module->report_failure(self, e); }

void one_record(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, std::string_view raw, bool ascii,
                bool reply) {
    nb::object text;   // keeps the decoded record alive while its bytes are read
    std::string_view rec = raw;
    if (!ascii) {
        text = kv::big5(raw);
        Py_ssize_t len = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
        if (!utf8) kv::throw_python();
        rec = std::string_view(utf8, std::size_t(len));
    }
    const std::size_t sep = rec.find(kFieldSep);
    const int k = g_module->decoder->kind_of(rec.substr(0, sep));
    if (k < 0) return;
    const bool has_fields = sep != std::string_view::npos;
    const std::string_view detail = has_fields ? rec.substr(sep + 1) : std::string_view();
    if (reply) {
        // An answer goes to its queue whatever its number of fields; a code
        // alone gives its record an empty field list.
        nb::object record = has_fields
                                ? g_module->decoder->build(std::size_t(k), detail, kFieldSep)
                                : kv::call(global(g_module->decoder->kinds()[k].record), {nb::steal(PyList_New(0))});
        kv::call_method(kv::get(self, g_module->queues[k]), kv::names().put, {record});
        return;
    }
    if (!has_fields) return;
    callbacks.deliver(std::size_t(k), [&] { return g_module->decoder->build(std::size_t(k), detail, kFieldSep); });
}

}  // namespace

nb::object on_message(kv::Args a) {
    nb::handle self = a[0];
    kv::quotekit::guard_frame(
        [&] {
            kv::quotekit::with_frame(a[1], kHeader, [&](const std::string_view frame) {
                const unsigned char head = static_cast<unsigned char>(frame[0]);
                if (head != kHeadReply && head != kHeadReal) return;
                // The last byte ends the frame and is not read.
                const std::string_view body =
                    frame.size() > kHeader + 1 ? frame.substr(kHeader, frame.size() - kHeader - 1) : std::string_view();
                const bool reply = head == kHeadReply;
                kv::quotekit::FrameCallbacks callbacks(*g_module->decoder, self);
                each_record(body, [&](std::string_view rec, bool ascii) {
                    kv::quotekit::guarded([&] { one_record(self, callbacks, rec, ascii, reply); },
                                          [&](nb::python_error &e) {
                                              callbacks.forget();   // on_error may change them
                                              report_failure(self, e);
                                          });
                });
            });
        },
        [&](nb::python_error &e) { report_failure(self, e); });
    return nb::none();
}

}  // namespace kv::tavelo
