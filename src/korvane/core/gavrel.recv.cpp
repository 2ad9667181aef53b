// The receive loop: read, cut, deliver.
//
// The loop waits on the socket with poll() (its time-out serves the
// heartbeat) without the GIL, then reads everything that is waiting into one
// buffer and cuts every complete frame by offset.  It takes the GIL once to
// hand the frames on, in stream order, and while it holds it reads again
// without waiting: it keeps the GIL until the socket has nothing more, and
// gives it up only to wait.  Taking the GIL back from a busy Python thread
// costs up to a switch interval, so a loop that let it go between batches
// would fall behind such a thread; a thread that asks for the GIL still gets
// it after a switch interval, as ever (kBreakerSeconds).  The end of the
// stream is the loss of the connection, reported with the error a writer met
// if one found the connection gone first, once the frames before it are
// handed on and the socket is shut down.
#include "gavrel.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace kv::gavrel {

std::size_t cut_frames(std::span<const unsigned char> data, std::vector<FrameCut> &out) {
    std::size_t off = 0;
    while (data.size() - off >= kMinFrame) {
        const std::size_t len = kMinFrame + kv::read_length(data.data() + off + kHeaderLength - 2);
        if (data.size() - off < len) break;
        out.push_back({off, len});
        off += len;
    }
    return off;
}

namespace {

constexpr std::size_t kReadSize = 64 * 1024;           // the least room offered to one read
constexpr std::size_t kMaxPending = 4 * 1024 * 1024;   // bytes read ahead before they are handed on

// The bytes received and not yet handed on: buf[start, end).  A partial
// frame is dropped together with its connection.  The buffer grows with what
// is waiting on the socket, up to kMaxPending unread bytes and one read.
struct Pending {
    std::vector<unsigned char> buf = std::vector<unsigned char>(2 * kReadSize);
    std::size_t start = 0, end = 0;

    std::size_t size() const { return end - start; }
    // Room for a read after the unread bytes, at least kReadSize of it.
    std::span<unsigned char> room() {
        if (buf.size() - end < kReadSize) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
            if (buf.size() - end < kReadSize)
                buf.resize(std::min(std::max(2 * buf.size(), end + kReadSize), kMaxPending + kReadSize));
        }
        return {buf.data() + end, buf.size() - end};
    }
    std::span<const unsigned char> unread() const { return {buf.data() + start, end - start}; }
    void consume(std::size_t n) {
        start += n;
        if (start == end) start = end = 0;
    }
};

// The heartbeat probe frame, copied from `handshakebuffer` whenever the
// attribute holds a new object.
struct Probe {
    std::string bytes;
    bool present = false;
    kv::Owned source;

    void refresh(Gavrel &g) {  // GIL held
        if (source.is_valid() && source.is(g.handshakebuffer)) return;
        source = g.handshakebuffer;
        present = !kv::is_unset(source);
        if (!present) return;
        Py_buffer view;
        if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_SIMPLE) == 0) {
            bytes.assign(static_cast<const char *>(view.buf), std::size_t(view.len));
            PyBuffer_Release(&view);
        } else {
            PyErr_Clear();  // not a byte string: no probe
            present = false;
        }
    }
};

// What the loop does next.
enum class Next { deliver, wait, lost, quit, interrupted };

// While it hands frames on, the receive thread keeps the GIL for as long as
// frames are waiting, so a busy Python thread cannot make it fall behind.
// Yet another thread that has waited a whole switch interval for the GIL
// must get it, as the interpreter's own loop would see to; callbacks that
// run no Python code never give it that chance.  So, every kBreakerSeconds
// between frames, the thread runs a Python function that does nothing: its
// start is where the interpreter hands the GIL over when it has been asked
// to, and only then.
constexpr double kBreakerSeconds = 0.0002;

