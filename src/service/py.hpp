// Attribute, call and text helpers of the services, in the interpreter's
// terms: every one raises nb::python_error with the interpreter's own error.
#pragma once

#include "support/support.hpp"

namespace kv::service::py {
namespace nb = nanobind;

nb::object get(nb::handle obj, const char *name);
// The attribute, or None when the object has none.
nb::object get_or_none(nb::handle obj, const char *name);
void set(nb::handle obj, const char *name, nb::handle value);
bool truth(nb::handle v);
bool compare(nb::handle a, nb::handle b, int op);
// `value == False`, the services' entitlement test.
bool equals_false(nb::handle v);
nb::str text(nb::handle v);          // str(v)
nb::object concat(std::initializer_list<nb::handle> parts);
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args);   // at most 8 arguments

// self.logger.log(value) when the service has a logger.
void log(nb::handle self, nb::handle value);
// self.on_error(value) when it is set.
void report(nb::handle self, nb::handle value);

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

}  // namespace kv::service::py
