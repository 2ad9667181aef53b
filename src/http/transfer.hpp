// One HTTP(S) request over libcurl, start to finish, without the interpreter:
// nothing here takes the GIL, touches a Python object, writes a log line or
// keeps a request body, header value or token beyond the call.
//
//   kv::http::Request req;
//   req.method = kv::http::Method::Post;
//   req.url = "https://host/path";          // already in wire form (text.hpp)
//   req.body = "...";
//   req.headers = {"Content-Type: application/json", "Expect:"};
//   req.gzip = true;
//   kv::http::Result res = kv::http::perform(req);   // blocks; no GIL held
//   if (res.failure == kv::http::Failure::None) use(res.status, res.body);
//
// What every transfer does:
//   - TLS peers are always verified (certificate and host name) against the
//     system's authorities, or the file named in `ca_file`;
//   - only http and https are spoken, redirects are not followed, the path
//     goes out as written;
//   - idle handles are kept in a small pool, each with its own connections,
//     so later requests to the same server reuse a connection while
//     concurrent requests never share one connection cache; a process made
//     by fork() never uses its parent's handles;
//   - a POST body is never sent a second time on a fresh connection
//     (Failure::NoResend instead);
//   - a reply body is read up to kMaxReplyBytes once any gzip encoding is
//     undone; a larger one, or one that memory cannot hold, ends the
//     transfer.  No C++ exception ever crosses libcurl's frames.
//
// A transfer can be ended from outside: `stop` is asked while it runs (at
// least once a second, at most every 50 ms) and a true answer ends it with
// Failure::Stopped.  The caller keeps whatever reason it had.
//
// Requests can also be ended by who makes them: a request names its `owner`
// (any address unique while the owner lives, such as the client object), and
// cancel(owner) ends that owner's transfers at once, from any thread, each
// with Failure::Cancelled; cancelled for good, the owner's later requests
// fail the same way before they connect, until forget(owner).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kv::http {

// The largest reply body read, after gzip decoding.  Product tables, the
// largest replies the broker sends, are a few megabytes; a small gzip body
// that inflates without end must not take all memory.
inline constexpr std::size_t kMaxReplyBytes = std::size_t(256) << 20;

enum class Method { Get, Post, Head };

struct Request {
    Method method = Method::Get;
    std::string url;                   // http or https, in wire form
    std::string body;                  // Post only
    std::vector<std::string> headers;  // "Name: value" lines in wire order
    bool gzip = false;                 // undo a gzip content encoding
    long timeout_ms = 0;               // 0: no bound
    std::string ca_file;               // empty: libcurl's default authorities
    // Asked while the transfer runs; true ends it.  Called on the thread
    // that runs perform(), never while a lock of this layer is held.  Empty:
    // the transfer is never ended from outside.
    std::function<bool()> stop;
    // Who makes the request, for cancel().  Null: it is never cancelled.
    const void *owner = nullptr;
};

enum class Failure {
    None,       // a complete reply: `status`, `body`, `content_type`
    TimedOut,   // `timeout_ms` passed
    Stopped,    // `stop` answered true
    Cancelled,  // its owner was cancelled (cancel())
    TooLarge,   // the decoded body would pass kMaxReplyBytes; none is kept
    NoMemory,   // memory ran out during the transfer; no body is kept
    NoResend,   // a kept connection closed after the POST body went out
    BadUrl,     // a URL or scheme libcurl cannot use
    Transfer,   // any other failure: connection, TLS, protocol
};

struct Result {
    Failure failure = Failure::None;
    long status = 0;
    std::string body;          // decoded from gzip when asked
    std::string content_type;  // as the server sent it; empty when absent
    std::string message;       // TooLarge, NoResend, BadUrl, Transfer: what went wrong, in one line
};

// Once per process, before any transfer; false when libcurl cannot start.
bool init();

// The authorities file named by SSL_CERT_FILE or CURL_CA_BUNDLE (the first
// set and not empty), or "".  Call it where the environment cannot change
// under it (in an interpreter, with the GIL held).
std::string ca_file_from_env();

// Runs `req` and waits for its end.  Safe from several threads at once.
// Never throws.
Result perform(const Request &req) noexcept;

// Ends at once the transfers that `owner` is making now: each answers
// Failure::Cancelled (unless its reply was already complete).  With
// `for_good`, the owner's later requests answer so too, without
// connecting, until forget(owner).  Returns without waiting for the
// transfers to end.  False when memory ran out remembering the owner (its
// transfers in flight are ended all the same).  Never throws.
bool cancel(const void *owner, bool for_good) noexcept;

// Forgets an owner cancelled for good: call it before the address can name
// another owner.  Never throws.
void forget(const void *owner) noexcept;

}  // namespace kv::http
