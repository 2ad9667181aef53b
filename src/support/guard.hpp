// The callback guard: how the library calls a script's callback.
//
// A script's callbacks (on_message, on_connected, a service's data
// callbacks, ...) run under a guard owned by the object that calls them:
//
//   - an `Exception` raised by the callback goes to the owner's error
//     handler (its `on_error`), as that handler's only argument, and the
//     caller carries on as if the callback had returned;
//   - a handler that is not set (None) drops the error;
//   - a failure of the error handler itself goes to sys.unraisablehook
//     (or, where an interface says so, on to the caller of the guard);
//   - a `BaseException` that is not an `Exception` (KeyboardInterrupt,
//     SystemExit) is not caught: it is thrown as nb::python_error.
//
// Where errors go is the caller's business: `route(owner)` is asked for the
// handler at the moment an error is to be reported, so a handler replaced
// meanwhile is the one called.  CallbackGuard::on_error_attr reads the
// owner's attribute `on_error`; a native type passes its own reader.
//
//   kv::CallbackGuard guard(self, kv::CallbackGuard::on_error_attr);
//   guard.call(on_connected, {});                 // on_connected()
//   guard.call(on_message, {frame});              // on_message(frame)
//   guard.report(error);                          // on_error(error)
//
// Everything here runs with the GIL held.  Hold no C++ lock while calling:
// a callback may run any Python code, on any thread.
#pragma once

#include <nanobind/nanobind.h>

#include "support/owned.hpp"

#include <cstddef>
#include <initializer_list>

namespace kv {
namespace nb = nanobind;

class CallbackGuard {
public:
    // Returns the error handler to call now; None or a null object drops
    // the error.  The handler may replace itself in its slot while it runs,
    // and what the route returned is then the last reference to it: an
    // Owned, let go of as owned.hpp says.
    using Route = Owned (*)(nb::handle owner);

    // What happens when the error handler itself raises an `Exception`.
    enum class HandlerFailure {
        unraisable,  // handed to sys.unraisablehook; the caller carries on
        propagate,   // thrown to the caller of the guard as nb::python_error
    };

    CallbackGuard(nb::handle owner, Route route, HandlerFailure on_failure = HandlerFailure::unraisable) noexcept
        : owner_(owner), route_(route), on_failure_(on_failure) {}

    // getattr(owner, "on_error", None)
    static Owned on_error_attr(nb::handle owner);

    // Calls fn(*args) unless `fn` is None or null; its result is dropped.
    // False when it raised an `Exception` (already reported), true otherwise.
    bool call(nb::handle fn, PyObject *const *args, std::size_t nargs) const;
    bool call(nb::handle fn, std::initializer_list<nb::handle> args) const;

    // Hands `error` (an exception object) to the error handler.
    void report(nb::handle error) const;

private:
    nb::handle owner_;
    Route route_;
    HandlerFailure on_failure_;
};

// The help text of the `_callback` method the client and the services share.
inline constexpr const char *kCallbackDoc =
    "引發註冊事件\n"
    "Arg:\n"
    "    callback 引發function\n"
    "    *args 參數";

}  // namespace kv
