// replaced by the e2e module once it lands
#include "daemon/notify/push_crypto.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "daemon/platform/encoding.h"

namespace ostrel {

Bytes pushHmacSha256(const Bytes& key, std::string_view data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

std::string pushRoomID(const Bytes& pub) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(pub.data(), pub.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace ostrel
