// Blocking waits that let go of the GIL and stay interruptible.
//
// Every timed wait in the library (a pause before a reconnection, a connect
// time-out, a reply that has not come yet) goes through kv::Wait:
//
//   kv::Wait wait;                                  // GIL held
//   bool ok = wait(seconds, [&](int ms) {           // GIL released in here
//       std::unique_lock lk(mu);
//       return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done; });
//   });
//
// `step(ms)` blocks at most `ms` milliseconds for the thing awaited (a
// condition variable, poll() on descriptors, ...) and returns true once it
// is there; it runs without the GIL.  The wait calls it in slices until it
// returns true or the time is up.  On the interpreter's main thread a slice
// is at most 50 ms, and between slices the wait takes the GIL back and runs
// the interpreter's signal handlers, so Ctrl-C ends the wait with
// KeyboardInterrupt.  Elsewhere slices are long and cost nothing.
//
// Times: a NaN or negative number of seconds is 0 (one look, no blocking);
// anything over kMaxWaitSeconds (infinity too) waits kMaxWaitSeconds.  No
// time given to a wait can overflow a clock.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <type_traits>

namespace kv {
namespace nb = nanobind;

// About 31 years: longer waits are cut to this.
inline constexpr double kMaxWaitSeconds = 1e9;

// `seconds` as a wait may use it: NaN and negatives are 0, long waits are cut.
double wait_seconds(double seconds) noexcept;

// Seconds on a monotonic clock.
double monotonic_seconds() noexcept;

// ------------------------------------------------------------------ the end of a thread at exit
//
// Once the interpreter has begun to finalise, any thread but the finalising
// one that takes the GIL (after a blocking wait, or because the bytecode it
// runs handed the GIL to another thread and now wants it back) is ended by
// the runtime with pthread_exit, which unwinds the thread's stack by force.
// A daemon thread of the script inside a library call meets this at exit.
// None of our frames may see that unwinding: a noexcept frame on its way, or
// a catch that swallows it, ends the process ("terminate called without an
// active exception", "FATAL: exception not rethrown"), and every destructor
// it runs would let go of objects of the interpreter without the GIL.
//
// So the thread is stopped where the unwinding leaves the interpreter,
// before any frame of ours, and parked for good, holding no C++ lock; the
// process's exit ends it.  Every road back into the interpreter goes
// through one of:
//
//   - parked_on_exit(fn): `fn` is a call of the interpreter's C API.
//   - restore_thread / ensure_gil / NoGil: the GIL taken back after a wait.
//   - ParkOnUnwind in the outermost frame of a function the interpreter
//     calls (a method, a thread's body): a road that reaches the interpreter
//     without the two above (nanobind's own calls) is still parked there,
//     after the frames between have unwound.
//
// The unwinding is stopped by a destructor, not by a handler: a handler of
// it on a thread that is already handling a C++ exception (a call made from
// a catch block) ends the process, and a handler of abi::__forced_unwind is
// handed a null object (which the undefined-behaviour sanitizer reports).
// No C++ exception crosses the C API (every function of ours that the
// interpreter calls turns its exceptions into the error indicator), so
// whatever unwinds out of a C API call is the interpreter ending the thread.
// On the way through it costs a flag and a landing pad beside the call.

// Blocks this thread for good.
[[noreturn]] void park() noexcept;

// Parks this thread when it is unwound out of the scope that holds it,
// unless `passed()` was called first.
class ParkOnUnwind {
public:
    ParkOnUnwind() = default;
    ~ParkOnUnwind() {
        if (!passed_) park();
    }
    void passed() noexcept { passed_ = true; }
    ParkOnUnwind(const ParkOnUnwind &) = delete;
    ParkOnUnwind &operator=(const ParkOnUnwind &) = delete;

private:
    bool passed_ = false;
};

// Parks this thread when its scope ends without the GIL: a scope of ours
// that held the GIL and lost it is being unwound by the interpreter ending
// the thread (from inside a call that let the GIL go and could not take it
// back: a collection running a finaliser, say).  Held last in a scope whose
// objects the unwinding would otherwise let go of without the GIL.
class ParkIfGilLost {
public:
    ParkIfGilLost() = default;
    ~ParkIfGilLost() {
        if (!PyGILState_Check()) park();
    }
    ParkIfGilLost(const ParkIfGilLost &) = delete;
    ParkIfGilLost &operator=(const ParkIfGilLost &) = delete;
};

// Runs `fn`, a call of the interpreter's C API made with the GIL held, and
// returns what it returns.
template <class F>
decltype(auto) parked_on_exit(F &&fn) {
    ParkOnUnwind guard;
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        guard.passed();
    } else {
        auto r = fn();
        guard.passed();
        return r;
    }
}

