// A log file written from a thread of its own.
//
// log() turns its argument into one time-stamped line with the interpreter's
// str(), appends it to an in-memory queue and returns; a native writer thread
// takes the queue in batches and appends them to the file.  The writer never
// touches the interpreter, so it can outlive it; the caller waits for the
// disk only when the file takes bytes slower than lines come and the queue
// has grown past a cap: then it waits, without the GIL, until the writer has
// taken the queue (no line is dropped, and the memory stays bounded).  On
// the main thread a signal handler that raises (Ctrl-C) ends that wait; the
// line is queued already and stays so.  close() waits for every queued line
// the same way, and Ctrl-C ends its wait too, the writer going on.
//
// Waking a sleeping thread costs a caller microseconds, so log() does not
// wake the writer per line.  While lines keep coming the writer looks at the
// queue on a short timer; only a queue that passes a size wakes it early.
// After a quiet spell of two seconds it sleeps without a timer (an idle log
// costs no CPU), and the first line after that wakes it.
//
// Locking: `State::mu` guards the queue and the flags.  It is taken with the
// GIL held (log, close) or without it (the writer, a caller waiting at the
// cap or in close), and nobody waits for the GIL or for the disk while
// holding it.
#include "support/exitcount.hpp"
#include "support/interp.hpp"
#include "support/support.hpp"
#include "support/wait.hpp"
#include "support/textform.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nb = nanobind;

