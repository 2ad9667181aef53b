// The market-data decoder of the domestic quote service: query replies
// (record frames, then an end frame) into the pending replies and the reply
// queues, real-time packages into records for the script's data callbacks.
// Cutting, the records' fast road and the failure guards are the quote
// decoder kit's (quotekit/); what is the domestic channel's own is its table
// of kinds, its frame layout and what a reply or a package does.
#include "lumaro.hpp"

#include "quotekit/decoder.hpp"
#include "quotekit/domestic.hpp"
#include "quotekit/packages.hpp"
#include "quotekit/queries.hpp"

namespace kv::lumaro {

kv::quotekit::Module *g_module = nullptr;

namespace domestic = kv::quotekit::domestic;

std::span<const Kind> kinds() { return g_module->decoder->kinds(); }

int kind_of(std::string_view code) { return g_module->decoder->kind_of(code); }

namespace {

// The frame: a 50-byte header whose first byte is the head, the body, the
// end byte.  Packages are separated by "|", fields by "@".
constexpr std::size_t kHeader = 50;
constexpr char kEnd = '\n';
constexpr char kFieldSep = '@';
constexpr unsigned char kHeadReal = 0x23, kHeadQuery = 0x24;

nb::object build(int k, std::string_view detail) { return g_module->decoder->build(std::size_t(k), detail, kFieldSep); }

// A failure of one frame, or of one package: reported and logged; a failure
// of the report itself leaves the handler.
void report_failure(nb::handle self, nb::python_error &e) { g_module->report_failure(self, e); }

void reply_frame(nb::handle self, std::string_view body) {
    kv::quotekit::Record r = kv::quotekit::split_code(body);
    int k = kind_of(r.code);
    if (k < 0) return;
    const Kind &kind = kinds()[k];
    if (r.detail.empty()) {   // the end of a reply
        kv::Owned pending = get(self, kind.slot);
        call_method(get(self, kind.queue), "put", {pending});
        set(self, kind.slot, nb::none());
        return;
    }
    set(self, kind.slot, build(k, r.detail));
}

void package(kv::quotekit::FrameCallbacks &callbacks, std::string_view piece, bool last) {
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
    callbacks.deliver(std::size_t(k), [&] { return build(k, r.detail); });
}

void real_time(nb::handle self, std::string_view body) {
    kv::quotekit::FrameCallbacks callbacks(*g_module->decoder, self);
    kv::quotekit::each_package(
        body, [&](std::string_view piece, bool last) { package(callbacks, piece, last); },
        [&](nb::python_error &e) {
            callbacks.forget();   // on_error may change them
            report_failure(self, e);
        });
}

}  // namespace

nb::object on_message(kv::Args a) {
    nb::handle self = a[0];
    kv::quotekit::each_utf8_frame(
        a[1], kHeader, kEnd,
        [&](const unsigned char head, const std::string_view body) {
            if (head == kHeadQuery)
                reply_frame(self, body);
            else if (head == kHeadReal)
                real_time(self, body);
        },
        [&](nb::python_error &e) { report_failure(self, e); });
    return nb::none();
}

}  // namespace kv::lumaro
