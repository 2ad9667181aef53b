// The TCP client every quote and trading service owns: connects, cuts frames
// out of the stream on a receive thread, probes a silent server, reports a
// lost connection and connects again until it is closed.
//
// Threads are interpreter threads running C++.  The receive path (poll, recv,
// cut) runs without the GIL and takes it once per batch of frames to hand
// them on.  Waits (connect, poll, pause, join) never hold the GIL; C++ locks
// are never held while waiting for the GIL.
#include "support/support.hpp"

#include <nanobind/stl/string.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::handle g_module_ptr;  // this module, for bound helper functions
#define g_module nb::borrow<nb::module_>(g_module_ptr)

double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int ms_until(double deadline, double now, int cap_ms) {
    double ms = (deadline - now) * 1000.0;
    if (ms <= 0) return 0;
    if (ms >= cap_ms) return cap_ms;
    return int(ms) + 1;  // never wake before the deadline has passed
}

// ------------------------------------------------------------------ socket

// One connection's socket.  The descriptor stays open while any operation
// uses it; close() shuts the connection down at once and frees the
// descriptor when the last user is done, so a descriptor is never reused
// under a reader or writer.
struct Socket {
    std::mutex state_mu;
    int fd = -1;
    int users = 0;
    bool closed = false;
    std::mutex write_mu;              // one frame at a time on the wire
    std::atomic<double> timeout{10.0};  // seconds a write may wait for room

    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }

    int acquire() {
        std::lock_guard<std::mutex> lk(state_mu);
        if (closed || fd < 0) return -1;
        ++users;
        return fd;
    }
    void release() {
        std::lock_guard<std::mutex> lk(state_mu);
        if (--users == 0 && closed && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    void close() {
        std::lock_guard<std::mutex> lk(state_mu);
        if (closed) return;
        closed = true;
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            if (users == 0) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    void shutdown() {
        std::lock_guard<std::mutex> lk(state_mu);
        if (!closed && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    bool is_closed() {
        std::lock_guard<std::mutex> lk(state_mu);
        return closed;
    }

    // Writes all of [p, p+n) or fails; returns 0 or an errno value.  Call
    // without the GIL.  A write that fails part-way has torn a frame, so the
    // connection is shut down: the receive side then repairs it.
    int sendall(const char *p, std::size_t n) {
        std::lock_guard<std::mutex> wl(write_mu);
        int f = acquire();
        if (f < 0) return EBADF;
        int err = 0;
        std::size_t sent = 0;
        const double deadline = now_mono() + timeout.load();
        while (sent < n) {
            ssize_t k = ::send(f, p + sent, n - sent, MSG_NOSIGNAL);
            if (k > 0) {
                sent += std::size_t(k);
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                double now = now_mono();
                if (now >= deadline) {
                    err = ETIMEDOUT;
                    break;
                }
                pollfd pfd{f, POLLOUT, 0};
                int r = ::poll(&pfd, 1, ms_until(deadline, now, 100));
                if (r < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                if (is_closed()) {
                    err = EBADF;
                    break;
                }
                continue;
            }
            err = k < 0 ? errno : EPIPE;
            break;
        }
        if (err && sent > 0) ::shutdown(f, SHUT_RDWR);
        release();
        return err;
    }
};

[[noreturn]] void raise_errno(int err) {
    if (err == ETIMEDOUT) kv::raise(PyExc_TimeoutError, "timed out");
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    kv::throw_python();
}

// The `socket` attribute the services write their frames to.
struct SocketHandle {
    std::shared_ptr<Socket> s;

    void sendall(nb::handle data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) kv::throw_python();
        int err;
        {
            nb::gil_scoped_release nogil;
            err = s->sendall(static_cast<const char *>(view.buf), std::size_t(view.len));
        }
        PyBuffer_Release(&view);
        if (err) raise_errno(err);
    }
    void close() { s->close(); }
    int fileno() {
        std::lock_guard<std::mutex> lk(s->state_mu);
        return s->closed ? -1 : s->fd;
    }
};

// ------------------------------------------------------------------ client

struct Gavrel;

std::mutex g_live_mu;
std::set<Gavrel *> g_live;  // clients to close when the interpreter exits

PyObject *g_default_accepthead = nullptr;  // one shared, never-changed empty list

struct Gavrel {
    // Script-visible attributes (touched only with the GIL held).
    nb::object host, port, handshakebuffer, accepthead;
    nb::object on_connected, on_disonnected, on_alive, on_message, on_error;
    nb::object alive_interval_obj, reconnect_interval_obj;
    nb::object socket = nb::none(), thread = nb::none(), receive_thread = nb::none(), stop_event;

    // State shared with the threads.
    std::atomic<bool> alive{true}, connected{false}, enabled{true}, stopped{false};
    std::atomic<double> alive_interval{30.0}, reconnect_interval{5.0};
    std::atomic<uint64_t> generation{0};
    std::shared_ptr<Socket> current;  // guarded by mu
    std::mutex mu;
    std::condition_variable cv;
    int wake_fd = -1;  // readable once the client is closed

    Gavrel() {
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::lock_guard<std::mutex> lk(g_live_mu);
        g_live.insert(this);
    }
    ~Gavrel() {
        {
            std::lock_guard<std::mutex> lk(g_live_mu);
            g_live.erase(this);
        }
        std::shared_ptr<Socket> s;
        {
            std::lock_guard<std::mutex> lk(mu);
            s = std::move(current);
        }
        if (s) s->close();
        if (wake_fd >= 0) ::close(wake_fd);
    }

    bool stale(uint64_t gen) const { return stopped.load() || generation.load() != gen; }

    void set_interval(std::atomic<double> &slot, nb::handle v) {
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return;
        }
        slot.store(d);
    }

    // Waits up to `seconds` (GIL released) unless the generation goes stale.
    void pause(uint64_t gen, double seconds) {
        nb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::duration<double>(seconds > 0 ? seconds : 0), [&] { return stale(gen); });
    }

    void wake_all() {
        {
            std::lock_guard<std::mutex> lk(mu);
        }
        cv.notify_all();
        uint64_t one = 1;
        if (wake_fd >= 0) (void) !::write(wake_fd, &one, sizeof one);
    }
};

nb::object socket_error(const char *text) {
    nb::object err_cls = nb::module_::import_("socket").attr("error");
    return err_cls(nb::str(text));
}

// on_error(err).  A failing error handler cannot be reported to itself: it
// goes to the interpreter's unraisable hook, and the caller carries on.
void report_error(Gavrel &g, nb::handle err) {
    if (kv::is_unset(g.on_error) || g.stopped.load()) return;
    nb::object handler = g.on_error;
    kv::Guarded r = kv::guarded_call(handler, {err});
    if (!r.ok) {
        kv::restore_exception(r.error);
        PyErr_WriteUnraisable(handler.ptr());
    }
}

// The callback guard as the client uses it internally: a callback's error
// goes to on_error; a failure of on_error itself is contained.
void guarded(Gavrel &g, nb::handle cb, nb::handle arg) {
    if (kv::is_unset(cb)) return;
    nb::object keep = nb::borrow(cb);
    kv::Guarded r = kv::guarded_call(keep, {arg});
    if (!r.ok) report_error(g, r.error);
}

Gavrel &self_of(nb::handle self) { return *nb::inst_ptr<Gavrel>(self); }

nb::object start_thread(nb::handle self, PyMethodDef *def, nb::tuple args, const char *name) {
    nb::object target = kv::function(g_module, def, self);
    nb::object th = nb::module_::import_("threading").attr("Thread")("target"_a = target, "args"_a = args, "name"_a = name);
    th.attr("start")();
    return th;
}

bool is_current(nb::handle thread) {
    if (thread.is_none()) return false;
    nb::object cur = nb::module_::import_("threading").attr("current_thread")();
    return cur.is(thread);
}

void join(nb::handle thread) {
    if (thread.is_none() || is_current(thread)) return;
    if (!nb::cast<bool>(thread.attr("is_alive")())) return;  // never started or done
    thread.attr("join")();  // releases the GIL while it waits
}

// ------------------------------------------------------------------ attempt

enum class Outcome { connected, failed, abandoned };

nb::object receive_body(nb::handle, PyObject *const *, Py_ssize_t, PyObject *);
void loss(nb::handle self, uint64_t gen, nb::object err);

// One connection attempt, GIL held.  On failure `err` holds the error.
Outcome attempt(nb::handle self, uint64_t gen, nb::object &err) {
    Gavrel &g = self_of(self);
    try {
        nb::object host = g.host, port = g.port;
        // The address, as the socket module would take it.
        if (!PyUnicode_Check(host.ptr()) && !PyBytes_Check(host.ptr()))
            kv::raise(PyExc_TypeError, "str, bytes or bytearray expected, not " + kv::type_name_of(host));
        if (!PyLong_Check(port.ptr()))
            kv::raise(PyExc_TypeError, "'" + kv::type_name_of(port) + "' object cannot be interpreted as an integer");
        long portno = PyLong_AsLong(port.ptr());
        if (portno == -1 && PyErr_Occurred()) kv::throw_python();
        if (portno < 0 || portno > 65535) kv::raise(PyExc_OverflowError, "connect_ex(): port must be 0-65535.");
        std::string hostname = PyUnicode_Check(host.ptr()) ? nb::cast<std::string>(host)
                                                          : std::string(PyBytes_AS_STRING(host.ptr()), PyBytes_GET_SIZE(host.ptr()));

        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) raise_errno(errno);
        auto sock = std::make_shared<Socket>(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        // Replace the socket: the previous one is closed.
        std::shared_ptr<Socket> previous;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            previous = g.current;
            g.current = sock;
        }
        if (previous) previous->close();
        g.socket = nb::cast(SocketHandle{sock});

        const double wait = g.reconnect_interval.load();
        int gai = 0, so_error = -1;
        bool writable = false;
        {
            nb::gil_scoped_release nogil;
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            std::string service = std::to_string(portno);
            gai = ::getaddrinfo(hostname.c_str(), service.c_str(), &hints, &res);
            if (gai == 0) {
                ::connect(fd, res->ai_addr, res->ai_addrlen);  // result read through SO_ERROR
                ::freeaddrinfo(res);
                const double deadline = now_mono() + wait;
                for (;;) {
                    if (g.stale(gen)) break;
                    double now = now_mono();
                    pollfd pfd[2] = {{fd, POLLOUT, 0}, {g.wake_fd, POLLIN, 0}};
                    int r = ::poll(pfd, 2, ms_until(deadline, now, 50));
                    if (r > 0 && (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                        writable = (pfd[0].revents & POLLOUT) != 0;
                        break;
                    }
                    if (now_mono() >= deadline) break;
                }
                socklen_t len = sizeof so_error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            }
        }
        if (g.stale(gen)) {
            sock->close();  // an attempt outlived close() or a server switch
            return Outcome::abandoned;
        }
        if (gai != 0) {
            nb::object gaierror = nb::module_::import_("socket").attr("gaierror");
            err = gaierror(gai, nb::str(gai_strerror(gai)));
            return Outcome::failed;
        }
        if (writable && so_error == 0) {
            g.connected = true;
            g.receive_thread = start_thread(self, kv::def<receive_body>("_receive_loop"),
                                            nb::make_tuple(gen, g.socket), "gavrel-receive");
            g.alive = true;
            guarded(g, g.on_connected, nb::str("recv connected"));
            return Outcome::connected;
        }
        err = socket_error("connect time out");
        return Outcome::failed;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        err = nb::borrow(e.value());
        return Outcome::failed;
    }
}

// The loss path: report, pause, try again; a loop, never a recursion.
void loss(nb::handle self, uint64_t gen, nb::object err) {
    Gavrel &g = self_of(self);
    for (;;) {
        if (!g.enabled.load() || g.stale(gen)) return;
        report_error(g, err);
        g.connected = false;
        guarded(g, g.on_disonnected, nb::str("disonnected"));
        g.pause(gen, g.reconnect_interval.load());
        if (g.stale(gen)) return;
        nb::object next;
        if (attempt(self, gen, next) != Outcome::failed) return;
        err = next;
    }
}

void connect_cycle(nb::handle self, uint64_t gen) {
    nb::object err;
    if (attempt(self, gen, err) == Outcome::failed) loss(self, gen, err);
}

// ------------------------------------------------------------------ receive loop

constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMinFrame = 51;

struct Cut {
    std::size_t offset, length;
};

void receive_loop(nb::handle self, uint64_t gen, std::shared_ptr<Socket> sock) {
    Gavrel &g = self_of(self);
    std::vector<char> buf(2 * kReadSize);
    std::size_t start = 0, end = 0;  // unread bytes are buf[start, end)
    std::vector<Cut> cuts;
    double tick = now_mono();
    double late_deadline = 0;  // when a late probe goes unanswered
    bool eof = false;
    std::string probe;
    bool has_probe = false;
    nb::object probe_src;  // the probe object `probe` was copied from

    auto refresh = [&] {  // GIL held
        g.set_interval(g.alive_interval, g.alive_interval_obj);
        g.set_interval(g.reconnect_interval, g.reconnect_interval_obj);
        if (probe_src.is_valid() && probe_src.is(g.handshakebuffer)) return;  // unchanged
        probe_src = g.handshakebuffer;
        has_probe = !g.handshakebuffer.is_none();
        if (has_probe) {
            Py_buffer view;
            if (PyObject_GetBuffer(g.handshakebuffer.ptr(), &view, PyBUF_SIMPLE) == 0) {
                probe.assign(static_cast<const char *>(view.buf), std::size_t(view.len));
                PyBuffer_Release(&view);
            } else {
                PyErr_Clear();
                has_probe = false;
            }
        }
    };
    refresh();

    for (;;) {
        enum { deliver, lost, quit } next = quit;
        int read_errno = 0;
        bool expired = false;
        {
            nb::gil_scoped_release nogil;
            for (;;) {
                if (g.stale(gen)) {
                    next = quit;
                    break;
                }
                const double a = g.alive_interval.load(), r = g.reconnect_interval.load();
                double now = now_mono();
                double deadline = g.alive.load() ? tick + (a - r) : (late_deadline > 0 ? late_deadline : tick + a);
                int fd = sock->acquire();
                if (fd < 0) {
                    // Closed under us: by a newer attempt that replaced this
                    // connection (nothing to report), or by anything else.
                    std::lock_guard<std::mutex> lk(g.mu);
                    if (g.current != sock) {
                        next = quit;
                        break;
                    }
                    read_errno = EBADF;
                    next = lost;
                    break;
                }
                pollfd pfd[2] = {{eof ? -1 : fd, POLLIN, 0}, {g.wake_fd, POLLIN, 0}};
                int pr = ::poll(pfd, 2, ms_until(deadline, now, 1000));
                ssize_t n = -1;
                int e = 0;
                if (pr > 0 && pfd[0].revents) {
                    if (buf.size() - end < kReadSize) {
                        // Keep the unread bytes at the front and room for one read.
                        std::memmove(buf.data(), buf.data() + start, end - start);
                        end -= start;
                        start = 0;
                        if (buf.size() - end < kReadSize) buf.resize(end + kReadSize);
                    }
                    n = ::recv(fd, buf.data() + end, kReadSize, 0);
                    e = errno;
                }
                sock->release();
                if (pr > 0 && pfd[0].revents) {
                    if (n > 0) {
                        g.alive = true;
                        tick = now_mono();
                        late_deadline = 0;
                        end += std::size_t(n);
                        cuts.clear();
                        std::size_t off = start;
                        while (end - off >= kMinFrame) {
                            std::size_t len = 51 + kv::read_length(reinterpret_cast<unsigned char *>(buf.data() + off + 48));
                            if (end - off < len) break;
                            cuts.push_back({off, len});
                            off += len;
                        }
                        if (!cuts.empty()) {
                            next = deliver;
                            break;
                        }
                    } else if (n == 0) {
                        eof = true;  // the peer closed its side: the silence goes on
                    } else if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
                        read_errno = e;
                        next = lost;
                        break;
                    }
                }
                // Heartbeat.
                now = now_mono();
                const double interval = now - tick;
                if (g.alive.load() && interval > a - r) {
                    // A probe is due; past the whole interval it is late, and
                    // the server still gets one reconnect interval to answer.
                    g.alive = false;
                    if (interval >= a) late_deadline = now + r;
                    if (has_probe) {
                        int werr = sock->sendall(probe.data(), probe.size());
                        if (werr) {
                            read_errno = werr;
                            next = lost;
                            break;
                        }
                    }
                } else if (!g.alive.load() && interval > a && (late_deadline == 0 || now > late_deadline)) {
                    expired = true;
                    next = lost;
                    break;
                }
            }
        }
        if (next == quit) return;
        if (next == lost) {
            if (g.stale(gen)) return;
            nb::object err;
            if (expired) {
                err = socket_error("expired heartbeat'");
            } else {
                errno = read_errno;
                PyErr_SetFromErrno(PyExc_OSError);
                err = kv::take_exception();
            }
            loss(self, gen, err);
            return;
        }
        // Hand the batch on, in stream order.
        signed char accepted[256];
        std::memset(accepted, -1, sizeof accepted);
        for (const Cut &c : cuts) {
            if (g.stale(gen)) return;
            const unsigned char head = static_cast<unsigned char>(buf[c.offset]);
            if (head == 0x13 || head == 0xA3) {
                guarded(g, g.on_alive, nb::str("recv alive"));
                continue;
            }
            if (accepted[head] < 0) {
                char h = char(head);
                nb::object hb = nb::steal(PyBytes_FromStringAndSize(&h, 1));
                int rc = PySequence_Contains(g.accepthead.ptr(), hb.ptr());
                if (rc < 0) {
                    // A collection that cannot answer accepts nothing.
                    PyErr_Clear();
                    rc = 0;
                }
                accepted[head] = (signed char) rc;
            }
            if (!accepted[head] || kv::is_unset(g.on_message)) continue;
            PyObject *frame = PyBytes_FromStringAndSize(buf.data() + c.offset, (Py_ssize_t) c.length);
            if (!frame) kv::throw_python();
            nb::object f = nb::steal(frame);
            guarded(g, g.on_message, f);
        }
        start = cuts.back().offset + cuts.back().length;
        if (start == end) start = end = 0;
        refresh();
    }
}

nb::object receive_body(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    uint64_t gen = PyLong_AsUnsignedLongLong(args[0]);
    std::shared_ptr<Socket> sock = nb::cast<SocketHandle &>(nb::handle(args[1])).s;
    (void) nargs;
    receive_loop(self, gen, std::move(sock));
    return nb::none();
}

nb::object connect_body(nb::handle self, PyObject *const *args, Py_ssize_t, PyObject *) {
    uint64_t gen = PyLong_AsUnsignedLongLong(args[0]);
    connect_cycle(self, gen);
    return nb::none();
}

// ------------------------------------------------------------------ public operations

void do_connect(nb::handle self) {
    Gavrel &g = self_of(self);
    if (g.stopped.load()) return;  // a closed client is not used again
    const uint64_t gen = ++g.generation;
    // End the current connection and its threads before the new attempt.
    std::shared_ptr<Socket> old;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        old = g.current;
    }
    if (old) old->shutdown();
    g.cv.notify_all();
    g.connected = false;
    join(g.thread);
    join(g.receive_thread);
    if (g.stale(gen)) return;  // closed or switched again meanwhile
    g.thread = start_thread(self, kv::def<connect_body>("_connect"), nb::make_tuple(gen), "gavrel-connect");
}