struct Reader {
    Gavrel &g;
    const uint64_t gen;
    Socket &sock;
    kv::Wait &wait;
    Pending pending;
    Probe probe;
    double breaker_at = 0;  // when the do-nothing function ran last
    std::vector<FrameCut> cuts;
    double tick = kv::monotonic_seconds();  // the last read that returned data
    double late_deadline = 0;               // when a late probe goes unanswered
    bool ended = false;                     // the connection is gone; the three below say how
    int read_errno = 0;                     //   the error that ended it
    bool eof = false;                       //   or: the peer closed its side
    bool expired = false;                   //   or: the heartbeat expired

    // The descriptor, or -1 when the socket was closed under us: then the
    // loop quits when a newer attempt replaced this connection (nothing to
    // report) and the connection is lost otherwise.
    int acquire(Next &next) {
        const int fd = sock.acquire();
        if (fd >= 0) return fd;
        std::lock_guard<std::mutex> lk(g.mu);
        if (g.current.get() != &sock) {
            next = Next::quit;
        } else {
            read_errno = EBADF;
            ended = true;
            next = Next::lost;
        }
        return -1;
    }

    // Reads what the socket holds now, without waiting: until it holds no
    // more, the connection ends, or kMaxPending bytes are unread (the rest
    // waits in the socket).  True when it read anything.  With or without
    // the GIL.
    bool drain(int fd) {
        bool got = false;
        while (!ended && pending.size() < kMaxPending) {
            const std::span<unsigned char> room = pending.room();
            const std::size_t ask = std::min(room.size(), kMaxPending - pending.size());
            const ssize_t n = ::recv(fd, room.data(), ask, MSG_DONTWAIT);
            if (n > 0) {
                pending.end += std::size_t(n);
                got = true;
                if (std::size_t(n) < ask) break;  // that was all of it
            } else if (n == 0) {
                // The peer closed the connection, or a writer found it
                // gone (and took the error the read would have seen).
                read_errno = sock.broken();
                eof = read_errno == 0;
                ended = true;
            } else if (errno == EINTR) {
                continue;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    read_errno = errno;
                    ended = true;
                }
                break;
            }
        }
        if (got) {
            g.alive = true;
            tick = kv::monotonic_seconds();
            late_deadline = 0;
        }
        return got;
    }

    // After a drain: the frames to hand on first, then the loss.
    Next cut() {
        cuts.clear();
        cut_frames(pending.unread(), cuts);
        if (!cuts.empty()) return Next::deliver;
        return ended ? Next::lost : Next::wait;
    }

    // Waits for data and reads all that is there, until at least one frame
    // is cut, the connection is lost, or the loop must end.  Runs without
    // the GIL.
    Next wait_and_read() {
        for (;;) {
            if (g.stale(gen)) return Next::quit;
            const double a = g.alive_interval.load(), r = g.reconnect_interval.load();
            double now = kv::monotonic_seconds();
            const double deadline = g.alive.load() ? tick + (a - r) : (late_deadline > 0 ? late_deadline : tick + a);
            Next next = Next::wait;
            const int fd = acquire(next);
            if (fd < 0) return next;
            // Wake for data, for close(), or when the heartbeat falls due
            // (and at least every second, for changed intervals).
            pollfd pfd[2] = {{fd, POLLIN, 0}, {g.wake_fd, POLLIN, 0}};
            auto readable = [&](int ms) { return ::poll(pfd, 2, ms) > 0; };
            const kv::Wait::Woke woke = wait.released(std::min(deadline - now, 1.0), readable);
            const bool data = woke == kv::Wait::Woke::ready && pfd[0].revents;
            if (data) drain(fd);
            sock.release();
            if (woke == kv::Wait::Woke::interrupted) return Next::interrupted;
            if (data) {
                next = cut();
                if (next != Next::wait) return next;
            }
            if (heartbeat(a, r) == Next::lost) return Next::lost;
        }
    }

    // With the GIL held, once the frames cut are handed on: what arrived
    // meanwhile, without waiting.
    Next read_more() {
        if (g.stale(gen)) return Next::quit;
        if (ended) return Next::lost;
        Next next = Next::wait;
        const int fd = acquire(next);
        if (fd < 0) return next;
        const bool got = drain(fd);
        sock.release();
        return got || ended ? cut() : Next::wait;
    }

    // Probe a silent server once; declare the loss when the probe goes
    // unanswered.
    Next heartbeat(double a, double r) {
        const double now = kv::monotonic_seconds();
        const double interval = now - tick;
        if (g.alive.load() && interval > a - r) {
            // A probe is due; past the whole interval it is late, and the
            // server still gets one reconnect interval to answer.
            g.alive = false;
            if (interval >= a) late_deadline = now + r;
            if (probe.present) {
                const int werr = sock.sendall(probe.bytes.data(), probe.bytes.size(), wait);
                if (werr) {
                    read_errno = werr == Socket::kInterrupted ? EINTR : werr;
                    ended = true;
                    return Next::lost;
                }
            }
        } else if (!g.alive.load() && interval > a && (late_deadline == 0 || now > late_deadline)) {
            expired = true;
            ended = true;
            return Next::lost;
        }
        return Next::wait;
    }

    // Hands the cut frames on, GIL held.  Keep-alive frames go to on_alive
    // only; other frames to on_message when their head is accepted.
    Next deliver(nb::handle self) {
        const kv::CallbackGuard guard = internal_guard(self);
        ModuleState &st = state();
        signed char accepted[256];  // per batch: -1 not asked yet
        std::memset(accepted, -1, sizeof accepted);
        const std::span<const unsigned char> unread = pending.unread();
        PyObject *heads = g.accepthead.ptr();
        for (const FrameCut &c : cuts) {
            if (g.stale(gen)) return Next::quit;
            const double now = kv::monotonic_seconds();
            if (now - breaker_at >= kBreakerSeconds) {
                breaker_at = now;
                guard.call(st.let_others_run, {});
            }
            if (g.accepthead.ptr() != heads) {  // replaced meanwhile: ask the new one
                heads = g.accepthead.ptr();
                std::memset(accepted, -1, sizeof accepted);
            }
            const unsigned char head = unread[c.offset];
            if (head == 0x13 || head == 0xA3) {
                guard.call(g.on_alive, {st.recv_alive});
                continue;
            }
            if (accepted[head] < 0) {
                const char h = char(head);
                nb::object hb = nb::steal(PyBytes_FromStringAndSize(&h, 1));
                signed char rc = 0;
                try {
                    rc = kv::contains(g.accepthead, hb) ? 1 : 0;
                } catch (nb::python_error &e) {
                    kv::let_go(e);   // a collection that cannot answer accepts nothing
                }
                accepted[head] = rc;
            }
            if (!accepted[head] || kv::is_unset(g.on_message)) continue;
            PyObject *frame = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(unread.data() + c.offset),
                                                        (Py_ssize_t) c.length);
            if (!frame) kv::throw_python();
            nb::object f = nb::steal(frame);
            guard.call(g.on_message, {f});
        }
        pending.consume(cuts.back().offset + cuts.back().length);
        return read_more();
    }

    nb::object loss_error() const {  // GIL held
        if (expired) return socket_error("expired heartbeat'");
        if (eof) return kv::call(PyExc_ConnectionResetError, {nb::str("connection closed by the server")});
        errno = read_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        return kv::take_exception();
    }
};

}  // namespace

void receive_loop(nb::handle self, uint64_t gen, std::shared_ptr<Socket> sock) {
    Gavrel &g = self_of(self);
    kv::Wait wait;
    Reader reader{g, gen, *sock, wait};
    for (;;) {
        g.refresh_intervals();
        reader.probe.refresh(g);
        Next next;
        {
            kv::NoGil nogil;
            next = reader.wait_and_read();
        }
        // The GIL is held from here until nothing more is waiting.
        while (next == Next::deliver) next = reader.deliver(self);
        switch (next) {
            case Next::quit: return;
            case Next::interrupted: kv::throw_python();
            case Next::lost:
                // Shut before it is reported: a write made after the report
                // fails instead of going out on a connection given up.
                sock->shutdown();
                if (!g.stale(gen)) loss(self, gen, reader.loss_error());
                return;
            case Next::deliver:
            case Next::wait: break;
        }
    }
}

}  // namespace kv::gavrel