namespace {

// How long the destructor and interpreter exit wait for queued lines to
// reach the file before leaving the writer to finish on its own.
constexpr auto kExitWait = std::chrono::seconds(2);

// Bytes handed to one write() at most (cut at line ends).
constexpr std::size_t kChunk = 1 << 20;

// How often the writer looks at the queue while lines keep coming; a line
// waits at most about this long before its write starts.
constexpr auto kPeriod = std::chrono::milliseconds(50);

// Looks at an empty queue before the writer sleeps until the next line
// (here two seconds' worth).
constexpr int kQuietLooks = 40;

// A queue holding this many lines or bytes wakes the writer at once, which
// bounds the memory a burst can take while the file keeps up.
constexpr std::size_t kWakeLines = 4096;
constexpr std::size_t kWakeBytes = 1 << 20;

// The most the queue may take (its lines' text and their bookkeeping): a
// caller whose line finds it this full waits, without the GIL, until the
// writer has taken the queue.  The writer holds at most as much again while
// it writes, so the log's memory stays under about twice this however slowly
// the file takes bytes (a pipe read slowly, a stalled disk).  A file that
// keeps up never lets the queue near it, as the writer takes the queue at
// kWakeBytes: 16 MiB is some 70,000 lines of 200 bytes, tens of milliseconds
// of lines logged back to back, so only a burst that outruns the file by
// that much, or a writer kept off the CPU that long, makes a caller wait.
constexpr std::size_t kQueueCap = 16 << 20;

// One queued line: its text, or its stamp and the record snapshot whose
// text the writer makes.
struct Line {
    std::string text;
    std::unique_ptr<kv::RecordText> later;
};

// What a queued line takes beside its text: its slot in the queue (which
// may have as many again spare) and the allocator's share of its text's
// block.  Counted against the cap, so that short lines are bounded too.
constexpr std::size_t kLineCost = 2 * sizeof(Line) + 32;

struct State {
    std::mutex mu;
    std::condition_variable wake;      // queue filled or stop asked
    std::condition_variable finished_cv;
    std::condition_variable taken_cv;  // the writer took the queue or ended
    std::vector<Line> queue;
    std::size_t queued_bytes = 0;
    bool asleep = false;               // the writer waits without a timer
    bool urged = false;                // the queue's size or a flush woke it
    std::uint64_t queued = 0;          // lines queued so far
    std::uint64_t taken = 0;           // lines the writer has taken so far
    std::uint64_t written = 0;         // lines taken and written (or lost)
    int flushing = 0;                  // callers waiting for `written`
    int held = 0;                      // callers waiting at the cap for `taken`
    bool stopping = false;             // no more lines accepted
    bool finished = false;             // the writer has written all and left
    bool abandoned = false;            // its owner stopped waiting for it
    std::string path;
};

// ---------------------------------------------------------------- writer

int open_log(const std::string &path) {
    for (;;) {
        // Readable by the owner only: lines carry account numbers and orders.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// Writes all of `data`; false on an error other than an interruption.
bool write_all(int fd, const char *data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= (std::size_t) n;
    }
    return true;
}

// Appends the batch in chunks of whole lines.  Returns false when the file
// failed; the rest of the batch is then dropped.
bool write_batch(int fd, std::vector<Line> &batch, std::string &buf) {
    buf.clear();
    for (Line &entry : batch) {
        if (entry.later) {
            entry.later->append(entry.text);
            entry.text += '\n';
            entry.later.reset();
        }
        const std::string &line = entry.text;
        if (!buf.empty() && buf.size() + line.size() > kChunk) {
            if (!write_all(fd, buf.data(), buf.size())) return false;
            buf.clear();
        }
        buf += line;
    }
    return buf.empty() || write_all(fd, buf.data(), buf.size());
}

void writer_main(std::shared_ptr<State> st) {
    int fd = open_log(st->path);
    std::vector<Line> batch;
    std::string buf;
    int quiet = 0;
    for (;;) {
        bool stop, release;
        {
            std::unique_lock<std::mutex> lk(st->mu);
            const auto ready = [&] { return st->stopping || st->urged; };
            if (st->queue.empty() && !st->stopping) {
                if (quiet >= kQuietLooks) {
                    st->asleep = true;
                    st->wake.wait(lk, [&] { return !st->queue.empty() || st->stopping; });
                    st->asleep = false;
                    quiet = 0;
                    // The line that woke it is written at once; the timer
                    // gathers the ones after it.
                } else {
                    st->wake.wait_for(lk, kPeriod, ready);
                    if (st->queue.empty()) {
                        ++quiet;
                        continue;
                    }
                }
            } else if (!ready()) {
                st->wake.wait_for(lk, kPeriod, ready);
            }
            batch.swap(st->queue);
            st->taken += batch.size();
            st->queued_bytes = 0;
            st->urged = false;
            stop = st->stopping && batch.empty();
            release = st->held > 0;
        }
        if (release) st->taken_cv.notify_all();
        if (stop) break;
        quiet = 0;
        // A file that could not be opened, or that failed, is tried again
        // with the next batch; the lines of a failed batch are lost.
        if (fd < 0) fd = open_log(st->path);
        if (fd >= 0 && !write_batch(fd, batch, buf)) {
            ::close(fd);
            fd = -1;
        }
        batch.clear();
        bool waited_for;
        {
            std::lock_guard<std::mutex> lk(st->mu);
            st->written = st->taken;
            waited_for = st->flushing > 0;
        }
        if (waited_for) st->finished_cv.notify_all();
        if (batch.capacity() > kWakeLines) std::vector<Line>().swap(batch);
        if (buf.capacity() > 4 * kChunk) std::string().swap(buf);
    }
    if (fd >= 0) ::close(fd);
    {
        std::lock_guard<std::mutex> lk(st->mu);
        st->finished = true;
    }
    st->finished_cv.notify_all();
    st->taken_cv.notify_all();
}

// Asks the writer to write what is queued and end.
void request_stop(State &st) {
    {
        std::lock_guard<std::mutex> lk(st.mu);
        st.stopping = true;
    }
    st.wake.notify_all();
}

// Has every line queued so far written, waiting until `deadline` at most.
// Called without the GIL.
void flush_until(State &st, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(st.mu);
    if (st.finished || st.abandoned || st.written >= st.queued) return;
    const std::uint64_t target = st.queued;
    ++st.flushing;
    if (!st.queue.empty()) {
        // Otherwise the writer has every line in hand and tells when written.
        st.urged = true;
        st.wake.notify_one();
    }
    st.finished_cv.wait_until(lk, deadline, [&] { return st.finished || st.written >= target; });
    --st.flushing;
}

// ---------------------------------------------------------------- exit

// Loggers still alive when the interpreter ends (held by a thread that never
// finished, say) get their queued lines written after finalisation; the
// writers never needed the interpreter.  Never freed: used at exit.
std::mutex *live_mu = new std::mutex;
std::vector<std::weak_ptr<State>> *live = new std::vector<std::weak_ptr<State>>;

void remember(const std::shared_ptr<State> &st) {
    std::lock_guard<std::mutex> lk(*live_mu);
    std::erase_if(*live, [](const std::weak_ptr<State> &w) { return w.expired(); });
    live->push_back(st);
}

void flush_at_exit() {
    std::vector<std::shared_ptr<State>> states;
    {
        std::lock_guard<std::mutex> lk(*live_mu);
        for (auto &w : *live)
            if (auto st = w.lock()) states.push_back(std::move(st));
    }
    for (auto &st : states) request_stop(*st);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    for (auto &st : states) {
        std::unique_lock<std::mutex> lk(st->mu);
        if (st->abandoned) continue;  // already waited for once
        st->finished_cv.wait_until(lk, deadline, [&] { return st->finished; });
    }
}

// Before fork(): the lines queued so far reach the file first, so that the
// child starts from the file its parent saw (and a parent that leaves with
// _exit() loses none of them).
PyObject *flush_before_fork(PyObject *, PyObject *) noexcept {
    std::vector<std::shared_ptr<State>> states;
    {
        std::lock_guard<std::mutex> lk(*live_mu);
        for (auto &w : *live)
            if (auto st = w.lock()) states.push_back(std::move(st));
    }
    if (!states.empty()) {
        Py_BEGIN_ALLOW_THREADS const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        for (auto &st : states) flush_until(*st, deadline);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef g_before_fork_def = {"_flush_before_fork", flush_before_fork, METH_NOARGS, nullptr};

// Around fork() itself every logger's lock is held by the forking thread, so
// that the child never inherits one held by a writer that it does not have.
// The child has no writers: its loggers take no more lines, and nothing in
// it waits for a writer (close and exit return at once).
std::vector<std::shared_ptr<State>> *forking = new std::vector<std::shared_ptr<State>>;

void fork_prepare() {
    live_mu->lock();
    for (auto &w : *live)
        if (auto st = w.lock()) forking->push_back(std::move(st));
    for (auto &st : *forking) st->mu.lock();
}

void fork_parent() {
    for (auto &st : *forking) st->mu.unlock();
    forking->clear();
    live_mu->unlock();
}

void fork_child() {
    for (auto &st : *forking) {
        st->stopping = true;
        st->finished = true;
        st->asleep = false;
        st->mu.unlock();
    }
    forking->clear();
    live_mu->unlock();
}

// ---------------------------------------------------------------- lines

// "YYYY-MM-DD HH:MM:SS.mmm " in local time.  The part up to the seconds is
// kept per thread and rebuilt once a second.
void append_stamp(std::string &out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    thread_local time_t cached_sec = (time_t) -1;
    thread_local char cached[20];
    if (ts.tv_sec != cached_sec) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::memcpy(cached, tmp, 19);
        cached_sec = ts.tv_sec;
    }
    const int ms = (int) (ts.tv_nsec / 1000000);
    char frac[5] = {'.', (char) ('0' + ms / 100), (char) ('0' + ms / 10 % 10), (char) ('0' + ms % 10), ' '};
    out.append(cached, 19);
    out.append(frac, 5);
}

// The pending error is of the Exception family: swallow it.  Anything else
// (KeyboardInterrupt, SystemExit) goes on to the caller.
nb::object take_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
    return kv::take_exception();
}

// What is written in place of an object whose str() failed.
void append_unprintable(std::string &out, PyObject *obj, nb::handle error) {
    out += "<str() failed for ";
    out += Py_TYPE(obj)->tp_name;
    if (PyObject *r = PyObject_Repr(error.ptr())) {
        out += ": ";
        kv::append_utf8(out, r);
        Py_DECREF(r);
    } else {
        take_ordinary_error();
    }
    out += '>';
}

// The folder as a file-system path (str, bytes or path-like).
std::string fs_path(nb::handle obj) {
    PyObject *b = nullptr;
    if (!PyUnicode_FSConverter(obj.ptr(), &b)) kv::throw_python();
    std::string out(PyBytes_AS_STRING(b), (std::size_t) PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

// Creates `dir` and any missing parent, each for the owner only (0700);
// folders that exist keep their mode.
std::error_code make_private_dirs(const std::string &dir) {
    namespace fs = std::filesystem;
    fs::path sofar;
    for (const fs::path &part : fs::path(dir)) {
        sofar /= part;
        if (part.empty() || part == sofar.root_path()) continue;
        if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
    return {};
}

// ---------------------------------------------------------------- the class

class BackgroundLogger {
public:
    BackgroundLogger(nb::handle folder, nb::handle log_file_name) : st_(std::make_shared<State>()) {
        const std::string dir = fs_path(folder);
        const std::string name = fs_path(log_file_name);
        std::error_code ec;
        {
            kv::NoGil unlocked;
            ec = make_private_dirs(dir);
        }
        if (ec) kv::raise_object(kv::os_error(ec.value(), folder));
        st_->path = (std::filesystem::path(dir) / name).string();

        // The writer takes no signals: they belong to the interpreter's
        // threads, and a pipe whose reader left must fail the write, not
        // end the process.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            thread_ = std::thread(writer_main, st_);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        remember(st_);
    }

    BackgroundLogger(const BackgroundLogger &) = delete;
    BackgroundLogger &operator=(const BackgroundLogger &) = delete;

    // Garbage collection and interpreter exit: write what is queued, but
    // wait for the disk only a bounded time; a writer still stuck after
    // that finishes on its own.
    ~BackgroundLogger() {
        std::thread t = take_thread();
        if (!t.joinable()) return;
        bool done;
        {
            kv::NoGil unlocked;
            std::unique_lock<std::mutex> lk(st_->mu);
            done = st_->finished_cv.wait_for(lk, kExitWait, [&] { return st_->finished; });
            st_->abandoned = !done;
        }
        if (done)
            t.join();
        else
            t.detach();
    }

    void log(nb::handle obj) {
        std::string line;
        PyObject *s = PyObject_Str(obj.ptr());
        if (s) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            line.reserve(24 + (std::size_t) n + 1);
            append_stamp(line);
            try {
                kv::append_utf8(line, s);
            } catch (...) {
                Py_DECREF(s);
                throw;
            }
            Py_DECREF(s);
        } else {
            nb::object error = take_ordinary_error();
            append_stamp(line);
            append_unprintable(line, obj.ptr(), error);
        }
        line += '\n';
        queue(Line{std::move(line), nullptr}, 0);
    }

    // The short road's lines: stamped now, queued as log() queues them (and
    // raising as it raises when a signal handler ends a wait at the cap).
    void log_text(std::string &&text) {
        std::string line;
        line.reserve(24 + text.size() + 1);
        append_stamp(line);
        line += text;
        line += '\n';
        queue(Line{std::move(line), nullptr}, 0);
    }

    void log_record(std::unique_ptr<kv::RecordText> text) {
        std::string stamp;
        stamp.reserve(24 + text->size_hint());
        append_stamp(stamp);
        const std::size_t hint = text->size_hint();
        queue(Line{std::move(stamp), std::move(text)}, hint);
    }

private:
    // Queues one line; `extra` is the size its text will add when written.
    // Past the cap, waits until the writer has taken it.
    void queue(Line &&line, std::size_t extra) {
        bool wake = false;
        std::uint64_t full = 0;  // the line's number when it filled the queue
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            if (st_->stopping) return;  // closed: the line is dropped
            st_->queued_bytes += line.text.size() + extra;
            ++st_->queued;
            st_->queue.push_back(std::move(line));
            if (st_->asleep) {
                // Sleeping after a quiet spell: this line wakes it.
                st_->asleep = false;
                wake = true;
            } else if (!st_->urged && (st_->queue.size() >= kWakeLines || st_->queued_bytes >= kWakeBytes)) {
                st_->urged = true;
                wake = true;
            }
            // The cap is far above the sizes that urge the writer, so a
            // full queue has always woken it already.
            if (st_->queued_bytes + st_->queue.size() * kLineCost >= kQueueCap) full = st_->queued;
        }
        if (wake) st_->wake.notify_one();
        if (full) wait_taken(full);
    }

    // Waits until the writer has taken line number `line` (and with it the
    // queue it was in), or has ended.  The line is queued first, so lines
    // keep their order and none is lost; every caller adds at most one line
    // past the cap.  The GIL is let go for the wait and taken back with no
    // lock held; a thread the interpreter ends meanwhile (at exit) is parked
    // there.  On the main thread the wait takes the GIL back between slices
    // of 50 ms to run the signal handlers (kv::Wait), so that Ctrl-C reaches
    // a script whose file takes no bytes at all: a handler that raises ends
    // the wait and its exception goes on to the caller, the line staying
    // queued.  No deadlock: the writer needs nothing but `mu` (it never runs
    // the interpreter, so it never logs), it takes lines until the queue is
    // empty also once stopped, and where there is no writer (a child made by
    // fork) `finished` is set and lines are no longer queued.
    void wait_taken(std::uint64_t line) {
        State &st = *st_;
        // `held` is counted per slice, so that a wait that raises leaves none.
        const auto taken = [&](int ms) {
            std::unique_lock<std::mutex> lk(st.mu);
            ++st.held;
            const bool done = st.taken_cv.wait_for(lk, std::chrono::milliseconds(ms),
                                                   [&] { return st.taken >= line || st.finished; });
            --st.held;
            return done;
        };
        kv::Wait wait;
        while (!wait(kv::kMaxWaitSeconds, taken)) {
        }
    }

public:
    // Writes everything queued, ends the writer and waits for it.  The wait
    // goes as the one at the cap (kv::Wait): without the GIL, and on the
    // main thread a signal handler that raises (Ctrl-C) ends it, its
    // exception going on to the caller.  Such a close has stopped the log
    // taking lines but leaves the writer writing what is queued and its
    // thread here, so that a later close (or the destructor, or the exit)
    // waits for it again; the caller that finds the writer finished joins
    // its thread.
    void close() {
        State &st = *st_;
        {
            std::lock_guard<std::mutex> lk(st.mu);
            st.stopping = true;
        }
        st.wake.notify_all();
        const auto finished = [&](int ms) {
            std::unique_lock<std::mutex> lk(st.mu);
            return st.finished_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return st.finished; });
        };
        kv::Wait wait;
        while (!wait(kv::kMaxWaitSeconds, finished)) {
        }
        std::thread t;
        {
            std::lock_guard<std::mutex> lk(st.mu);
            t = std::move(thread_);
        }
        if (t.joinable()) {
            // The writer has left its loop: the thread ends at once.
            kv::NoGil unlocked;
            t.join();
        }
    }

private:
    // Stops taking lines and hands the writer's thread to one caller.
    std::thread take_thread() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lk(st_->mu);
            st_->stopping = true;
            t = std::move(thread_);
        }
        st_->wake.notify_all();
        return t;
    }

    std::shared_ptr<State> st_;
    std::thread thread_;  // guarded by st_->mu once the writer runs
};

