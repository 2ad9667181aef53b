// A threading.Lock held for a scope, as `with lock:` holds it.
//
//     {
//         kv::Held held(lock);    // lock.acquire(): the GIL is let go while it waits
//         ...                     // interpreter operations under the lock
//     }                           // lock.release(), also when leaving by an exception
//
// Only interpreter locks: the holder runs with the GIL and may wait for it,
// as no C++ lock is involved.  An error being raised when the scope ends
// survives the release; a release that fails goes to sys.unraisablehook.
#pragma once

#include <nanobind/nanobind.h>

#include "support/owned.hpp"

namespace kv {
namespace nb = nanobind;

class Held {
public:
    // Acquires `lock`, raising as a C++ exception when acquire() fails.
    explicit Held(nb::object lock);
    // Takes over a lock the caller has already acquired.
    static Held adopt(nb::object acquired);

    Held(Held &&) = default;   // the moved-from holder releases nothing
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    Held &operator=(Held &&) = delete;
    ~Held();

private:
    Held() = default;
    Owned lock_;
};

}  // namespace kv
