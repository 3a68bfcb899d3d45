// Data frames against the bare cipher, and handshakes per second. Prints one JSON line.
//
// seal_open: a daemon session seals a 32 KiB plaintext into a data frame and the phone's session
// opens it. raw: the same sizes through OpenSSL's ChaCha20-Poly1305 directly, with one reused
// context and preallocated buffers, the fastest the library allows. Both run in alternating
// rounds so that both see the same machine load; each rate is the median of its rounds, and the
// ratio the median of the ratios of neighbouring rounds.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/handshake.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/random.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::Bytes;

constexpr std::size_t kPlaintextBytes = 32 * 1024;
constexpr int kRounds = 15;
constexpr double kRoundSeconds = 0.15;
constexpr int kMaxIterationsPerRound = 1'000'000;

// Runs `op` for about kRoundSeconds (bounded in count too); returns operations per second.
double rate(const std::function<void()>& op) {
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(kRoundSeconds);
    int n = 0;
    while (n < kMaxIterationsPerRound && (n % 16 != 0 || Clock::now() < end)) {
        op();
        ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct RawCipher {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    Bytes key = Bytes(32, 0x42);
    Bytes ct = Bytes(kPlaintextBytes + 16);
    Bytes pt = Bytes(kPlaintextBytes);
    std::uint64_t counter = 0;
    bool ok = true;

    ~RawCipher() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_free(cipher);
    }

    void sealOpen(const Bytes& plaintext) {
        std::uint8_t nonce[12] = {};
        ++counter;
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
        int len = 0;
        const int n = static_cast<int>(plaintext.size());
        ok &= EVP_EncryptInit_ex2(enc, cipher, key.data(), nonce, nullptr) == 1;
        ok &= EVP_EncryptUpdate(enc, ct.data(), &len, plaintext.data(), n) == 1;
        ok &= EVP_EncryptFinal_ex(enc, ct.data() + n, &len) == 1;
        ok &= EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + n) == 1;
        ok &= EVP_DecryptInit_ex2(dec, cipher, key.data(), nonce, nullptr) == 1;
        ok &= EVP_DecryptUpdate(dec, pt.data(), &len, ct.data(), n) == 1;
        ok &= EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + n) == 1;
        ok &= EVP_DecryptFinal_ex(dec, pt.data() + n, &len) == 1;
    }
};

}  // namespace

int main() {
    Bytes plaintext = *ostrel::secureRandom(kPlaintextBytes);

    ostrel::SessionKeys keys = ostrel::sessionKeys(Bytes(32, 0x17));
    ostrel::session daemon(keys.d2c, keys.c2d);
    ostrel::session phone(keys.c2d, keys.d2c);
    bool framesOk = true;
    auto frameOp = [&] {
        auto opened = phone.openData(daemon.sealData(plaintext));
        framesOk &= opened.ok() && opened->size() == kPlaintextBytes;
    };
    RawCipher raw;
    auto rawOp = [&] { raw.sealOpen(plaintext); };

    std::vector<double> frameRates, rawRates, ratios;
    for (int r = 0; r < kRounds; ++r) {
        // Neighbouring rounds see nearly the same machine load, so their ratio is the fair one.
        rawRates.push_back(rate(rawOp));
        frameRates.push_back(rate(frameOp));
        ratios.push_back(frameRates.back() / rawRates.back());
    }
    const double mib = static_cast<double>(kPlaintextBytes) / (1024.0 * 1024.0);
    const double frameMiBs = median(frameRates) * mib;
    const double rawMiBs = median(rawRates) * mib;

    // Handshakes: the daemon's side of one hs1 from an authorized phone (the phone's side is
    // prepared once; the daemon does not remember hs1 messages).
    ostrel::Keypair id = *ostrel::newKeypair();
    ostrel::Keypair phoneKey = *ostrel::newKeypair();
    ostrel::Keypair phoneEph = *ostrel::newKeypair();
    Bytes es = *ostrel::ecdh(phoneEph.priv, id.pub);
    Bytes info = phoneEph.pub;
    info.insert(info.end(), id.pub.begin(), id.pub.end());
    Bytes nonce = *ostrel::secureRandom(12);
    Bytes sealed =
        ostrel::aeadSeal(ostrel::hkdf32(es, "ostrel-hs1-v1", info), nonce, phoneKey.pub, {});
    Bytes hs1{0x03};
    hs1.insert(hs1.end(), phoneEph.pub.begin(), phoneEph.pub.end());
    hs1.insert(hs1.end(), nonce.begin(), nonce.end());
    hs1.insert(hs1.end(), sealed.begin(), sealed.end());
    const std::string authorizedKey = ostrel::base64url(phoneKey.pub);
    auto authorized = [&](const Bytes& k) { return ostrel::base64url(k) == authorizedKey; };
    bool handshakesOk = true;
    std::vector<double> hsRates;
    for (int r = 0; r < 4; ++r) {
        hsRates.push_back(rate([&] {
            auto res = ostrel::daemonHandshake(id.priv, id.pub, authorized, hs1);
            handshakesOk &= res.ok() && res->hs2.size() == ostrel::kHs2Size;
        }));
    }

    std::printf(
        "{\"bench\":\"e2e\",\"plaintext_bytes\":%zu,\"seal_open_mib_s\":%.1f,"
        "\"raw_chacha20poly1305_mib_s\":%.1f,\"ratio\":%.3f,\"target_ratio\":0.95,"
        "\"handshakes_per_s\":%.0f,\"ok\":%s}\n",
        kPlaintextBytes, frameMiBs, rawMiBs, median(ratios), median(hsRates),
        framesOk && raw.ok && handshakesOk ? "true" : "false");
    return framesOk && raw.ok && handshakesOk ? 0 : 1;
}