const char *const kClassDoc =
    "A log file written by a thread of its own.\n"
    "\n"
    "BackgroundLogger(folder, log_file_name=\"log.txt\") creates the folder\n"
    "(with its parents) when it is missing and returns at once; OSError when\n"
    "the folder cannot be created.  Lines are appended to\n"
    "folder/log_file_name in UTF-8; several loggers on one file append to it\n"
    "side by side, each line whole.  A line reaches the file within about\n"
    "0.1 s, and before close() returns, the interpreter ends or os.fork()\n"
    "makes a child.  Folders and the file it creates are private to the\n"
    "user (modes 0700 and 0600); an existing folder or file keeps its mode.\n"
    "At most 16 MiB of lines wait in memory for the writer; past that, log()\n"
    "waits for it (other threads run meanwhile).  A signal handler that\n"
    "raises (KeyboardInterrupt on Ctrl-C) ends that wait, the line staying\n"
    "queued.";

const char *const kLogDoc =
    "Queues str(line) as one line and returns.\n"
    "\n"
    "The line is written as \"YYYY-MM-DD HH:MM:SS.mmm \" (local time of the\n"
    "call) followed by the text.  It does not wait for the disk, unless 16 MiB\n"
    "of lines are queued already (a file that takes bytes slower than lines\n"
    "come, such as a pipe read slowly): then it queues the line and waits,\n"
    "with the GIL let go, until the writer has taken the queue; no line is\n"
    "dropped.  A signal handler that raises meanwhile (KeyboardInterrupt on\n"
    "Ctrl-C) ends the wait: log() raises its exception, and the line stays\n"
    "queued, to be written when the file takes it.  When str() fails, a line\n"
    "naming the type and the error is written instead; only\n"
    "KeyboardInterrupt, SystemExit and the like pass on.  After close()\n"
    "lines are dropped silently.";