void do_close(nb::handle self) {
    Gavrel &g = self_of(self);
    g.enabled = false;
    g.stopped = true;
    g.wake_all();
    join(g.thread);
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        s = g.current;
    }
    if (s) s->close();
    if (!g.stop_event.is_none()) g.stop_event.attr("set")();
    join(g.receive_thread);
    g.connected = false;
}

nb::object close_method(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Signature sig{"Gavrel.close", {"self"}, 1};
    nb::handle a[1];
    kv::bind_fast(sig, args, nargs, kwnames, a);
    do_close(a[0]);
    return nb::none();
}

nb::object connect_method(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Signature sig{"Gavrel._connect", {"self"}, 1};
    nb::handle a[1];
    kv::bind_fast(sig, args, nargs, kwnames, a);
    connect_cycle(a[0], self_of(a[0]).generation.load());
    return nb::none();
}

nb::object receive_method(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Signature sig{"Gavrel._receive_loop", {"self"}, 1};
    nb::handle a[1];
    kv::bind_fast(sig, args, nargs, kwnames, a);
    Gavrel &g = self_of(a[0]);
    std::shared_ptr<Socket> s;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        s = g.current;
    }
    if (s) receive_loop(a[0], g.generation.load(), s);
    return nb::none();
}

nb::object exception_method(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const kv::Signature sig{"Gavrel._excetion_for_error", {"self", "exception"}, 2};
    nb::handle a[2];
    kv::bind_fast(sig, args, nargs, kwnames, a);
    loss(a[0], self_of(a[0]).generation.load(), nb::borrow(a[1]));
    return nb::none();
}

