// A quote service's kinds, written once: the rows of its profile
// (service::Stream) carry what the decoder needs beside what the life cycle
// needs, and the decoder's table of kinds is made from them.
#pragma once

#include "quotekit/decoder.hpp"
#include "service/service.hpp"

#include <span>
#include <vector>

namespace kv::quotekit {

// The decoder's kinds of `streams`, in their order.  A kind is carried by
// the record heads and the X code of its stream where the stream names
// heads, else by its code.  Made once per module, while it initialises; the
// table lives as long as the process, as the decoder keeps it.
inline std::span<const Kind> kinds_of(const std::vector<kv::service::Stream> &streams) {
    auto *out = new std::vector<Kind>();
    for (const kv::service::Stream &s : streams) {
        Kind k{};
        if (s.heads[0]) {
            k.codes[0] = s.heads[0];
            k.codes[1] = s.heads[1];
            (s.heads[1] ? k.codes[2] : k.codes[1]) = s.xcode;
        } else {
            k.codes[0] = s.code;
        }
        k.record = s.record;
        k.slot = s.temp;
        k.queue = s.queue;
        k.callback = s.callback;
        k.fields = s.fields;
        k.fast_limit = s.fast_limit;
        out->push_back(k);
    }
    return *out;
}

}  // namespace kv::quotekit
