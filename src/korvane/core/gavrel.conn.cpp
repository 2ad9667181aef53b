// Connection state: one attempt, the loss path with its pauses and new
// attempts, connect() and close().
#include "gavrel.hpp"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::gavrel {

// ------------------------------------------------------------------ the client

Gavrel::Gavrel() : owner_pid(::getpid()) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ModuleState &st = state();
    std::lock_guard<std::mutex> lk(st.live_mu);
    st.live.insert(this);
}

Gavrel::~Gavrel() {
    {
        ModuleState &st = state();
        std::lock_guard<std::mutex> lk(st.live_mu);
        st.live.erase(this);
    }
    std::shared_ptr<Socket> s = current_socket();
    if (s) s->close();
    if (wake_fd >= 0) ::close(wake_fd);
}

std::shared_ptr<Socket> Gavrel::current_socket() {
    std::lock_guard<std::mutex> lk(mu);
    return current;
}

namespace {

void set_interval(std::atomic<double> &slot, nb::handle v) {
    if (!v.is_valid()) return;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // not a number: the last good value stays
        return;
    }
    slot.store(kv::wait_seconds(d));
}

}  // namespace

void Gavrel::refresh_intervals() {
    set_interval(alive_interval, alive_interval_obj);
    set_interval(reconnect_interval, reconnect_interval_obj);
}

void Gavrel::wake_pause() {
    {
        // A pause between its test and its wait holds the lock: the
        // notification cannot fall between the two.
        std::lock_guard<std::mutex> lk(mu);
    }
    cv.notify_all();
}

void Gavrel::wake_all() {
    wake_pause();
    // A forked child must not wake its parent's threads.
    uint64_t one = 1;
    if (wake_fd >= 0 && ::getpid() == owner_pid) (void) !::write(wake_fd, &one, sizeof one);
}

Gavrel &self_of(nb::handle self) { return *nb::inst_ptr<Gavrel>(self); }

namespace {

kv::Owned quiet_on_error(nb::handle self) {
    Gavrel &g = self_of(self);
    if (g.stopped.load()) return nb::none();  // nothing is reported while closing
    return g.on_error;
}

}  // namespace

kv::CallbackGuard internal_guard(nb::handle self) { return kv::CallbackGuard(self, quiet_on_error); }

nb::object socket_error(const char *text) {
    return kv::call(kv::imported(state().socket_error, "socket", "error"), {nb::str(text)});
}

// ------------------------------------------------------------------ attempt

namespace {

enum class Outcome { connected, failed, abandoned };

// The address as the socket module would take it.
void read_address(Gavrel &g, std::string &hostname, long &portno) {
    nb::handle host = g.host, port = g.port;
    if (!PyUnicode_Check(host.ptr()) && !PyBytes_Check(host.ptr()))
        kv::raise(PyExc_TypeError, "str, bytes or bytearray expected, not " + kv::type_name_of(host));
    if (!PyLong_Check(port.ptr()))
        kv::raise(PyExc_TypeError, "'" + kv::type_name_of(port) + "' object cannot be interpreted as an integer");
    portno = PyLong_AsLong(port.ptr());
    if (portno == -1 && PyErr_Occurred()) kv::throw_python();
    if (portno < 0 || portno > 65535) kv::raise(PyExc_OverflowError, "connect_ex(): port must be 0-65535.");
    if (PyUnicode_Check(host.ptr())) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(host.ptr(), &n);
        if (!p) kv::throw_python();
        hostname.assign(p, std::size_t(n));
    } else {
        hostname.assign(PyBytes_AS_STRING(host.ptr()), std::size_t(PyBytes_GET_SIZE(host.ptr())));
    }
}

