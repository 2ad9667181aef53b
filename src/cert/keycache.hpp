// Unlocked keys kept in memory per certificate file, so that a program that
// signs order after order does not read and decrypt its PKCS#12 file for
// every signature.
//
// An entry is found by the file's path and is used only while the file
// still has the identity it had when it was read (device, inode, size,
// modification and change times) and while the password given now is the one
// that opened it.  The password itself is never kept: an entry holds an HMAC
// of it under a key drawn at random once per process, compared in constant
// time.  Any mismatch reads the file again with the password given, so a
// wrong password fails exactly as it would without the cache, and a file that
// was replaced or rewritten is picked up at the next signature.
#pragma once

#include "cert/toolkit.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kv::cert {

struct KeptKey {
    Pkey key;
    Cert cert;
};

// The key and certificate of the PKCS#12 file at `path`, opened with
// `password`: from memory when the file is unchanged and the password is the
// same, else read and decoded anew (and kept for next time).  A file without
// a private key or without its certificate is refused (Fail::Attribute).  Safe to
// call from several threads; call it without the GIL.
Outcome kept_key(const std::string &path, std::string_view password, std::shared_ptr<const KeptKey> &out);

}  // namespace kv::cert
