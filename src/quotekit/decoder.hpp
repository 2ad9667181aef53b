// The decoder kit of the quote channels: what a market-data decoder needs
// beyond cutting bodies into packages (packages.hpp).
//
// A channel describes its message kinds as a table of `Kind` rows: the codes
// that carry a kind, the record class it becomes, the script's callback, the
// pending reply and the reply queue of its query.  A `Decoder` is the
// module state built from that table: for every kind its record class as the
// service module's namespace holds it now and as its record module made it,
// and the record module's `Common`.  While both are the originals a record is
// filled straight from the bytes of its fields (texts from their slices,
// numbers by the one exact reader of support/values.hpp); otherwise it is
// built by calling the class with the list of field texts, which gives the
// same record or the same error.
//
// Cutting is a pure function over byte views; what a failure means (a report,
// a log line) is the caller's, given as a reporter (`each_package`,
// `guard_frame`).
#pragma once

#include "quotekit/packages.hpp"
#include "support/globals.hpp"
#include "support/interp.hpp"
#include "support/values.hpp"
#include "support/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::quotekit {

// One message kind of a quote channel.
struct Kind {
    const char *codes[3];          // the codes that carry the kind; null-padded
    const char *record;            // record class name in the service module's namespace
    const char *slot;              // the pending reply of a query (an attribute of the service)
    const char *queue;             // the reply queue of a query
    const char *callback;          // the script's data callback attribute
    std::span<const Column> fields;  // the record's field table, as its record module made it
    // The most fields the fast road reads, 0 for any number.  A record whose
    // own step (its From::Own fields) reads further fields sets it to where
    // that step reads nothing and leaves its fields empty lists; past it the
    // record is built by its class.
    std::size_t fast_limit = 0;
};

// A kind code as one integer: its bytes and its length, so that codes are
// told apart exactly as their texts are.  A code longer than seven bytes is
// no kind's (0).
inline std::uint64_t code_key(std::string_view code) {
    if (code.empty() || code.size() > 7) return 0;
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, code.data(), code.size());
    return bytes << 8 | code.size();
}

// The kinds' codes as integers, each with its kind: made once, read per
// package.
class CodeTable {
public:
    explicit CodeTable(std::span<const Kind> kinds);
    // The kind whose codes hold `code`, or -1.
    int kind_of(std::string_view code) const {
        const std::uint64_t key = code_key(code);
        for (const Entry &e : entries_)
            if (e.key == key) return e.kind;
        return -1;
    }

private:
    struct Entry {
        std::uint64_t key;
        int kind;
    };
    std::vector<Entry> entries_;
};

// Cuts `text` at every `sep` into `out` and returns the number of pieces; a
// text of more pieces than `out` holds gives out.size() + 1, and `out` then
// holds the first out.size() pieces.
std::size_t cut(std::string_view text, char sep, std::span<std::string_view> out);

// The number a wire field's bytes (valid UTF-8) give, exactly as the original
// Common.parse_float / Common.parse_number of its text would: the value, or
// the same error raised as nb::python_error.
nb::object float_from(std::string_view bytes);
nb::object number_from(std::string_view bytes);

// A package's contract key: its fields, and the values made of them so far
// (one per field, shared by the package's records; empty until first read).
// No fields: the records are built by their classes.
struct ContractKey {
    std::span<const std::string_view> fields;
    nb::object *values = nullptr;   // fields.size() slots
};

// The state of one channel's decoder: one per module, for the life of the
// process.  Call everything with the GIL held.
class Decoder {
public:
    explicit Decoder(std::span<const Kind> kinds);

    // Reads the record classes and `Common` of `records` (the record module
    // as loaded) and binds each kind's record name in `service`'s namespace,
    // where it is read at every use.  A record the record module lacks has
    // no fast road.
    void bind(nb::module_ service, nb::module_ records);

    std::span<const Kind> kinds() const { return kinds_; }
    int kind_of(std::string_view code) const { return codes_.kind_of(code); }

    // The interned name of kind k's callback attribute.
    PyObject *callback_name(std::size_t k) const { return entries_[k].callback; }

    // The record of kind k from `detail`, its fields separated by `sep`.
    nb::object build(std::size_t k, std::string_view detail, char sep);

    // The record of a kind whose record also takes a contract: its contract
    // fields read from `key` (at their columns' indexes) while the fast road
    // applies, else the class called with `contract()` and the field list.
    template <class Contract>
    nb::object build(std::size_t k, std::string_view detail, char sep, const ContractKey &key, Contract &&contract) {
        Entry &e = entries_[k];
        nb::object cls = nb::borrow(e.cls.get());
        if (!cls.ptr()) throw_python();
        nb::object rec = fast(e, kinds_[k].fast_limit, cls.ptr(), detail, sep, key);
        if (rec.is_valid()) return rec;
        return call_class(cls, contract(), detail, sep);
    }

private:
    struct Entry {
        kv::Record made;               // the class as its record module made it
        GlobalName cls;                // the record name in the service module
        PyObject *callback = nullptr;  // interned callback name
        std::size_t need = 0;          // fields the table reads
        std::size_t need_key = 0;      // contract key fields the table reads (0: takes no contract)
        bool fast = false;             // the table can be read from bytes
    };

