/*
 * Turns a service's rows into the streams of its life cycle, the kinds of its decoder and the
 * Python `Format` class. Streams keep one entry per row, while kinds drop the rows without a
 * record. `Format` takes only the constants a row names.
 */
#include "quotekit/streams.hpp"

#include "support/interp.hpp"

#include <string>

namespace kv::quotekit {

std::vector<kv::service::Stream> service_streams(std::span<const Stream> rows) {
    std::vector<kv::service::Stream> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Stream &s = rows[i];
        const char *queue = s.queue;
        // Names are compared as text: rows with queues A, B, A give A, B and null.
        for (std::size_t j = 0; queue && j < i; ++j)
            if (rows[j].queue && std::string_view(rows[j].queue) == queue) queue = nullptr;
        out.push_back(
            {.queue = queue, .temp = s.temp, .subscribes = s.subscribes, .record = s.record, .callback = s.callback});
    }
    return out;
}

std::span<const Kind> kinds_of(std::span<const Stream> rows) {
    auto *out = new std::vector<Kind>();
    for (const Stream &s : rows) {
        // From the first skipped row on, a kind's index is lower than its row's.
        if (!s.record) continue;
        Kind k{};
        if (s.heads[0]) {
            k.codes[0] = s.heads[0];
            // Codes stay packed: the X code lands at index 2 after two heads, at index 1 after
            // one.
            k.codes[1] = s.heads[1];
            (s.heads[1] ? k.codes[2] : k.codes[1]) = s.xcode;
        } else {
            k.codes[0] = s.code;
        }
        k.record = s.record;
        k.slot = s.temp;
        // Unlike in service_streams, a shared queue stays named on each of its kinds.
        k.queue = s.queue;
        k.callback = s.callback;
        k.fields = s.fields;
        k.fast_limit = s.fast_limit;
        out->push_back(k);
    }
    return *out;
}

void define_format(nb::module_ m, std::span<const Stream> rows, std::span<const std::size_t> order) {
    std::vector<const Stream *> ordered;
    if (order.empty())
        for (const Stream &k : rows) ordered.push_back(&k);
    else
        for (std::size_t i : order) ordered.push_back(&rows[i]);
    // The class body keeps its names in the order they are set here.
    nb::dict f;
    for (const Stream *k : ordered)
        if (k->format) f[k->format] = nb::str(k->code);
    for (const Stream *k : ordered)
        if (k->xcode) f[k->xcode] = nb::str(k->xcode);
    // A row with format "I020" and a first head gives `I020_HEAD`, a set of one or two texts.
    for (const Stream *k : ordered) {
        if (!k->format || !k->heads[0]) continue;
        nb::object set = nb::steal(PySet_New(nullptr));
        for (const char *h : k->heads)
            if (h && PySet_Add(set.ptr(), nb::str(h).ptr()) < 0) kv::throw_python();
        f[(std::string(k->format) + "_HEAD").c_str()] = set;
    }
    m.attr("Format") = kv::make_class(m, "Format", f);
}

}  // namespace kv::quotekit
