// The TCP client every quote and trading service owns: connects, cuts frames
// out of the stream on a receive thread, probes a silent server, reports a
// lost connection and connects again until it is closed.  A connection is
// lost at once when the server closes or resets it, whether the receive
// loop or a writer finds out first; the heartbeat catches a silent one.  A
// lost connection is shut down before the loss is reported, so that nothing
// written after the report goes out on it.
//
// The module is split by concern:
//   gavrel.socket.cpp  the connection's socket and the `socket` attribute
//   gavrel.conn.cpp    connection state: attempt, loss and reconnection,
//                      connect(), close()
//   gavrel.recv.cpp    the frame cutter and the receive loop
//   gavrel.cpp         the class as the interpreter sees it
//
// Threads are interpreter threads running C++.  The receive thread waits
// (poll) without the GIL, and takes it to hand frames on for as long as the
// socket has more.  Waits (connect, poll, pause, join) never hold the GIL; C++ locks
// are never held while waiting for the GIL or while a callback runs.
#pragma once

#include "support/guard.hpp"
#include "support/support.hpp"
#include "support/interp.hpp"
#include "support/owned.hpp"
#include "support/wait.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kv::gavrel {
namespace nb = nanobind;

// ------------------------------------------------------------------ socket

// One connection's socket.  The descriptor stays open while any operation
// uses it; close() shuts the connection down at once and frees the
// descriptor when the last user is done, so a descriptor is never reused
// under a reader or writer.  In a child process made by fork() the
// connection is the parent's: close() there only lets go of the descriptor.
//
// The gate: the connection's own first frames (the connecting frame, the
// re-registration) go out before any other thread's.  Until open_gate(),
// only the thread that made the socket (the one that runs the connected
// handler) writes; other writers wait, without the GIL and without holding
// the write lock, until the gate opens, the socket closes or their write
// time-out passes.
//
// A write that finds the connection gone (EPIPE, ECONNRESET) keeps that
// error for the receive side and shuts the connection down, so the receive
// loop wakes and declares the loss at once.
struct Socket {
    explicit Socket(int fd);
    ~Socket();

    void open_gate();
    bool gated();     // the gate has not been opened yet
    int broken() const { return broken_.load(); }  // errno of a write that found the connection gone, or 0

    int acquire();   // the descriptor for one operation, or -1 once closed
    void release();
    void close();     // final: shuts the connection down
    void shutdown();  // ends the connection, keeps the object usable for close()
    bool is_closed();
    int fileno();

    // Writes all of [p, p+n) or fails; returns 0, an errno value, or
    // kInterrupted when a signal handler raised while it waited for room
    // (the error indicator then holds the exception).  Call without the GIL.
    // A write that fails part-way has torn a frame, so the connection is
    // shut down: the receive side then repairs it.
    static constexpr int kInterrupted = -1;
    int sendall(const char *p, std::size_t n, kv::Wait &wait);

    std::atomic<double> timeout{10.0};  // seconds a write may wait for room

private:
    // Waits until this thread may write (see the gate); 0, ETIMEDOUT or
    // kInterrupted.  Without the GIL.
    int pass_gate(kv::Wait &wait, double deadline);

    std::mutex state_mu_;
    std::condition_variable gate_cv_;  // gate opened or socket closed
    int fd_ = -1;       // guarded by state_mu_
    int users_ = 0;     // guarded by state_mu_
    bool closed_ = false;  // guarded by state_mu_
    std::atomic<bool> gate_open_{false};  // written under state_mu_; read without it on the fast path
    const pid_t owner_pid_;
    const std::thread::id opener_;  // the thread that made the socket
    std::atomic<int> broken_{0};
    std::mutex write_mu_;  // one frame at a time on the wire
};

// The `socket` attribute the services write their frames to.
struct SocketHandle {
    std::shared_ptr<Socket> s;
    void sendall(nb::handle data);
};

// OSError (or TimeoutError) for an errno value, raised.
[[noreturn]] void raise_errno(int err);

// ------------------------------------------------------------------ frames

constexpr std::size_t kHeaderLength = 50;
constexpr std::size_t kMinFrame = kHeaderLength + 1;  // header and end byte

