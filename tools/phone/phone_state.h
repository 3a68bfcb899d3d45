// The phone's state directory (default ~/.ostrel-phone, mode 0700; files 0600): its long-term
// X25519 key pair, made on first use, and the daemons it paired with.
//
//   key          the private key as 64 lower-case hexadecimal digits and a line feed
//   daemons.json [{"name":…,"relay":…,"pub":…}, …], the daemon key in base64url
#pragma once

#include <string>
#include <vector>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel::phone {

constexpr unsigned kPhoneDirMode = 0700;
constexpr unsigned kPhoneFileMode = 0600;

// ~/.ostrel-phone, or an error when the home directory is unknown.
Result<std::string> defaultStateDir();

struct PhoneKey {
    Bytes priv;
    Bytes pub;
};
// Loads the key pair, creating the directory and the key on first use. A key file that does not
// hold 32 bytes of hexadecimal is an error ("corrupt key file PATH") and is left alone.
Result<PhoneKey> loadOrCreatePhoneKey(const std::string& dir);

struct PairedDaemon {
    std::string name;
    std::string relay;  // relay base URL
    Bytes pub;          // 32 bytes
};

// The paired daemons, in the order they were first paired; empty when there are none.
Result<std::vector<PairedDaemon>> loadDaemons(const std::string& dir);
// Records a daemon; one with the same key is updated in place.
Status saveDaemon(const std::string& dir, const PairedDaemon& d);

// The daemon meant by `query`: its name, room name or key (base64url); with an empty query the
// only paired daemon. Errors: "unknown daemon Q", "daemon name Q is ambiguous", "no paired
// daemon", "several paired daemons: choose one with --daemon NAME".
Result<PairedDaemon> findDaemon(const std::vector<PairedDaemon>& daemons, const std::string& query);

}  // namespace ostrel::phone