// One connection attempt, GIL held.  On failure `err` holds the error.
Outcome attempt(nb::handle self, uint64_t gen, kv::Owned &err) {
    Gavrel &g = self_of(self);
    try {
        std::string hostname;
        long portno = 0;
        read_address(g, hostname, portno);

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

        g.refresh_intervals();
        const double wait_for = g.reconnect_interval.load();
        int gai = 0;
        {
            kv::NoGil nogil;
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            const std::string service = std::to_string(portno);
            gai = ::getaddrinfo(hostname.c_str(), service.c_str(), &hints, &res);
            if (gai == 0) {
                ::connect(fd, res->ai_addr, res->ai_addrlen);  // the result is read through SO_ERROR
                ::freeaddrinfo(res);
            }
        }
        if (gai != 0) {
            if (g.stale(gen)) {
                sock->close();
                return Outcome::abandoned;
            }
            sock->close();
            err = kv::call(kv::imported(state().gaierror, "socket", "gaierror"),
                           {nb::int_(gai), nb::str(gai_strerror(gai))});
            return Outcome::failed;
        }

        // Writable within the connect time-out, unless closed or switched
        // (close() wakes the poll; a switch is seen within 50 ms).
        bool writable = false;
        auto ready = [&](int ms) {
            if (g.stale(gen)) return true;
            pollfd pfd[2] = {{fd, POLLOUT, 0}, {g.wake_fd, POLLIN, 0}};
            if (::poll(pfd, 2, ms < 50 ? ms : 50) > 0 && (pfd[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                writable = (pfd[0].revents & POLLOUT) != 0;
                return true;
            }
            return g.stale(gen);
        };
        kv::Wait wait;
        wait(wait_for, ready);
        int so_error = -1;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);

        if (g.stale(gen)) {
            sock->close();  // an attempt outlived close() or a server switch
            return Outcome::abandoned;
        }
        if (writable && so_error == 0) {
            // Other threads write once the connected handler is done (or
            // once it opens the gate itself), however it ends.
            struct OpenGate {
                Socket &s;
                ~OpenGate() { s.open_gate(); }
            } open_gate{*sock};
            g.connected = true;
            g.receive_thread = start_receive_thread(self, gen);
            g.alive = true;
            internal_guard(self).call(g.on_connected, {state().recv_connected});
            return Outcome::connected;
        }
        sock->close();  // never connected: a writer fails at once
        err = socket_error("connect time out");
        return Outcome::failed;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        err = nb::borrow(e.value());
        return Outcome::failed;
    }
}

}  // namespace

// The loss path: report, pause, try again; a loop, never a recursion.
void loss(nb::handle self, uint64_t gen, kv::Owned err) {
    Gavrel &g = self_of(self);
    kv::Wait wait;
    for (;;) {
        if (!g.enabled.load() || g.stale(gen)) return;
        const kv::CallbackGuard guard = internal_guard(self);
        guard.report(err);
        g.connected = false;
        guard.call(g.on_disonnected, {state().disonnected});
        g.refresh_intervals();
        wait(g.reconnect_interval.load(), [&](int ms) {
            std::unique_lock<std::mutex> lk(g.mu);
            return g.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g.stale(gen); });
        });
        if (g.stale(gen)) return;
        kv::Owned next;
        if (attempt(self, gen, next) != Outcome::failed) return;
        err = std::move(next);
    }
}

void connect_cycle(nb::handle self, uint64_t gen) {
    kv::Owned err;
    if (attempt(self, gen, err) == Outcome::failed) loss(self, gen, err);
}

// ------------------------------------------------------------------ public operations

namespace {

bool is_current(nb::handle thread) {
    if (!thread.is_valid() || thread.is_none()) return false;
    kv::Owned cur = kv::call(kv::imported(state().current_thread, "threading", "current_thread"), {});
    return cur.is(thread);
}

// Waits for `thread` to end, unless it is this thread or never ran.
// Thread.join releases the GIL and stays interruptible.
void join(nb::handle thread) {
    if (!thread.is_valid() || thread.is_none() || is_current(thread)) return;
    if (!kv::truth(kv::call_method(thread, "is_alive", {}))) return;
    kv::call_method(thread, "join", {});
}

}  // namespace

void do_connect(nb::handle self) {
    Gavrel &g = self_of(self);
    if (g.stopped.load()) return;  // a closed client is not used again
    const uint64_t gen = ++g.generation;
    // End the current connection and its threads before the new attempt.
    std::shared_ptr<Socket> old = g.current_socket();
    if (old) old->shutdown();
    g.wake_pause();
    g.connected = false;
    join(g.thread);
    join(g.receive_thread);
    if (g.stale(gen)) return;  // closed or switched again meanwhile
    if (old) {
        // The owner is told once the connection is ended (nothing more goes
        // out on it) and before the next one exists: what it does about the
        // ended connection's frames cannot touch the next one's.
        internal_guard(self).call(g.on_ended, {});
        if (g.stale(gen)) return;
    }
    g.thread = start_connect_thread(self, gen);
}

void do_close(nb::handle self) {
    Gavrel &g = self_of(self);
    g.enabled = false;
    g.stopped = true;
    g.wake_all();
    join(g.thread);
    std::shared_ptr<Socket> s = g.current_socket();
    if (s) s->close();
    if (g.stop_event.is_valid() && !g.stop_event.is_none()) kv::call_method(g.stop_event, "set", {});
    join(g.receive_thread);
    g.connected = false;
}

}  // namespace kv::gavrel
