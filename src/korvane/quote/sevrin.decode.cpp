// The market-data decoder of the foreign quote service: answers to the "PT"
// queries (data packages collected per kind in the pending replies, moved to
// the reply queues at the answer's end package) and real-time packages into
// records for the script's data callbacks.
//
// A body is packages separated by "|" (the piece before the first is not
// one); a package is its two-character code and its detail; a detail is
// elements separated by "@", the first the contract key; an element's fields
// are separated by 0x01, field 0 its kind code.  Cutting, the records' fast
// road and the failure guards are the quote decoder kit's; what differs from
// the domestic channel is this grammar and the table of kinds (the profile's
// streams).
//
// Each package and each element is decoded under its own guard: a failure
// is reported and logged, and the next element is decoded, so one bad
// element (or one raising callback) costs no other contract's data and no
// answer's end.
#include "sevrin.hpp"

#include "quotekit/decoder.hpp"
#include "quotekit/packages.hpp"
#include "quotekit/queries.hpp"
#include "service/service.hpp"
#include "support/names.hpp"

#include <array>

namespace kv::sevrin {

kv::quotekit::Module *g_module = nullptr;

namespace {

constexpr std::size_t kHeader = 50;
constexpr char kEnd = '\n';
constexpr char kElementSep = '@';
constexpr char kFieldSep = '\x01';
constexpr unsigned char kHeadReal = 0x52, kHeadAnswer = 0x53;
constexpr std::size_t kKeyFields = 7;
const std::uint64_t kPT = kv::quotekit::code_key("PT");

struct State {
    kv::GlobalName fcontract;             // `FContract` in the module's namespace
    PyObject *fcontract_made = nullptr;   // the class the record module made
};
State g;

// A failure of a frame, a package or an element: reported and logged.  A
// failure of the report itself leaves the handler.
void report_failure(nb::handle self, nb::python_error &e) { g_module->report_failure(self, e); }

// fn() under its own guard (see quotekit::guarded); a report may change
// the callbacks.
template <class F>
void guarded(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, F &&fn) {
    kv::quotekit::guarded(fn, [&](nb::python_error &e) {
        callbacks.forget();
        report_failure(self, e);
    });
}

// The bytes of the first `n` characters of UTF-8 text (or all of it).
std::size_t leading_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

// The contract key: its first seven fields, and the values the package's
// records share.
struct Key {
    std::array<std::string_view, kKeyFields + 1> fields;
    std::size_t n = 0;
    nb::object values[kKeyFields];
};

Key key_of(std::string_view element) {
    Key k;
    k.n = kv::quotekit::cut(element, kFieldSep, k.fields);
    if (k.n < kKeyFields) kv::raise(PyExc_IndexError, "list index out of range");
    return k;
}

// FContract(exchange, symbol, ym, strike, cp, denominator, multiplier) as
// texts, by the module's `FContract`.
nb::object contract_of(const Key &k) {
    nb::object cls = g.fcontract.value();
    PyObject *argv[kKeyFields];
    nb::object texts[kKeyFields];
    for (std::size_t i = 0; i < kKeyFields; ++i) {
        texts[i] = kv::quotekit::text_of(k.fields[i]);
        argv[i] = texts[i].ptr();
    }
    return kv::call_array(cls, argv, kKeyFields);
}

// Calls fn(kind, element) for every element of a data package whose code is
// a kind's, the contract key included, each under its own guard; `key` is
// the package's contract key.
template <class F>
void each_element(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, std::string_view detail, F &&fn) {
    std::size_t from = 0;
    for (;;) {
        std::size_t to = detail.find(kElementSep, from);
        const std::string_view element = detail.substr(from, to == std::string_view::npos ? to : to - from);
        const std::string_view code = element.substr(0, element.find(kFieldSep));
        const int k = g_module->decoder->kind_of(code);
        if (k >= 0) guarded(self, callbacks, [&] { fn(std::size_t(k), element); });
        if (to == std::string_view::npos) return;
        from = to + 1;
    }
}

// The record of kind k: the fast road reads the contract from the key's
// bytes while the module's `FContract` is the record module's own.
nb::object record(std::size_t k, std::string_view element, Key &key, nb::object &contract) {
    kv::quotekit::ContractKey fast;
    if (g.fcontract.get() == g.fcontract_made)
        fast = {{key.fields.data(), kKeyFields}, key.values};
    else if (PyErr_Occurred())
        kv::throw_python();
    return g_module->decoder->build(k, element, kFieldSep, fast, [&]() -> nb::handle {
        if (!contract.is_valid()) contract = contract_of(key);
        return contract;
    });
}

// The end of an answer: each kind's pending record goes to its queue, and
// is emptied.  Only kinds whose query waits are answered (the queue of a
// kind nobody asks for stays empty): with their record, or, when the answer
// carried none of the kind, with the answer's contract, which answers "no
// data" to a query of that contract.  An answer with no record at all
// names no contract: it answers "no data" only where one query waits.
void end_of_answer(nb::handle self) {
    nb::object pending[kKinds];
    nb::object named;
    for (std::size_t k = 0; k < kKinds; ++k) {
        pending[k] = kv::get(self, g_module->slots[k]);
        if (!pending[k].is_none() && !named.is_valid()) named = pending[k];
        kv::set(self, g_module->slots[k], nb::none());
    }
    std::size_t waiting = 0;
    for (std::size_t k = 0; k < kKinds; ++k) waiting += kv::quotekit::waiting(self, k);
    nb::object none_of_kind;
    for (std::size_t k = 0; k < kKinds; ++k) {
        if (!kv::quotekit::waiting(self, k)) continue;
        nb::object answer = pending[k];
        if (answer.is_none() && named.is_valid()) {
            if (!none_of_kind.is_valid()) {
                nb::object cls = g.fcontract.value();
                nb::object f[kKeyFields] = {
                    kv::get(named, "exchage"),         kv::get(named, "symbol"), kv::get(named, "ym"),
                    kv::get(named, "strike"),          kv::get(named, "cp"),     kv::get(named, "display_denominator"),
                    kv::get(named, "display_multiply")};
                PyObject *argv[kKeyFields];
                for (std::size_t i = 0; i < kKeyFields; ++i) argv[i] = f[i].ptr();
                none_of_kind = kv::call_array(cls, argv, kKeyFields);
            }
            answer = none_of_kind;
        } else if (answer.is_none() && waiting != 1) {
            continue;
        }
        kv::call_method(kv::get(self, g_module->queues[k]), kv::names().put, {answer});
    }
}

void answer_package(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, std::string_view detail) {
    if (detail[0] == '0') {
        end_of_answer(self);
        return;
    }
    Key key = key_of(detail.substr(0, detail.find(kElementSep)));
    nb::object contract;
    each_element(self, callbacks, detail, [&](std::size_t k, std::string_view element) {
        kv::set(self, g_module->slots[k], record(k, element, key, contract));
    });
}

void real_time_package(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, std::string_view detail) {
    Key key = key_of(detail.substr(0, detail.find(kElementSep)));
    nb::object contract;
    each_element(self, callbacks, detail, [&](std::size_t k, std::string_view element) {
        callbacks.deliver(k, [&] { return record(k, element, key, contract); });
    });
}

void package(nb::handle self, kv::quotekit::FrameCallbacks &callbacks, std::string_view piece, bool answer) {
    const std::size_t code_len = leading_chars(piece, 2);
    const std::string_view code = piece.substr(0, code_len), detail = piece.substr(code_len);
    // The code alone (the closing "PT" of a body) is nothing.
    if (detail.empty()) return;
    if (answer) {
        answer_package(self, callbacks, detail);
    } else if (kv::quotekit::code_key(code) == kPT && detail != std::string_view(&kEnd, 1)) {
        // A real-time package of the end byte alone is nothing either, also
        // inside a frame (where the end byte is not cut off).
        real_time_package(self, callbacks, detail);
    }
}

}  // namespace

void bind_contract(nb::module_ self_module, nb::module_ records) {
    g.fcontract.bind(self_module, "FContract");
    g.fcontract_made = nb::object(records.attr("FContract")).release().ptr();   // kept for the process
}

nb::object on_message(kv::Args a) {
    nb::handle self = a[0];
    // The end byte is no part of the last package.
    kv::quotekit::each_utf8_frame(
        a[1], kHeader, kEnd,
        [&](const unsigned char head, const std::string_view body) {
            if (head != kHeadAnswer && head != kHeadReal) return;
            const bool answer = head == kHeadAnswer;
            kv::quotekit::FrameCallbacks callbacks(*g_module->decoder, self);
            kv::quotekit::each_package(
                body, [&](std::string_view piece, bool) { package(self, callbacks, piece, answer); },
                [&](nb::python_error &e) {
                    callbacks.forget();
                    report_failure(self, e);
                });
        },
        [&](nb::python_error &e) { report_failure(self, e); });
    return nb::none();
}

}  // namespace kv::sevrin
