#include "relay/push/vapid.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/e2e/crypto.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/os/fs.h"

namespace ostrel::relay {

namespace {

constexpr std::size_t kScalarSize = 32;

struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool cleanText(std::string_view s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return !s.empty();
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An existing key file that other users may open is made its owner's alone (0600, as the relay
// makes it) before it is read, with a line, since whoever reads it can sign as this relay; one
// that cannot be is an error.
Status keepPrivate(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // not there: made below, or reported there
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return {};
    if (::chmod(path.c_str(), 0600) != 0) {
        return Error{"vapid key " + path + " is open to other users (mode " + modeText(mode) +
                     ") and cannot be made private: " + std::strerror(errno)};
    }
    logLine("vapid key " + path + " was open to other users (mode " + modeText(mode) +
            "): made private (mode 0600)");
    return {};
}

}  // namespace

bool validVapidSubject(std::string_view subject) {
    if (!cleanText(subject)) return false;
    if (subject.starts_with("mailto:")) {
        std::string_view addr = subject.substr(7);
        auto at = addr.find('@');
        return at != std::string_view::npos && at > 0 && at + 1 < addr.size();
    }
    if (subject.starts_with("https://")) {
        auto url = parseUrl(subject);
        return url && url->scheme == "https" && !url->host.empty() && !url->hasUserinfo;
    }
    return false;
}

std::optional<std::string> urlOrigin(std::string_view text) {
    auto url = parseUrl(text);
    if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
        return std::nullopt;
    }
    const std::string def = url->scheme == "https" ? "443" : "80";
    std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    std::string origin = url->scheme + "://" + host;
    if (url->port != def) origin += ":" + url->port;
    return origin;
}

Result<Bytes> ecdsaDerToRaw(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) {
        ERR_clear_error();
        return Error{"malformed ECDSA signature"};
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes raw(2 * kScalarSize);
    if (BN_bn2binpad(r, raw.data(), kScalarSize) != static_cast<int>(kScalarSize) ||
        BN_bn2binpad(s, raw.data() + kScalarSize, kScalarSize) != static_cast<int>(kScalarSize)) {
        return Error{"ECDSA signature value too large"};
    }
    return raw;
}

Result<Bytes> ecdsaRawToDer(const Bytes& raw) {
    if (raw.size() != 2 * kScalarSize) return Error{"ECDSA signature is not 64 bytes"};
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), kScalarSize, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + kScalarSize, kScalarSize, nullptr);
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return Error{"ECDSA signature"};
    }
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(sig.get(), &out);
    if (n <= 0) return Error{"ECDSA signature"};
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

Result<VapidKey> VapidKey::loadOrCreate(const std::string& path) {
    if (Status s = keepPrivate(path); !s) return Error{s.message()};
    auto existing = readFileIfExists(path);
    if (!existing) {
        return Error{"vapid key " + path + " cannot be read (" + existing.message() +
                     "); it is left alone, since a new key would end every phone's "
                     "subscription"};
    }
    if (!*existing) {
        auto key = p256Generate();
        if (!key) return key.error();
        auto pem = p256PrivatePem(key->get());
        if (!pem) return pem.error();
        // Written whole through a temporary file, never over a file that appeared meanwhile.
        auto created = createFileOnce(path, *pem, 0600);
        wipe(*pem);
        if (!created) return Error{"vapid key: " + created.message()};
        if (*created) {
            auto pub = p256PublicBytes(key->get());
            if (!pub) return pub.error();
            return VapidKey(std::move(*key), std::move(*pub));
        }
        existing = readFileIfExists(path);
        if (!existing || !*existing) return Error{"vapid key " + path + " cannot be read"};
    }
    auto key = p256FromPrivatePem(**existing);
    wipe(**existing);
    if (!key) {
        return Error{"vapid key " + path + " is corrupt (" + key.message() +
                     "); it is left alone, since a new key would end every phone's "
                     "subscription: restore it, or move it away to make a new one"};
    }
    auto pub = p256PublicBytes(key->get());
    if (!pub) return pub.error();
    return VapidKey(std::move(*key), std::move(*pub));
}

std::string VapidKey::publicKeyText() const {
    return base64url(public_);
}

Result<std::string> VapidKey::jwt(const std::string& audience, std::int64_t expires,
                                  const std::string& subject) const {
    Json claims = Json::object();
    claims["aud"] = audience;
    claims["exp"] = expires;
    claims["sub"] = subject;
    const std::string signingInput = base64url(std::string_view(R"({"typ":"JWT","alg":"ES256"})")) +
                                     "." + base64url(jsonDump(claims));
    std::unique_ptr<EVP_MD_CTX, SigFree> md(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) <= 0 ||
        EVP_DigestSign(md.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) <= 0) {
        ERR_clear_error();
        return Error{"vapid: signing failed"};
    }
    Bytes der(len);
    if (EVP_DigestSign(md.get(), der.data(), &len,
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) <= 0) {
        ERR_clear_error();
        return Error{"vapid: signing failed"};
    }
    der.resize(len);
    auto raw = ecdsaDerToRaw(der);
    if (!raw) return raw.error();
    return signingInput + "." + base64url(*raw);
}

Result<std::string> VapidAuth::header(const std::string& origin, std::int64_t now) {
    std::lock_guard lock(mu_);
    Token& t = tokens_[origin];
    if (t.jwt.empty() || t.expires - now < kRenewSeconds) {
        auto jwt = key_.jwt(origin, now + kLifetimeSeconds, subject_);
        if (!jwt) return jwt.error();
        t = Token{std::move(*jwt), now + kLifetimeSeconds};
    }
    return "vapid t=" + t.jwt + ", k=" + key_.publicKeyText();
}

}  // namespace ostrel::relay
