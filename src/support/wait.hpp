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

#include <cxxabi.h>

namespace kv {
namespace nb = nanobind;

// About 31 years: longer waits are cut to this.
inline constexpr double kMaxWaitSeconds = 1e9;

// `seconds` as a wait may use it: NaN and negatives are 0, long waits are cut.
double wait_seconds(double seconds) noexcept;

// Seconds on a monotonic clock.
double monotonic_seconds() noexcept;

// Takes the GIL back for `state` (PyEval_RestoreThread), or the GIL for this
// thread (PyGILState_Ensure).  The interpreter ends a thread that wants the
// GIL once it has begun to finalise, by unwinding it; unwound, the thread's
// frames would let go of objects of the interpreter without the GIL (a
// daemon thread of the script in a client call at exit).  Such a thread is
// parked here instead, for good, holding nothing; the process's exit ends it.
void restore_thread(PyThreadState *state) noexcept;
PyGILState_STATE ensure_gil() noexcept;

// Blocks this thread for good.
[[noreturn]] void park() noexcept;

// Runs `fn`, a call into the interpreter made with the GIL held (a script
// callback, a lock, any call that may let the GIL go and take it back).  A
// thread the interpreter ends inside it is parked here, before any frame of
// ours lets go of an object without the GIL.
template <class F>
decltype(auto) parked_on_exit(F &&fn) {
    try {
        return fn();
    } catch (abi::__forced_unwind &) {
        park();
    }
}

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
    return wait_unless_closed(
        seconds, [&](double s) { return queue_get_once(queue, s, item); }, closed);
}

// A threading.Lock taken, waited for as above.
template <class Closed>
Waited acquire(nb::handle lock, double seconds, Closed &&closed) {
    return wait_unless_closed(
        seconds, [&](double s) { return acquire_once(lock, s); }, closed);
}

// A service that closes ends the HTTP requests in flight through `client`,
// an HTTP client it made, and makes its later requests fail at once; each
// answers as a failure.  None (a client never made) is skipped.
void cancel_requests(nb::handle client);

}  // namespace kv
