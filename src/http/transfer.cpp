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

// Idle handles, most recently used first.  A transfer runs in a multi handle
// of its own, which keeps the connection cache, so an easy handle stays
// paired with its multi handle: a later request through the pair reuses the
// connection, while concurrent requests never share one connection cache
// (libcurl does not support that across threads).  The multi handle also
// lets another thread wake a transfer that is cancelled.  The lock guards
// the list only and is never held across a transfer or a caller's hook.
struct Handles {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
};
constexpr std::size_t kIdleHandles = 8;
// The lists are never destroyed: a daemon thread may still end its transfer
// while the process exits and the static destructors run.
std::mutex g_idle_mu;
std::vector<Handles> &g_idle = *new std::vector<Handles>;  // guarded by g_idle_mu
pid_t g_idle_pid = 0;         // guarded by g_idle_mu: the process whose handles are in the list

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

void clean_up(Handles hs) noexcept {
    if (hs.easy) curl_easy_cleanup(hs.easy);
    if (hs.multi) curl_multi_cleanup(hs.multi);
}

// A pair, or one with null handles when libcurl could not make them.
Handles take_handles() {
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (!g_idle.empty()) {
            Handles hs = g_idle.back();
            g_idle.pop_back();
            return hs;
        }
    }
    Handles hs{curl_easy_init(), curl_multi_init()};
    if (!hs.easy || !hs.multi) {
        clean_up(hs);
        return {};
    }
    return hs;
}

// Returns a pair to the idle list with the easy handle's options cleared
// (they point at the finished transfer); the live connections stay.  A pair
// the list cannot take (full, or no memory to grow it) is cleaned up.
void give_back(Handles hs) noexcept {
    curl_easy_reset(hs.easy);
    {
        std::lock_guard<std::mutex> lock(g_idle_mu);
        forget_inherited();
        if (g_idle.size() < kIdleHandles) {
            try {
                g_idle.push_back(hs);
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    clean_up(hs);
}

// The handles and header list of one transfer, given back however it ends.
struct Held {
    Handles hs = take_handles();
    curl_slist *headers = nullptr;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        if (hs.easy) give_back(hs);
        curl_slist_free_all(headers);
    }
};

// ---------------------------------------------------------------- cancellation

// A transfer in flight that names an owner.
struct Live {
    const void *owner = nullptr;
    bool cancelled = false;  // guarded by g_live_mu: its owner was cancelled
    CURLM *multi = nullptr;  // guarded by g_live_mu: running in this multi handle
};

// The transfers in flight that name an owner, and the owners cancelled for
// good.  The lock is held for a few steps only, never across a transfer or a
// caller's hook.
std::mutex g_live_mu;
std::vector<Live *> &g_live = *new std::vector<Live *>;                    // guarded by g_live_mu; never destroyed
std::vector<const void *> &g_cancelled = *new std::vector<const void *>;  // guarded by g_live_mu; never destroyed

// Enters `live` among the transfers in flight for the life of the object,
// unless its owner is cancelled for good (then `refused`).  Throws
// std::bad_alloc.
class Entered {
public:
    explicit Entered(Live &live) : live_(live) {
        if (!live.owner) return;
        std::lock_guard<std::mutex> lock(g_live_mu);
        if (std::find(g_cancelled.begin(), g_cancelled.end(), live.owner) != g_cancelled.end()) {
            refused = true;
            return;
        }
        g_live.push_back(&live);
        entered_ = true;
    }
    ~Entered() {
        if (!entered_) return;
        std::lock_guard<std::mutex> lock(g_live_mu);
        g_live.erase(std::find(g_live.begin(), g_live.end(), &live_));
    }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;

    bool refused = false;

private:
    Live &live_;
    bool entered_ = false;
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
    bool cancelled = false;     // ended unfinished by cancel()
    Live live{req.owner};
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

CURLcode code_of(CURLMcode mc) { return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; }

// Runs the transfer of `h` in `m` until it ends, or until its owner is
// cancelled: cancel() wakes the wait at once.
CURLcode run_multi(Run &run, CURL *h, CURLM *m) {
    CURLMcode mc = curl_multi_add_handle(m, h);
    if (mc != CURLM_OK) return code_of(mc);
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        run.live.multi = m;
    }
    CURLcode rc = CURLE_OK;
    bool finished = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_live_mu);
            if (run.live.cancelled) {
                run.cancelled = true;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        int running = 0;
        mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
            rc = code_of(mc);
            break;
        }
        if (running == 0) {
            finished = true;
            break;
        }
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            rc = code_of(mc);
            break;
        }
    }
    if (finished) {
        rc = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
    {
        std::lock_guard<std::mutex> lock(g_live_mu);
        run.live.multi = nullptr;
    }
    curl_multi_remove_handle(m, h);
    return rc;
}

// Sets the options of `req` on `held` and runs the transfer.
CURLcode run_transfer(Held &held, Run &run) {
    const Request &req = run.req;
    CURL *h = held.hs.easy;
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
        case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        case Method::Head: curl_easy_setopt(h, CURLOPT_NOBODY, 1L); break;
        case Method::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &run);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) req.body.size());
            break;
    }
    if (held.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, held.headers);

    CURLcode rc = run_multi(run, h, held.hs.multi);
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
// first, then a cancellation, then a body refused for its size or for
// memory, then the rest.
void settle(Result &res, const Run &run, CURLcode rc, bool no_memory) {
    if (run.stopped) {
        res.failure = Failure::Stopped;
    } else if (run.cancelled) {
        res.failure = Failure::Cancelled;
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
        Entered entered(run.live);
        if (entered.refused) {
            run.cancelled = true;
        } else {
            Held held;
            rc = held.hs.easy ? run_transfer(held, run) : CURLE_OUT_OF_MEMORY;
        }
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

bool cancel(const void *owner, bool for_good) noexcept {
    if (!owner) return true;
    std::lock_guard<std::mutex> lock(g_live_mu);
    for (Live *t : g_live) {
        if (t->owner != owner) continue;
        t->cancelled = true;
        if (t->multi) curl_multi_wakeup(t->multi);
    }
    if (!for_good || std::find(g_cancelled.begin(), g_cancelled.end(), owner) != g_cancelled.end()) return true;
    try {
        g_cancelled.push_back(owner);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void forget(const void *owner) noexcept {
    std::lock_guard<std::mutex> lock(g_live_mu);
    auto it = std::find(g_cancelled.begin(), g_cancelled.end(), owner);
    if (it != g_cancelled.end()) g_cancelled.erase(it);
}

}  // namespace kv::http
