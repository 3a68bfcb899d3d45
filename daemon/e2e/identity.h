// The daemon's identity (a long-lived X25519 key pair), its room name, and the paired phones.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel {

struct Identity {
    Bytes priv;  // 32 bytes
    Bytes pub;   // 32 bytes
    ~Identity() { wipe(priv); }
};

// The path of the identity file: the state directory joined with "identity" ("" when the home
// directory is unknown).
std::string identityPath();

// Loads ~/.ostrel/identity (64 hex digits and "\n"), creating it on first use. The very first
// creation is guarded so that two processes starting together end up with the same key. A file
// that is not 32 bytes of hex fails with "corrupt identity file PATH" and is left unchanged.
Result<Identity> loadOrCreateIdentity();

// The room name: the first 16 bytes of SHA-256 of the public key, base64url (22 characters).
std::string roomID(const Bytes& pub);

std::string authorizedPath();
// The paired phones' keys (base64url), one per non-blank line; empty when no phone was ever
// paired (no file). A file that exists but cannot be read is an error, never an empty list: a
// daemon short of descriptors must not take its paired phones for strangers.
Result<std::set<std::string>> loadAuthorized();
// Appends the phone key's base64url form unless it is already listed.
Status addAuthorized(const Bytes& phonePub);

// The paired phones' keys, read once and read again only when the file has changed (another
// inode, size, modification or change time), so that a flood of handshakes costs one stat(2)
// each instead of a read. Not thread-safe: one owner uses it on one thread.
class AuthorizedKeys {
  public:
    // Whether `phoneKey` (base64url) is paired; an error when the file cannot be read.
    Result<bool> contains(const std::string& phoneKey);

  private:
    struct Stamp {
        unsigned long long dev = 0, ino = 0;
        long long size = -1, mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> stamp_;  // of the file the keys were read from; none before a read
    std::set<std::string> keys_;
};

}  // namespace ostrel