    // The record straight from the bytes, or a null object when the fast
    // road does not apply.
    nb::object fast(Entry &e, std::size_t limit, PyObject *cls, std::string_view detail, char sep,
                    const ContractKey &key);
    // cls(contract, [fields...])
    static nb::object call_class(nb::handle cls, nb::handle contract, std::string_view detail, char sep);

    std::span<const Kind> kinds_;
    CodeTable codes_;
    std::unique_ptr<Entry[]> entries_;   // never moved: the names are linked by address
    CommonRef common_;                   // the record module's `Common`
    PyObject *empty_ = nullptr;          // () for __new__
};

// The script's data callbacks as one frame's packages read them.  A
// callback is read from the service at its first need and kept while no
// script code can have run: after a record was built or a callback or
// on_error was called, `forget()` makes the next package read it again.  So
// a callback replaced from inside a callback takes effect at the next
// package, as reading it per package would give, while a frame's packages
// that nobody wants cost no attribute read after the first.
class FrameCallbacks {
public:
    FrameCallbacks(const Decoder &d, nb::handle self) : d_(d), self_(self) {}
    // Kind k's callback (None when the script set none).
    nb::handle get(std::size_t k) {
        kv::Owned &cb = read_[k];
        if (!cb.is_valid()) cb = kv::get(self_, d_.callback_name(k));
        return cb;
    }
    void forget() {
        for (kv::Owned &cb : read_) cb.reset();
    }

    // Calls kind k's callback, when set, with the record `make()` builds;
    // afterwards (also when either raised) every callback is read again.
    template <class Make>
    void deliver(std::size_t k, Make &&make) {
        kv::Owned fn = nb::borrow(get(k));
        if (fn.is_none()) return;   // no record is built for nobody
        struct Forget {
            FrameCallbacks &c;
            ~Forget() { c.forget(); }
        } forget_after{*this};
        kv::Owned record = make();
        call(fn, {record});
    }

    static constexpr std::size_t kMaxKinds = 16;

private:
    const Decoder &d_;
    nb::handle self_;
    kv::Owned read_[kMaxKinds];
};

// ---------------------------------------------------------------- failures
//
// A reporter is called with the failure of a package or a frame
// (nb::python_error&, the exception being handled).  It reports what is the
// caller's to report and rethrows (`throw;`) what must pass, such as a
// KeyboardInterrupt.

// A failure of the reporter itself: it leaves the handler, past the frame's
// own guard.
struct ReportFailed {
    nb::python_error error;
};

// Runs fn() under its own guard: its failure goes to `report`; a failure
// that the reporter rethrows passes as it is, one that the reporter itself
// raised leaves as ReportFailed.
template <class F, class R>
void guarded(F &&fn, R &&report) {
    try {
        fn();
    } catch (nb::python_error &e) {
        try {
            report(e);
        } catch (nb::python_error &failed) {
            if (!failed.matches(PyExc_Exception) || &failed == &e) throw;   // not ours to wrap
            throw ReportFailed{std::move(failed)};
        }
        kv::let_go(e);
    }
}

// Calls fn(piece, last) for every package of a real-time body
// (for_each_package), each under its own guard (guarded): the failure of
// one package goes to `report` and the next package is handled.
template <class F, class R>
void each_package(std::string_view body, F &&fn, R &&report) {
    for_each_package(body, [&](std::string_view piece, bool last) { guarded([&] { fn(piece, last); }, report); });
}

// Runs fn(frame) on the bytes `data` lends (any object with the buffer
// protocol), held for the call.  A frame shorter than its `header` raises
// struct.error, as unpacking the header would.
template <class F>
void with_frame(nb::handle data, std::size_t header, F &&fn) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) kv::throw_python();
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const std::string_view frame(static_cast<const char *>(view.buf), std::size_t(view.len));
    if (frame.size() < header)
        kv::raise(kv::struct_error().ptr(), "unpack requires a buffer of " + std::to_string(header) + " bytes");
    fn(frame);
}

// Runs fn() for one frame; its failure goes to `report`, a ReportFailed from
// within leaves as the reporter's own error.
template <class F, class R>
void guard_frame(F &&fn, R &&report) {
    try {
        fn();
    } catch (ReportFailed &r) {
        throw std::move(r.error);
    } catch (nb::python_error &e) {
        report(e);
        kv::let_go(e);
    }
}

// Runs fn(head, body) for one frame of UTF-8 text in `data`: its first byte
// and the body between the header and the end byte `end`.  A frame shorter
// than its header, text that is not UTF-8 and a failure of fn go to `report`
// (guard_frame).
template <class F, class R>
void each_utf8_frame(nb::handle data, std::size_t header, char end, F &&fn, R &&report) {
    guard_frame(
        [&] {
            with_frame(data, header, [&](const std::string_view frame) {
                check_utf8(frame.substr(header));
                fn(static_cast<unsigned char>(frame[0]), body_of(frame, header, end));
            });
        },
        report);
}

}  // namespace kv::quotekit
