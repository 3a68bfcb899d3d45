#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/unix_time.h"
#include "tools/phone/commands.h"
#include "tools/phone/daemon_link.h"
#include "tools/phone/pair_link_decoder.h"
#include "tools/phone/phone_protocol.h"
#include "tools/phone/relay_url.h"
#include "tools/phone/terminal_mode.h"

namespace ostrel::phone {

namespace asio = boost::asio;

asio::awaitable<Status> pairCommand(const PhoneOptions& opts, const std::string& link) {
    auto payload = decodePairLink(link);
    if (!payload) co_return payload.error();
    if (pairLinkExpired(*payload, unixSeconds())) co_return Error{"pair link expired"};
    auto key = loadOrCreatePhoneKey(opts.stateDir);
    if (!key) co_return key.error();

    const std::string relay = opts.relay.empty() ? payload->Relay : opts.relay;
    const std::string url = roomURL(relay, roomID(payload->DPub));
    auto sock = co_await RelaySocket::open(url, opts.timeout);
    if (!sock) co_return sock.error();
    auto request = makePairRequest(payload->Sec, payload->DPub, key->pub);
    if (!request) co_return request.error();
    (*sock)->setDeadline(opts.timeout);
    if (Status s = co_await (*sock)->send(*request); !s) {
        co_return Error{"sending the pair request failed: " + s.message()};
    }
    std::string name;
    for (;;) {
        auto frame = co_await (*sock)->receive();
        if (!frame) {
            if ((*sock)->timedOut()) {
                co_return Error{"daemon " + payload->Name +
                                " did not answer the pair request within " +
                                secondsText(opts.timeout) +
                                " (is it running with this relay, and is this its newest link?)"};
            }
            co_return Error{"pairing with daemon " + payload->Name + ": " + frame.message()};
        }
        if (frame->empty() || (*frame)[0] != kFramePairAck) continue;
        auto ackName = openPairAck(payload->Sec, key->pub, *frame);
        if (!ackName)
            co_return Error{"pairing with daemon " + payload->Name + ": " + ackName.message()};
        name = ackName->empty() ? payload->Name : *ackName;
        break;
    }
    (*sock)->clearDeadline();
    if (Status s = saveDaemon(opts.stateDir, PairedDaemon{name, relay, payload->DPub}); !s) {
        co_return Error{"paired, but storing the daemon failed: " + s.message()};
    }
    writeAll(1, "paired with " + name + "\n");
    co_await (*sock)->close(opts.timeout);
    co_return Status{};
}

}  // namespace ostrel::phone
