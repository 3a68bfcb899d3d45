// The relay connection's messages as the daemon's reader handles them, with a real identity, an
// open pairing window and an authorized phone that has completed a handshake as client 1.
//
// The input is a sequence of records: a kind byte, a length byte, then that many bytes:
//   0  a binary relay message as it stands (client number and frame)
//   1  a text message from the relay ("left" notices)
//   2  an inner message sealed in client 1's session (terminal bytes, control JSON, device token)
//   3  a data frame for client 1 with a chosen counter (8 bytes) and the rest sealed as its inner
//   4  a pair request for client 7 sealed with the open window's secret around the given bytes
//   5  a handshake (hs1) for client 2 around the given bytes in place of the phone's key
// so the fuzzer reaches every frame kind and every inner message past the ciphers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/e2e/crypto.h"
#include "daemon/e2e/identity.h"
#include "daemon/e2e/pairing.h"
#include "daemon/notify/devices.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/random.h"
#include "daemon/protocol/wire.h"
#include "daemon/relay/relay_client.h"
#include "fuzz/fuzz_env.h"
#include "tests/daemon/e2e/phone_mirror.h"
#include "tools/phone/pair_link_decoder.h"

namespace {

namespace asio = boost::asio;
using ostrel::Bytes;

struct Harness {
    // One context for the whole run: a blocking-pool thread may still be letting go of its
    // handle on it just after handing back its result.
    asio::io_context io;
    Bytes dPriv, dPub;
    ostrel::test::PhoneMirror phone;     // authorized
    ostrel::test::PhoneMirror stranger;  // never paired
    std::string authorizedText;          // the authorized file as set up
    Bytes pairingSecret;
};

Harness& harness() {
    static Harness* h = [] {
        ostrel::fuzz::fuzzHome();
        auto* h = new Harness;
        auto id = ostrel::loadOrCreateIdentity();
        if (!id) ostrel::fuzz::propertyFailed("identity: " + id.message());
        h->dPriv = id->priv;
        h->dPub = id->pub;
        if (!ostrel::addAuthorized(h->phone.pub())) ostrel::fuzz::propertyFailed("authorize");
        std::ifstream f(ostrel::authorizedPath());
        h->authorizedText.assign(std::istreambuf_iterator<char>(f), {});
        return h;
    }();
    return *h;
}

// Runs one task of the client to its end on the harness's I/O context.
void runToEnd(asio::io_context& io, asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    while (!done) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
}

void deliver(asio::io_context& io, ostrel::relayClient& client, bool binary, std::string data) {
    runToEnd(io, client.handleMessage(ostrel::WsMessage{binary, std::move(data)}));
}

// The secret of an open pairing window, opening a new one when the last was used.
const Bytes& openWindow() {
    Harness& h = harness();
    if (h.pairingSecret.empty() || !ostrel::activePairingSecret()) {
        auto link = ostrel::newPairLink("ws://127.0.0.1:9", "fuzz");
        if (!link) ostrel::fuzz::propertyFailed("pair link: " + link.message());
        auto payload = ostrel::phone::decodePairLink(link->link);
        if (!payload) ostrel::fuzz::propertyFailed("pair link does not decode");
        h.pairingSecret = payload->Sec;
    }
    return h.pairingSecret;
}

Bytes pairRequest(const Bytes& secret, const Bytes& dPub, std::string_view inner) {
    Bytes key = ostrel::hkdf32(secret, ostrel::kPairLabel, {});
    auto nonce = ostrel::secureRandom(ostrel::kNonceSize);
    if (!nonce) ostrel::fuzz::propertyFailed("random");
    Bytes msg{ostrel::kFramePairRequest};
    msg.insert(msg.end(), nonce->begin(), nonce->end());
    Bytes sealed = ostrel::aeadSeal(key, *nonce, ostrel::toBytes(inner), dPub);
    msg.insert(msg.end(), sealed.begin(), sealed.end());
    return msg;
}

// Puts the state files back as set up when an input paired a phone or registered a device, so
// that every input starts alike and the files do not grow over a run.
void restoreState() {
    Harness& h = harness();
    std::error_code ec;
    if (std::filesystem::file_size(ostrel::authorizedPath(), ec) != h.authorizedText.size()) {
        std::ofstream(ostrel::authorizedPath(), std::ios::trunc) << h.authorizedText;
    }
    std::filesystem::remove(ostrel::devicesPath(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    const Bytes& secret = openWindow();
    auto sent = std::make_shared<std::vector<std::string>>();
    asio::io_context& io = h.io;
    auto client = std::make_shared<ostrel::relayClient>(io, "ws://127.0.0.1:9", h.dPriv, h.dPub);
    client->divertOutgoing([sent](std::string m) { sent->push_back(std::move(m)); });

    deliver(io, *client, true, ostrel::relayMessage(1, h.phone.hs1(h.dPub)));
    if (sent->empty()) ostrel::fuzz::propertyFailed("no hs2 for an authorized phone");
    auto session = h.phone.finish(ostrel::toBytes(std::string_view(sent->back()).substr(4)));
    if (!session) ostrel::fuzz::propertyFailed("hs2 does not finish: " + session.message());

    ostrel::fuzz::FuzzInput in(data, size);
    while (!in.empty()) {
        const std::uint8_t kind = in.byte() % 6;
        const std::string_view body = in.take(in.byte());
        switch (kind) {
            case 0:
                deliver(io, *client, true, std::string(body));
                break;
            case 1:
                deliver(io, *client, false, std::string(body));
                break;
            case 2:
                deliver(io, *client, true,
                        ostrel::relayMessage(1, (*session)->sealData(ostrel::toBytes(body))));
                break;
            case 3: {
                ostrel::fuzz::FuzzInput frame(reinterpret_cast<const std::uint8_t*>(body.data()),
                                              body.size());
                std::uint64_t counter = 0;
                for (int i = 0; i < 8; ++i)
                    counter = (counter << 8) | frame.byte();
                deliver(io, *client, true,
                        ostrel::relayMessage(
                            1, ostrel::test::dataFrame(h.phone.c2d(), counter,
                                                       ostrel::toBytes(frame.rest()))));
                break;
            }
            case 4:
                deliver(io, *client, true,
                        ostrel::relayMessage(7, pairRequest(secret, h.dPub, body)));
                break;
            default:
                deliver(io, *client, true,
                        ostrel::relayMessage(2, h.stranger.hs1(h.dPub, ostrel::toBytes(body))));
                break;
        }
    }
    runToEnd(io, client->closePeers());
    // The client's own tasks (answers to "list" running on the blocking pool) hold it: once it
    // is gone, none of them can still post to the context.
    std::weak_ptr<ostrel::relayClient> alive = client;
    client.reset();
    while (!alive.expired()) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
    restoreState();
    return 0;
}
