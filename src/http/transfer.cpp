#include "http/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <unistd.h>

namespace kv::http {

namespace {

// ---------------------------------------------------------------- handle pool

// Idle easy handles, most recently used first.  Each handle keeps its own
// connection cache, so a later request through it reuses the connection;
// a handle serves one transfer at a time (libcurl does not support one
// connection cache shared by concurrent threads).  The lock guards the list
// only and is never held across a transfer or a caller's hook.
constexpr std::size_t kIdleHandles = 8;
std::mutex g_idle_mu;
std::vector<CURL *> g_idle;  // guarded by g_idle_mu
pid_t g_idle_pid = 0;        // guarded by g_idle_mu: the process whose handles are in the list

// Handles inherited across fork() hold the parent's sockets: using them
// would mix the two processes' requests on one connection.  A child forgets
// them (cleaning them up would close the parent's TLS sessions).  Call with
// the lock held.
void forget_inherited() {
    const pid_t pid = getpid();
    if (g_idle_pid != pid) {
        g_idle.clear();
        g_idle_pid = pid;
    }
}

CURL *take_handle() {
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (!g_idle.empty()) {
            CURL *h = g_idle.back();
            g_idle.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

// Returns a handle to the idle list with its options cleared (they point
// at the finished transfer); its live connections stay.  A handle the list
// cannot take (full, or no memory to grow it) is cleaned up.
void give_back(CURL *h) noexcept {
    curl_easy_reset(h);
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (g_idle.size() < kIdleHandles) {
            try {
                g_idle.push_back(h);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    curl_easy_cleanup(h);
}

// The handle and header list of one transfer, given back however it ends.
struct Held {
    CURL *h = take_handle();
    curl_slist *headers = nullptr;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        if (h) give_back(h);
        curl_slist_free_all(headers);
    }
};

// ---------------------------------------------------------------- one transfer

double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What libcurl's callbacks share with perform().
struct Run {
    const Request &req;
    Result &res;
    std::size_t body_sent = 0;  // bytes of req.body handed to libcurl
    enum Refused { NONE, TOO_LARGE, NO_MEMORY } refused = NONE;  // why on_data stopped
    bool stopped = false;       // req.stop answered true
    double next_check = 0;
    char errbuf[CURL_ERROR_SIZE] = {0};
};

// Keeps the body up to kMaxReplyBytes.  Answering fewer bytes than given
// ends the transfer (CURLE_WRITE_ERROR).
std::size_t on_data(char *p, std::size_t size, std::size_t n, void *user) noexcept {
    auto *run = static_cast<Run *>(user);
    std::string &body = run->res.body;
    const std::size_t len = size * n;
    try {
        const std::size_t need = body.size() + len;
        if (need > kMaxReplyBytes) {
            run->refused = Run::TOO_LARGE;
            return 0;
        }
        // Grow by doubling, but never past the bound.
        if (need > body.capacity()) body.reserve(std::min(kMaxReplyBytes, std::max(need, 2 * body.capacity())));
        body.append(p, len);
        return len;
    } catch (...) {
        run->refused = Run::NO_MEMORY;
        return 0;
    }
}

// Hands the POST body to libcurl.  There is deliberately no way to rewind
// it: when a kept connection dies after the body went out, libcurl would
// send the whole request again on a fresh connection, and the server could
// act on one POST twice.  Without a rewind that second send fails instead.
std::size_t on_read(char *p, std::size_t size, std::size_t n, void *user) noexcept {
    auto *run = static_cast<Run *>(user);
    const std::string &body = run->req.body;
    std::size_t k = std::min(size * n, body.size() - run->body_sent);
    std::memcpy(p, body.data() + run->body_sent, k);
    run->body_sent += k;
    return k;
}

// Called by libcurl while the transfer runs (at least once a second, more
// often while data moves): asks the caller's hook, at most every 50 ms.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto *run = static_cast<Run *>(user);
    double now = now_mono();
    if (now < run->next_check) return 0;
    run->next_check = now + 0.05;
    try {
        run->stopped = run->req.stop();
    } catch (...) {
        run->stopped = true;
    }
    return run->stopped ? 1 : 0;
}

// Sets the options of `req` on `held` and runs the transfer.
CURLcode run_transfer(Held &held, Run &run) {
    const Request &req = run.req;
    CURL *h = held.h;
    for (const std::string &line : req.headers) {
        curl_slist *next = curl_slist_append(held.headers, line.c_str());
        if (!next) return CURLE_OUT_OF_MEMORY;
        held.headers = next;
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, run.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller wrote it
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    if (req.gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &run);
    if (req.stop) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &run);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    switch (req.method) {
        case Method::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &run);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) req.body.size());
            break;
    }
    if (held.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, held.headers);

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &run.res.status);
        const char *ct = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) run.res.content_type = ct;
    }
    return rc;
}

// libcurl's description of `rc`, with the detail of the error buffer.
std::string describe(CURLcode rc, const char *errbuf) {
    std::string msg = curl_easy_strerror(rc);
    if (errbuf[0]) {
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        msg += ": " + detail;
    }
    return msg;
}

// The outcome of a transfer that ended with `rc`.  A hook's stop comes
// first, then a body refused for its size or for memory, then the rest.
void settle(Result &res, const Run &run, CURLcode rc, bool no_memory) {
    if (run.stopped) {
        res.failure = Failure::Stopped;
    } else if (run.refused != Run::NONE || no_memory || rc == CURLE_OUT_OF_MEMORY) {
        if (run.refused == Run::TOO_LARGE) {
            res.failure = Failure::TooLarge;
            res.message = "the reply is larger than " + std::to_string(kMaxReplyBytes >> 20) +
                          " MiB once decoded; it was not read";
        } else {
            res.failure = Failure::NoMemory;
        }
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        res.failure = Failure::TimedOut;
    } else if (rc == CURLE_SEND_FAIL_REWIND) {
        res.failure = Failure::NoResend;
        res.message = std::string(curl_easy_strerror(CURLE_GOT_NOTHING)) +
                      ": the connection closed before the reply came; the request is not sent a second time";
    } else if (rc != CURLE_OK) {
        const bool bad_url = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
        res.failure = bad_url ? Failure::BadUrl : Failure::Transfer;
        res.message = describe(rc, run.errbuf);
    }
    if (res.failure != Failure::None) {
        std::string().swap(res.body);
        res.status = 0;
        res.content_type.clear();
    }
}

}  // namespace

bool init() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

std::string ca_file_from_env() {
    for (const char *var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char *v = std::getenv(var);
        if (v && *v) return v;
    }
    return {};
}

Result perform(const Request &req) noexcept {
    Result res;
    Run run{req, res};
    CURLcode rc = CURLE_OK;
    bool no_memory = false;
    try {
        Held held;
        rc = held.h ? run_transfer(held, run) : CURLE_OUT_OF_MEMORY;
    } catch (const std::bad_alloc &) {
        no_memory = true;
    }
    try {
        settle(res, run, rc, no_memory);
    } catch (const std::bad_alloc &) {
        res.failure = Failure::NoMemory;  // the message could not be made
        std::string().swap(res.body);
        std::string().swap(res.message);
    }
    return res;
}

}  // namespace kv::http