struct FrameCut {
    std::size_t offset, length;  // within the span given to cut_frames
};

// Cuts every complete frame from the front of `data` by the length field
// alone (header bytes 48-49), appending one FrameCut per frame to `out` in
// stream order.  Returns the bytes consumed: the start of the first frame
// that is not complete yet.
std::size_t cut_frames(std::span<const unsigned char> data, std::vector<FrameCut> &out);

// ------------------------------------------------------------------ client

struct Gavrel {
    // Script-visible attributes (touched only with the GIL held; visited and
    // cleared by the garbage collector).  The client may hold the last
    // reference to any of them (its threads, a script's callbacks).
    kv::Owned host, port, handshakebuffer, accepthead;
    kv::Owned on_connected, on_disonnected, on_alive, on_message, on_error;
    // `_on_ended`: called (no arguments) when connect() ends the connection
    // the client had, once its socket is shut and its threads are done and
    // before the next attempt starts.  For the owner's own bookkeeping: the
    // script hears of a connection it ended itself through nothing.
    kv::Owned on_ended;
    kv::Owned alive_interval_obj, reconnect_interval_obj;
    kv::Owned socket, thread, receive_thread, stop_event;

    // State shared with the threads.
    std::atomic<bool> alive{true}, connected{false}, enabled{true}, stopped{false};
    std::atomic<double> alive_interval{30.0}, reconnect_interval{5.0};  // clamped seconds
    std::atomic<uint64_t> generation{0};
    std::shared_ptr<Socket> current;  // guarded by mu
    std::mutex mu;
    std::condition_variable cv;
    int wake_fd = -1;  // readable once the client is closed
    const pid_t owner_pid;

    Gavrel();
    ~Gavrel();

    // The native copies of the two intervals follow their attributes.
    void refresh_intervals();
    bool stale(uint64_t gen) const { return stopped.load() || generation.load() != gen; }
    void wake_pause();  // a pause in the loss path looks at stale() again
    void wake_all();    // and the threads' polls wake too (close())
    std::shared_ptr<Socket> current_socket();
};

Gavrel &self_of(nb::handle self);

// The guard for the client's own calls of its callbacks: an error goes to
// on_error unless the client is closing; a failure of on_error goes to the
// unraisable hook.
kv::CallbackGuard internal_guard(nb::handle self);

// ------------------------------------------------------------------ module state

struct ModuleState {
    PyObject *module = nullptr;                // this module
    PyObject *default_accepthead = nullptr;    // the one shared, never-changed empty list
    PyObject *socket_type = nullptr;           // the class of the `socket` attribute
    // The fixed texts handed to the callbacks.
    PyObject *recv_connected = nullptr, *recv_alive = nullptr, *disonnected = nullptr;
    // Imported at first use.
    PyObject *socket_error = nullptr, *gaierror = nullptr, *thread_class = nullptr, *current_thread = nullptr,
             *event_class = nullptr;
    // A Python function that does nothing: running it lets the interpreter
    // hand the GIL to a thread that asked for it (the receive loop).
    PyObject *let_others_run = nullptr;

    // Clients alive in this process, closed when the interpreter exits
    // (after it has waited for its non-daemon threads).
    std::mutex live_mu;
    std::set<Gavrel *> live;  // guarded by live_mu
};

ModuleState &state();

// ------------------------------------------------------------------ connection state

void do_connect(nb::handle self);
void do_close(nb::handle self);
// One attempt and, while attempts fail, the loss cycles; on this thread.
void connect_cycle(nb::handle self, uint64_t gen);
// The loss path: report, pause, try again until connected or stale.
void loss(nb::handle self, uint64_t gen, kv::Owned err);
// socket.error(text)
nb::object socket_error(const char *text);

// ------------------------------------------------------------------ receive loop

void receive_loop(nb::handle self, uint64_t gen, std::shared_ptr<Socket> sock);

// Thread bodies (gavrel.cpp): interpreter functions bound to the client.
nb::object start_receive_thread(nb::handle self, uint64_t gen);
nb::object start_connect_thread(nb::handle self, uint64_t gen);

}  // namespace kv::gavrel