nb::object callback_method(nb::handle, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs < 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        kv::raise(PyExc_TypeError, nargs < 1 ? "Gavrel._callback() missing 2 required positional arguments: 'self' and 'callback'"
                                             : "Gavrel._callback() got an unexpected keyword argument '" +
                                                   std::string(PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, 0))) + "'");
    if (nargs < 2) kv::raise(PyExc_TypeError, "Gavrel._callback() missing 1 required positional argument: 'callback'");
    Gavrel &g = self_of(args[0]);
    nb::handle cb = args[1];
    if (kv::is_unset(cb)) return nb::none();
    PyObject *res = PyObject_Vectorcall(cb.ptr(), args + 2, std::size_t(nargs - 2), nullptr);
    if (res) {
        Py_DECREF(res);
        return nb::none();
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) kv::throw_python();
    nb::object err = kv::take_exception();
    if (kv::is_unset(g.on_error)) return nb::none();
    nb::object handler = g.on_error;
    handler(err);  // an error of on_error itself reaches the caller
    return nb::none();
}

nb::object close_all(nb::handle, PyObject *const *, Py_ssize_t, PyObject *) {
    std::vector<nb::object> live;
    {
        std::lock_guard<std::mutex> lk(g_live_mu);
        for (Gavrel *g : g_live) {
            nb::object o = nb::find(g);
            if (o.is_valid()) live.push_back(o);
        }
    }
    for (nb::object &o : live) do_close(o);
    return nb::none();
}

