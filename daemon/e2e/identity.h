// The daemon's identity (a long-lived X25519 key pair), its room name, and the paired phones.
#pragma once

#include <set>
#include <string>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/bytes.h"
#include "daemon/platform/result.h"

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
// The paired phones' keys (base64url), one per non-blank line; empty when unreadable.
std::set<std::string> loadAuthorized();
// Appends the phone key's base64url form unless it is already listed.
Status addAuthorized(const Bytes& phonePub);

}  // namespace ostrel
