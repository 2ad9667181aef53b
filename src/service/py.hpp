// Helpers of the services beside those of service.hpp: the X-product test
// and a scoped hold of an interpreter lock.
#pragma once

#include "service/service.hpp"

namespace kv::service {
namespace nb = nanobind;

// A product identifier of more than five characters whose fifth character,
// upper-cased, is "X".
bool is_x_product(nb::handle id);

// Holds an interpreter lock (threading.Lock) for a scope.  Waiting releases
// the GIL; the holder may wait for the GIL, as no C++ lock is involved.
struct Held {
    nb::object lock;
    explicit Held(nb::object l);
    Held(Held &&) = default;
    ~Held();
    // Takes over a lock the caller has already acquired.
    static Held adopt(nb::object acquired);

private:
    Held() = default;
};

}  // namespace kv::service