// Takes the GIL back for `state` (PyEval_RestoreThread), or the GIL for this
// thread (PyGILState_Ensure); parked as above when the interpreter ends the
// thread instead.
void restore_thread(PyThreadState *state) noexcept;
PyGILState_STATE ensure_gil() noexcept;

// Releases the GIL for its lifetime and takes it back at the end, through
// restore_thread.
class NoGil {
public:
    NoGil() : state_(PyEval_SaveThread()) {}
    ~NoGil() { restore_thread(state_); }
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;

private:
    PyThreadState *state_;
};

class Wait {
public:
    enum class Woke { ready, timeout, interrupted };

    // Made with the GIL held, on the thread that will wait.
    Wait();

    // With the GIL held: releases it while waiting.  True when `step`
    // reported the thing awaited, false when the time ran out.  A signal
    // handler that raises is thrown as nb::python_error.
    template <class Step>
    bool operator()(double seconds, Step &&step) {
        Woke w;
        {
            NoGil nogil;
            w = released(seconds, step);
        }
        if (w == Woke::interrupted) throw nb::python_error();
        return w == Woke::ready;
    }

    // The same wait for a caller that has already released the GIL.  On
    // `interrupted` the error indicator holds what the signal handler raised;
    // the caller raises it once it holds the GIL again.
    template <class Step>
    Woke released(double seconds, Step &&step) {
        const double deadline = monotonic_seconds() + wait_seconds(seconds);
        for (;;) {
            const double now = monotonic_seconds();
            if (step(slice_ms(deadline - now))) return Woke::ready;
            if (monotonic_seconds() >= deadline) return Woke::timeout;
            if (main_ && signalled()) return Woke::interrupted;
        }
    }

private:
    // Milliseconds of the next slice: never 0 before the deadline, never
    // waking before it (rounded up), at most 50 on the main thread.
    int slice_ms(double left) const noexcept;
    // Takes the GIL, runs the signal handlers; true when one raised.
    static bool signalled();

    bool main_;
};

// ------------------------------------------------------------------ waits a close ends
//
// A query waits on a reply queue or a lock that the close of its service
// cannot wake, so such a wait is cut in slices of at most
// kClosedPollSeconds, and before each slice `closed()` says whether the
// service has closed meanwhile; then the wait ends at once and the query
// answers as a call made after the close would.

inline constexpr double kClosedPollSeconds = 0.2;

enum class Waited { ready, timeout, closed };

// Calls `attempt(seconds)` until it is true or `seconds` have passed.  With
// the GIL held; `attempt` blocks at most the seconds given it (releasing the
// GIL) and is true once the thing awaited is there; `closed()` runs with the
// GIL too.  What either raises goes on to the caller.
template <class Attempt, class Closed>
Waited wait_unless_closed(double seconds, Attempt &&attempt, Closed &&closed) {
    const double deadline = monotonic_seconds() + wait_seconds(seconds);
    for (;;) {
        if (closed()) return Waited::closed;
        const double left = deadline - monotonic_seconds();
        const double slice = left < kClosedPollSeconds ? (left > 0 ? left : 0) : kClosedPollSeconds;
        if (attempt(slice)) return Waited::ready;
        if (monotonic_seconds() >= deadline) return Waited::timeout;
    }
}

// One `queue.get(True, seconds)` of a queue.Queue: true with the oldest item
// in `item`, false when none came in time.
bool queue_get_once(nb::handle queue, double seconds, nb::object &item);

// One `lock.acquire(True, seconds)`: true when the lock was taken.
bool acquire_once(nb::handle lock, double seconds);

// The oldest item of a queue.Queue, waited for as above.
template <class Closed>
Waited queue_get(nb::handle queue, double seconds, nb::object &item, Closed &&closed) {
    return wait_unless_closed(seconds, [&](double s) { return queue_get_once(queue, s, item); }, closed);
}

// A threading.Lock taken, waited for as above.
template <class Closed>
Waited acquire(nb::handle lock, double seconds, Closed &&closed) {
    return wait_unless_closed(seconds, [&](double s) { return acquire_once(lock, s); }, closed);
}

// A service that closes ends the HTTP requests in flight through `client`,
// an HTTP client it made, and makes its later requests fail at once; each
// answers as a failure.  None (a client never made) is skipped.
void cancel_requests(nb::handle client);

}  // namespace kv