const char *const kCallbackDoc =
    "引發註冊事件\n"
    "Arg:\n"
    "    callback 引發function\n"
    "    *args 參數";

}  // namespace

NB_MODULE(gavrel, m) {
    g_module_ptr = m.ptr();
    // Clients and the socket type live until the interpreter has gone; their
    // last references are dropped by the interpreter's own teardown.
    nb::set_leak_warnings(false);
    kv::register_module(m);
    // Every public name of the frame module is ours too.
    kv::reexport(m, "korvane.core.zoltem");
    for (const char *mod : {"time", "socket", "select", "threading"}) m.attr(mod) = nb::module_::import_(mod);
    nb::object typing = nb::module_::import_("typing");
    for (const char *name : {"Any", "Callable", "Optional"}) m.attr(name) = typing.attr(name);

    g_default_accepthead = PyList_New(0);

    nb::class_<SocketHandle> socket_cls(m, "_Socket");
    socket_cls
        .def("sendall", &SocketHandle::sendall, "frame"_a, "Writes the whole frame or raises.")
        .def("close", &SocketHandle::close)
        .def("fileno", &SocketHandle::fileno)
        .def_prop_rw(
            "timeout", [](SocketHandle &h) { return h.s->timeout.load(); },
            [](SocketHandle &h, double t) { h.s->timeout.store(t); });
    // Reachable only through a client's `socket`; the module keeps the type.
    socket_cls.inc_ref();
    nb::delattr(m, "_Socket");

#define KV_OBJ_ATTR(name)                                                             \
    def_prop_rw(                                                                      \
        #name, [](Gavrel &g) { return g.name; }, [](Gavrel &g, nb::object v) { g.name = std::move(v); })

    nb::class_<Gavrel> cls(m, "Gavrel", nb::is_weak_referenceable());
    cls.def(
           "__init__",
           [](Gavrel *self, nb::args args, nb::kwargs kwargs) {
               static const kv::Signature sig{"Gavrel.__init__",
                                              {"host", "port", "handshakebuffer", "accepthead", "alive_interval",
                                               "reconnect_interval", "on_connected", "on_disonnected", "on_alive",
                                               "on_message", "on_error"},
                                              2,
                                              1};
               nb::handle a[11];
               kv::bind_args(sig, args, kwargs, a);
               auto val = [&](int i, nb::handle dflt) { return nb::borrow(a[i].ptr() ? a[i] : dflt); };
               Gavrel *g = new (self) Gavrel();
               g->host = val(0, nb::none());
               g->port = val(1, nb::none());
               g->handshakebuffer = val(2, nb::none());
               g->accepthead = val(3, g_default_accepthead);
               g->alive_interval_obj = a[4].ptr() ? nb::borrow(a[4]) : nb::object(nb::int_(30));
               g->reconnect_interval_obj = a[5].ptr() ? nb::borrow(a[5]) : nb::object(nb::int_(5));
               g->on_connected = val(6, nb::none());
               g->on_disonnected = val(7, nb::none());
               g->on_alive = val(8, nb::none());
               g->on_message = val(9, nb::none());
               g->on_error = val(10, nb::none());
               g->set_interval(g->alive_interval, g->alive_interval_obj);
               g->set_interval(g->reconnect_interval, g->reconnect_interval_obj);
               g->stop_event = nb::module_::import_("threading").attr("Event")();
           },
           nb::sig("def __init__(self, host, port, handshakebuffer=None, accepthead=[], alive_interval=30, "
                   "reconnect_interval=5, on_connected: Optional[Callable[[Any, Any], None]] = None, "
                   "on_disonnected: Optional[Callable[[Any, Any], None]] = None, "
                   "on_alive: Optional[Callable[[Any, Any], None]] = None, "
                   "on_message: Optional[Callable[[Any, Any], None]] = None, "
                   "on_error: Optional[Callable[[Any, Any], None]] = None) -> None"))
        .KV_OBJ_ATTR(host)
        .KV_OBJ_ATTR(port)
        .KV_OBJ_ATTR(on_connected)
        .KV_OBJ_ATTR(on_disonnected)
        .KV_OBJ_ATTR(on_alive)
        .KV_OBJ_ATTR(on_message)
        .KV_OBJ_ATTR(on_error)
        .KV_OBJ_ATTR(socket)
        .def_prop_rw(
            "alive", [](Gavrel &g) { return g.alive.load(); }, [](Gavrel &g, bool v) { g.alive = v; })
        .def_prop_rw(
            "connected", [](Gavrel &g) { return g.connected.load(); }, [](Gavrel &g, bool v) { g.connected = v; })
        .def_prop_rw(
            "alive_interval", [](Gavrel &g) { return g.alive_interval_obj; },
            [](Gavrel &g, nb::object v) {
                g.alive_interval_obj = v;
                g.set_interval(g.alive_interval, v);
            })
        .def_prop_rw(
            "reconnect_interval", [](Gavrel &g) { return g.reconnect_interval_obj; },
            [](Gavrel &g, nb::object v) {
                g.reconnect_interval_obj = v;
                g.set_interval(g.reconnect_interval, v);
            })
        .KV_OBJ_ATTR(handshakebuffer)
        .KV_OBJ_ATTR(accepthead)
        .def_prop_rw(
            "enabled", [](Gavrel &g) { return g.enabled.load(); }, [](Gavrel &g, bool v) { g.enabled = v; })
        .KV_OBJ_ATTR(thread)
        .KV_OBJ_ATTR(receive_thread)
        .KV_OBJ_ATTR(stop_event)
        .def(
            "connect", [](nb::handle self) { do_connect(self); }, nb::sig("def connect(self) -> None"));
#undef KV_OBJ_ATTR

    // Methods whose docstrings are part of the interface.
    nb::setattr(cls, "close", kv::method(m, kv::def<close_method>("close", "關閉連線")));
    nb::setattr(cls, "_connect", kv::method(m, kv::def<connect_method>("_connect", "建立連線")));
    nb::setattr(cls, "_receive_loop", kv::method(m, kv::def<receive_method>("_receive_loop")));
    nb::setattr(cls, "_excetion_for_error", kv::method(m, kv::def<exception_method>("_excetion_for_error", "錯誤重連處理")));
    nb::setattr(cls, "_callback", kv::method(m, kv::def<callback_method>("_callback", kCallbackDoc)));

    // Interpreter shutdown waits for the clients' threads: close every live
    // client first, so that exit neither hangs nor runs threads into a
    // finalising interpreter.
    nb::object threading = nb::module_::import_("threading");
    if (nb::hasattr(threading, "_register_atexit")) {
        try {
            threading.attr("_register_atexit")(kv::function(m, kv::def<close_all>("_close_all")));
        } catch (nb::python_error &) {
            // Already shutting down: nothing to register for.
        }
    }
}
