// The connection's socket: one descriptor shared by the receive loop, the
// heartbeat probe and every thread that writes frames.
#include "gavrel.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::gavrel {

// The process id decides later who may shut the connection down, and the opening thread is the one
// that pass_gate() never holds back.
Socket::Socket(int fd) : fd_(fd), owner_pid_(::getpid()), opener_(std::this_thread::get_id()) {}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// Each success must be matched by one release(): while the count is above zero, close() leaves the
// descriptor open, so its number cannot be reused under a running poll, recv or send.
int Socket::acquire() {
    std::lock_guard<std::mutex> lk(state_mu_);
    if (closed_ || fd_ < 0) return -1;
    ++users_;
    return fd_;
}

void Socket::release() {
    std::lock_guard<std::mutex> lk(state_mu_);
    // Close() came while the descriptor was in use, so the last user closes it.
    if (--users_ == 0 && closed_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::close() {
    {
        std::lock_guard<std::mutex> lk(state_mu_);
        if (closed_) return;
        closed_ = true;
        if (fd_ >= 0) {
            // A forked child shares the parent's connection: it lets go of
            // its descriptor and leaves the connection alone.
            if (::getpid() == owner_pid_) ::shutdown(fd_, SHUT_RDWR);
            if (users_ == 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    gate_cv_.notify_all();  // writers held at the gate fail at once
}

void Socket::open_gate() {
    {
        // The flag changes under the mutex so that a writer between its test and its sleep cannot
        // miss the notification.
        std::lock_guard<std::mutex> lk(state_mu_);
        if (gate_open_) return;
        gate_open_ = true;
    }
    gate_cv_.notify_all();
}

bool Socket::gated() { return !gate_open_.load(); }

int Socket::pass_gate(kv::Wait &wait, double deadline) {
    if (gate_open_.load() || std::this_thread::get_id() == opener_) return 0;
    auto open = [&](int ms) {
        std::unique_lock<std::mutex> lk(state_mu_);
        // True for a closed socket as well. pass_gate() then returns 0, and the acquire() in
        // sendall() turns the closure into EBADF.
        return gate_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return gate_open_ || closed_; });
    };
    if (open(0)) return 0;
    switch (wait.released(deadline - kv::monotonic_seconds(), open)) {
        case kv::Wait::Woke::ready: return 0;
        case kv::Wait::Woke::interrupted: return kInterrupted;
        case kv::Wait::Woke::timeout: break;
    }
    return ETIMEDOUT;
}

// Ends the traffic but keeps the descriptor, which close() or the last release() still has to give
// back.
void Socket::shutdown() {
    std::lock_guard<std::mutex> lk(state_mu_);
    if (!closed_ && fd_ >= 0 && ::getpid() == owner_pid_) ::shutdown(fd_, SHUT_RDWR);
}

bool Socket::is_closed() {
    std::lock_guard<std::mutex> lk(state_mu_);
    return closed_;
}

int Socket::fileno() {
    std::lock_guard<std::mutex> lk(state_mu_);
    return closed_ ? -1 : fd_;
}

// Returns 0, an errno value or kInterrupted. The deadline is set once, so time spent at the gate
// shortens what is left for sending.
int Socket::sendall(const char *p, std::size_t n, kv::Wait &wait) {
    const double deadline = kv::monotonic_seconds() + kv::wait_seconds(timeout.load());
    if (const int g = pass_gate(wait, deadline)) return g;
    // Held until the whole buffer is out, so that frames of two threads never mix. It is taken
    // after the gate, or a writer held there would block the opening thread too.
    std::lock_guard<std::mutex> wl(write_mu_);
    int f = acquire();
    if (f < 0) return EBADF;
    int err = 0;
    std::size_t sent = 0;
    while (sent < n) {
        ssize_t k = ::send(f, p + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += std::size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Wait for room, in slices of at most 100 ms so that close() is seen.
            int perr = 0;
            auto room = [&](int ms) {
                pollfd pfd{f, POLLOUT, 0};
                int r = ::poll(&pfd, 1, ms < 100 ? ms : 100);
                if (r < 0 && errno != EINTR) perr = errno;
                // An error or a closure also ends the wait; the checks below tell them apart.
                return r > 0 || perr != 0 || is_closed();
            };
            const kv::Wait::Woke w = wait.released(deadline - kv::monotonic_seconds(), room);
            if (w == kv::Wait::Woke::interrupted) {
                err = kInterrupted;
                break;
            }
            if (w == kv::Wait::Woke::timeout) {
                err = ETIMEDOUT;
                break;
            }
            if (perr) {
                err = perr;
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
    // The peer is gone: the receive side reports this error as the loss.
    const bool gone = err == EPIPE || err == ECONNRESET || err == ECONNABORTED;
    if (gone) {
        int none = 0;
        // Only the first error is kept. The receive loop reads it when recv() returns 0.
        broken_.compare_exchange_strong(none, err);
    }
    // A frame cut short spoils the stream: if 10 of 50 bytes went out, the peer would take the
    // next frame for the missing 40. A time-out with nothing sent leaves the connection usable.
    if ((gone || (err && sent > 0)) && ::getpid() == owner_pid_) ::shutdown(f, SHUT_RDWR);
    release();
    return err;
}

void raise_errno(int err) {
    if (err == ETIMEDOUT) kv::raise(PyExc_TimeoutError, "timed out");
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    kv::throw_python();
}

void SocketHandle::sendall(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) kv::throw_python();
    kv::Wait wait;
    int err;
    {
        kv::NoGil nogil;
        err = s->sendall(static_cast<const char *>(view.buf), std::size_t(view.len), wait);
    }
    // The view keeps the bytes in place while the GIL is released, and must be given back before
    // either throw below.
    PyBuffer_Release(&view);
    // The interrupt's exception is already set, so no errno is turned into one.
    if (err == Socket::kInterrupted) kv::throw_python();
    if (err) raise_errno(err);
}

}  // namespace kv::gavrel
