/*
 * Keeps the decoded private key and certificate of recently used PKCS#12 files, so a repeated
 * request with the same file and password skips reading and decrypting. A request first stats the
 * file and computes a keyed hash of the password; an entry serves it only if both match. Otherwise
 * the file is decoded anew and replaces the entry for its path. One process-wide cache holds the
 * entries, under a mutex.
 */
#include "cert/keycache.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kv::cert {

namespace {

using Mac = std::array<unsigned char, 32>;

// At most this many files are kept; the least recently used one goes first.
constexpr std::size_t kCapacity = 8;

struct Entry {
    std::string path;
    FileId id;
    Mac password_mac;
    std::shared_ptr<const KeptKey> kept;
};

// `lru_` owns the entries, most recent first, and `index_` maps each path to its list node. The
// two change together under `mu_`; `ready_` and `mac_key_` are set during construction and then
// only read, so they need no lock.
class Cache {
public:
    Cache() {
        if (RAND_bytes(mac_key_.data(), (int) mac_key_.size()) != 1) ready_ = false;
    }

    Outcome get(const std::string &path, std::string_view password, std::shared_ptr<const KeptKey> &out) {
        if (!ready_) return failure(Fail::Runtime, "no random source for the key cache");
        FileId now;
        Outcome o = stat_file(path, now);
        // A file that can no longer be examined also loses its entry, so its key is not served
        // from memory.
        if (!o) {
            forget(path);
            return o;
        }
        Mac mac;
        o = password_mac(password, mac);
        if (!o) return o;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = index_.find(path);
            if (it != index_.end()) {
                Entry &e = *it->second;
                if (e.id == now && CRYPTO_memcmp(e.password_mac.data(), mac.data(), mac.size()) == 0) {
                    // splice moves the node without copying it, so the iterator in `index_` stays
                    // valid.
                    lru_.splice(lru_.begin(), lru_, it->second);
                    out = e.kept;
                    return ok();
                }
            }
        }
        // Read and decrypt outside the lock: other files stay usable meanwhile.
        std::string der;
        FileId id;
        // The entry is stored with the id this read reports, not with `now`, since the file may
        // change between the two calls.
        o = read_file(path, der, &id);
        if (!o) return o;
        KeyAndCert kc;
        o = decode_pkcs12(der, password, kc);
        // A wrong password ends here, and an entry kept under the right one stays in place.
        if (!o) return o;
        if (!kc.key) return failure(Fail::Attribute, "the certificate file holds no private key");
        if (!kc.cert) return failure(Fail::Attribute, "the certificate file holds no certificate for its key");
        auto kept = std::make_shared<KeptKey>();
        kept->key = std::move(kc.key);
        kept->cert = std::move(kc.cert);
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = index_.find(path);
            // Another thread may have stored the same path while this one was decoding; the later
            // result replaces it.
            if (it != index_.end()) {
                lru_.erase(it->second);
                index_.erase(it);
            }
            lru_.push_front(Entry{path, id, mac, kept});
            index_[path] = lru_.begin();
            while (lru_.size() > kCapacity) {
                // The index goes first because the path it is looked up by lives in the node that
                // pop_back destroys. Callers still holding the evicted key keep it alive through
                // their shared_ptr.
                index_.erase(lru_.back().path);
                lru_.pop_back();
            }
        }
        out = std::move(kept);
        return ok();
    }

private:
    // The hash key is random and made anew for each process, so an entry holds no password and its
    // hash means nothing elsewhere.
    Outcome password_mac(std::string_view password, Mac &mac) const {
        unsigned int n = 0;
        if (!HMAC(EVP_sha256(), mac_key_.data(), (int) mac_key_.size(),
                  reinterpret_cast<const unsigned char *>(password.data()), password.size(), mac.data(), &n) ||
            n != mac.size())
            return ossl_failure(Fail::Runtime, "cannot protect the password");
        return ok();
    }

    void forget(const std::string &path) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = index_.find(path);
        if (it == index_.end()) return;
        lru_.erase(it->second);
        index_.erase(it);
    }

    bool ready_ = true;
    std::array<unsigned char, 32> mac_key_{};
    std::mutex mu_;
    std::list<Entry> lru_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

Cache &cache() {
    // Never destroyed: keys may still be in use by other threads at exit.
    static Cache *c = new Cache();
    return *c;
}

}  // namespace

Outcome kept_key(const std::string &path, std::string_view password, std::shared_ptr<const KeptKey> &out) {
    return cache().get(path, password, out);
}

}  // namespace kv::cert
