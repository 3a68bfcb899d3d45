// The relay's identity towards push services (VAPID): one P-256 key pair kept in the state
// directory, and the ES256-signed JWT that authorises each request to a push service's origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"
#include "relay/push/web_push_crypto.h"

namespace ostrel::relay {

// The key file's name in the state directory.
constexpr std::string_view kVapidKeyFile = "vapid-key.pem";

// Whether `subject` is usable as the JWT's "sub": a mailto: URI with an address, or an https: URI
// with a host; no white space or control characters.
bool validVapidSubject(std::string_view subject);

// "scheme://host[:port]" of an http or https URL (the port only when the URL names a port other
// than the scheme's default); nothing for anything else.
std::optional<std::string> urlOrigin(std::string_view url);

// An ECDSA signature as DER (what OpenSSL writes) to the JWS form r || s, each 32 bytes, and back.
Result<Bytes> ecdsaDerToRaw(const Bytes& der);
Result<Bytes> ecdsaRawToDer(const Bytes& raw);

class VapidKey {
  public:
    // Reads the key from `path`, or makes one and stores it there (mode 0600, written whole) when
    // the file does not exist. A file that exists but cannot be read or is not a P-256 private
    // key is an error and is left as it is: a new key would orphan every subscription. A file
    // that other users may open is made private (0600) first, with a log line, or is an error
    // when it cannot be.
    static Result<VapidKey> loadOrCreate(const std::string& path);
    explicit VapidKey(PKey key, Bytes pub) : key_(std::move(key)), public_(std::move(pub)) {}

    // The 65-byte uncompressed public key, and its base64url text ("k=" and the phones' key).
    const Bytes& publicKey() const { return public_; }
    std::string publicKeyText() const;

    // header.claims.signature, ES256, header {"typ":"JWT","alg":"ES256"}, claims aud, exp, sub.
    Result<std::string> jwt(const std::string& audience, std::int64_t expires,
                            const std::string& subject) const;

  private:
    PKey key_;
    Bytes public_;
};

// Authorization headers per origin, each token reused until it comes within an hour of its
// expiry. Safe to use from several threads.
class VapidAuth {
  public:
    // A token lives 12 hours; it is replaced once less than an hour is left.
    static constexpr std::int64_t kLifetimeSeconds = 12 * 3600;
    static constexpr std::int64_t kRenewSeconds = 3600;

    VapidAuth(const VapidKey& key, std::string subject) : key_(key), subject_(std::move(subject)) {}
    // "vapid t=JWT, k=KEY" for a request to `origin` at unix time `now`.
    Result<std::string> header(const std::string& origin, std::int64_t now);

  private:
    struct Token {
        std::string jwt;
        std::int64_t expires = 0;
    };
    const VapidKey& key_;
    std::string subject_;
    std::mutex mu_;
    std::map<std::string, Token> tokens_;
};

}  // namespace ostrel::relay
