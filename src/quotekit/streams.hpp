// A quote service's kinds, written once.  A row names the kind's codes as
// the channel and the module's `Format` class carry them, the service
// attributes it keeps (reply queue, pending reply, subscription list) and
// what the decoder makes of it (record class, callback, field table).  The
// service profile's streams, the decoder's table of kinds and `Format` are
// made from the rows.
#pragma once

#include "quotekit/decoder.hpp"
#include "service/service.hpp"

#include <span>
#include <vector>

namespace kv::quotekit {

struct Stream {
    const char *format = nullptr;     // `Format` constant of the kind's code ("I020")
    const char *code = nullptr;       // its value ("20"), also the plain registration code
    const char *xcode = nullptr;      // the X form's code and its `Format` constant ("X020")
    const char *heads[2] = {};        // the record heads, as `Format.<format>_HEAD` (a set)
    const char *queue = nullptr;      // the reply queue (rows of one queue name it alike)
    const char *temp = nullptr;       // the pending reply of a query
    const char *subscribes = nullptr; // the kind's own subscription list
    bool x_sends_none = false;        // an X product was stored but never registered for this kind
    bool kind_kept = false;           // the entry's product kind is the one it was subscribed with
    // The record class, the script's callback, the record's field table as
    // its record module made it, and the most fields its fast road reads
    // (0: any).  A row without a record is a code the channel defines and
    // nothing decodes.
    const char *record = nullptr;
    const char *callback = nullptr;
    std::span<const Column> fields = {};
    std::size_t fast_limit = 0;
};

// The service profile's streams of `rows`, one per row in their order; a
// queue is made once, by the first row that names it.
std::vector<kv::service::Stream> service_streams(std::span<const Stream> rows);

// The decoder's kinds: the rows that have a record, in their order.  A kind
// is carried by the record heads and the X code of its row where the row
// names heads, else by its code.  The table lives as long as the process.
std::span<const Kind> kinds_of(std::span<const Stream> rows);

// The module's `Format` class: each row's code, then the X codes, then each
// row's heads as a set; the rows taken in the order `order` gives (their
// indices), or in their own where it is empty.
void define_format(nb::module_ m, std::span<const Stream> rows, std::span<const std::size_t> order = {});

}  // namespace kv::quotekit