const char *const kCloseDoc =
    "Writes every queued line, ends the writer thread and waits for it.\n"
    "Calling it again does nothing.  A signal handler that raises while it\n"
    "waits (KeyboardInterrupt on Ctrl-C) ends the wait: the log takes no\n"
    "more lines, the queued ones are still written, and calling close()\n"
    "again waits for them.";

kv::LogRoad g_road{};

bool road_line(PyObject *logger, std::string &line) {
    if (!nb::inst_ready(nb::handle(logger))) return false;
    nb::inst_ptr<BackgroundLogger>(nb::handle(logger))->log_text(std::move(line));
    return true;
}

bool road_record(PyObject *logger, kv::RecordText *text) {
    std::unique_ptr<kv::RecordText> owned(text);
    if (!nb::inst_ready(nb::handle(logger))) return false;
    nb::inst_ptr<BackgroundLogger>(nb::handle(logger))->log_record(std::move(owned));
    return true;
}

}  // namespace

NB_MODULE(logger, m) {
    m.doc() = "The background log.";
    auto cls = nb::class_<BackgroundLogger>(m, "BackgroundLogger", kClassDoc);
    cls.def(nb::init<nb::handle, nb::handle>(), nb::arg("folder"), nb::arg("log_file_name") = "log.txt",
            nb::sig("def __init__(self, folder: str | os.PathLike, "
                    "log_file_name: str = 'log.txt') -> None"))
        .def("log", &BackgroundLogger::log, nb::arg().none(), nb::sig("def log(self, line: object, /) -> None"),
             kLogDoc)
        .def("close", &BackgroundLogger::close, kCloseDoc);
    g_road.type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    g_road.log = _PyType_Lookup(g_road.type, nb::str("log").ptr());
    Py_XINCREF(g_road.log);
    g_road.line = &road_line;
    g_road.record = &road_record;
    m.attr("_log_road") = nb::steal(PyCapsule_New(&g_road, "korvane.core.logger._log_road", nullptr));
    Py_AtExit(flush_at_exit);
    nb::object before_fork = nb::steal(PyCFunction_New(&g_before_fork_def, nullptr));
    if (!before_fork.is_valid()) kv::throw_python();
    nb::module_::import_("os").attr("register_at_fork")(nb::arg("before") = before_fork);
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    kv::keep_exit_count_for_real_leaks();
}
