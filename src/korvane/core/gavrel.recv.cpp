// The receive loop: read, cut, deliver.
//
// Reading and cutting run without the GIL: the loop waits on the socket with
// poll() (its time-out serves the heartbeat), reads large blocks into one
// buffer and cuts every complete frame by offset.  It then takes the GIL once
// to hand the batch on, in stream order, and reads again.  The end of the
// stream is the loss of the connection, reported with the error a writer met
// if one found the connection gone first.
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

constexpr std::size_t kReadSize = 64 * 1024;

// The bytes received and not yet handed on: buf[start, end).  A partial
// frame is dropped together with its connection.
struct Pending {
    std::vector<unsigned char> buf = std::vector<unsigned char>(2 * kReadSize);
    std::size_t start = 0, end = 0;

    // Room for one read after the unread bytes.
    unsigned char *room() {
        if (buf.size() - end < kReadSize) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
            if (buf.size() - end < kReadSize) buf.resize(end + kReadSize);
        }
        return buf.data() + end;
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
    nb::object source;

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

// How one run of the read step ended.
enum class Next { deliver, lost, quit, interrupted };

struct Reader {
    Gavrel &g;
    const uint64_t gen;
    Socket &sock;
    kv::Wait &wait;
    Pending pending;
    Probe probe;
    std::vector<FrameCut> cuts;
    double tick = kv::monotonic_seconds();  // the last read that returned data
    double late_deadline = 0;               // when a late probe goes unanswered
    int read_errno = 0;                     // why the connection was lost
    bool eof = false;                       //   or: the peer closed its side
    bool expired = false;                   //   or: the heartbeat expired

    // Reads until at least one frame is cut, the connection is lost, or the
    // loop must end.  Runs without the GIL.
    Next read_and_cut() {
        for (;;) {
            if (g.stale(gen)) return Next::quit;
            const double a = g.alive_interval.load(), r = g.reconnect_interval.load();
            double now = kv::monotonic_seconds();
            const double deadline = g.alive.load() ? tick + (a - r) : (late_deadline > 0 ? late_deadline : tick + a);
            const int fd = sock.acquire();
            if (fd < 0) {
                // Closed under us: by a newer attempt that replaced this
                // connection (nothing to report), or by anything else.
                std::lock_guard<std::mutex> lk(g.mu);
                if (g.current.get() != &sock) return Next::quit;
                read_errno = EBADF;
                return Next::lost;
            }
            // Wake for data, for close(), or when the heartbeat falls due
            // (and at least every second, for changed intervals).
            pollfd pfd[2] = {{fd, POLLIN, 0}, {g.wake_fd, POLLIN, 0}};
            auto readable = [&](int ms) { return ::poll(pfd, 2, ms) > 0; };
            const kv::Wait::Woke woke = wait.released(std::min(deadline - now, 1.0), readable);
            ssize_t n = -1;
            int e = 0;
            const bool data = woke == kv::Wait::Woke::ready && pfd[0].revents;
            if (data) {
                n = ::recv(fd, pending.room(), kReadSize, 0);
                e = errno;
            }
            sock.release();
            if (woke == kv::Wait::Woke::interrupted) return Next::interrupted;
            if (data) {
                if (n > 0) {
                    g.alive = true;
                    tick = kv::monotonic_seconds();
                    late_deadline = 0;
                    pending.end += std::size_t(n);
                    cuts.clear();
                    cut_frames(pending.unread(), cuts);
                    if (!cuts.empty()) return Next::deliver;
                } else if (n == 0) {
                    // The peer closed the connection, or a writer found it
                    // gone (and took the error the read would have seen).
                    read_errno = sock.broken();
                    eof = read_errno == 0;
                    return Next::lost;
                } else if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
                    read_errno = e;
                    return Next::lost;
                }
            }
            if (heartbeat(a, r) == Next::lost) return Next::lost;
        }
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
                    return Next::lost;
                }
            }
        } else if (!g.alive.load() && interval > a && (late_deadline == 0 || now > late_deadline)) {
            expired = true;
            return Next::lost;
        }
        return Next::deliver;
    }

    // Hands the cut frames on, GIL held.  Keep-alive frames go to on_alive
    // only; other frames to on_message when their head is accepted.
    Next deliver(nb::handle self) {
        const kv::CallbackGuard guard = internal_guard(self);
        ModuleState &st = state();
        signed char accepted[256];  // per batch: -1 not asked yet
        std::memset(accepted, -1, sizeof accepted);
        const std::span<const unsigned char> unread = pending.unread();
        for (const FrameCut &c : cuts) {
            if (g.stale(gen)) return Next::quit;
            const unsigned char head = unread[c.offset];
            if (head == 0x13 || head == 0xA3) {
                guard.call(g.on_alive, {st.recv_alive});
                continue;
            }
            if (accepted[head] < 0) {
                const char h = char(head);
                nb::object hb = nb::steal(PyBytes_FromStringAndSize(&h, 1));
                int rc = PySequence_Contains(g.accepthead.ptr(), hb.ptr());
                if (rc < 0) {
                    PyErr_Clear();  // a collection that cannot answer accepts nothing
                    rc = 0;
                }
                accepted[head] = (signed char) rc;
            }
            if (!accepted[head] || kv::is_unset(g.on_message)) continue;
            PyObject *frame = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(unread.data() + c.offset),
                                                        (Py_ssize_t) c.length);
            if (!frame) kv::throw_python();
            nb::object f = nb::steal(frame);
            guard.call(g.on_message, {f});
        }
        pending.consume(cuts.back().offset + cuts.back().length);
        return Next::deliver;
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
            next = reader.read_and_cut();
        }
        switch (next) {
            case Next::quit:
                return;
            case Next::interrupted:
                kv::throw_python();
            case Next::lost:
                if (!g.stale(gen)) loss(self, gen, reader.loss_error());
                return;
            case Next::deliver:
                if (reader.deliver(self) == Next::quit) return;
                break;
        }
    }
}

}  // namespace kv::gavrel
