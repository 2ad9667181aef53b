// nanobind's count of its objects still alive at interpreter exit, kept for
// real leaks only.
//
// A thread that still runs when the interpreter exits (a daemon thread of
// the script, say) is never unwound: whatever its frames reach, the script's
// globals and every object kept there included, is never freed.  In a child
// made by fork() the parent's other threads are gone with their frames
// unwound never, to the same effect.  nanobind would then report those
// objects as leaks at exit, though nothing leaked: a user's script must exit
// silently.  So the report is left out in those two cases, for every module
// that shares nanobind's state with ours.
#pragma once

namespace kv {

// Called once by every module that binds a class, as it loads: registers the
// two checks (an atexit function, which runs after the interpreter has
// waited for its non-daemon threads, and a fork handler).  A module with an
// exit function of its own that ends threads calls exit_count_check() at its
// end as well, so the count is judged after that.
void keep_exit_count_for_real_leaks();

// At exit: when a thread other than the main one still runs, the count is
// not reported.  With the GIL held; never raises.
void exit_count_check() noexcept;

}  // namespace kv
