#include "tools/phone/daemon_link.h"

#include <cstdio>

#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "tools/phone/phone_protocol.h"
#include "tools/phone/relay_url.h"

namespace ostrel::phone {

namespace asio = boost::asio;

std::string secondsText(RelaySocket::Duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(d).count());
    return buf;
}

asio::awaitable<Status> DaemonLink::sendInner(const Bytes& plaintext) {
    const Bytes frame = sess->sealData(plaintext);
    co_return co_await socket->send(frame);
}

asio::awaitable<Result<Bytes>> DaemonLink::receiveInner() {
    for (;;) {
        auto frame = co_await socket->receive();
        if (!frame) co_return frame.error();
        if (frame->empty() || (*frame)[0] != kDataFrameTag) continue;
        auto plain = sess->openData(*frame);
        if (!plain) co_return Error{"bad data frame from the daemon: " + plain.message()};
        co_return std::move(*plain);
    }
}

asio::awaitable<Result<std::unique_ptr<DaemonLink>>> linkToDaemon(const PairedDaemon& daemon,
                                                                  const std::string& relayOverride,
                                                                  const PhoneKey& key,
                                                                  RelaySocket::Duration timeout) {
    const std::string base = relayOverride.empty() ? daemon.relay : relayOverride;
    const std::string url = roomURL(base, roomID(daemon.pub));
    auto sock = co_await RelaySocket::open(url, timeout);
    if (!sock) co_return sock.error();
    auto hs = PhoneHandshake::start(daemon.pub, key.pub);
    if (!hs) co_return hs.error();
    (*sock)->setDeadline(timeout);
    if (Status s = co_await (*sock)->send(hs->hs1()); !s) {
        co_return Error{"sending the handshake failed: " + s.message()};
    }
    for (;;) {
        auto frame = co_await (*sock)->receive();
        if (!frame) {
            if ((*sock)->timedOut()) {
                co_return Error{"daemon " + daemon.name + " did not answer within " +
                                secondsText(timeout) +
                                " (is it running with this relay, and is this phone paired?)"};
            }
            co_return Error{"handshake with daemon " + daemon.name + ": " + frame.message()};
        }
        if (frame->empty() || (*frame)[0] != kFrameHs2) continue;
        auto sess = hs->finish(key.priv, key.pub, *frame);
        if (!sess) co_return Error{"handshake with daemon " + daemon.name + ": " + sess.message()};
        (*sock)->clearDeadline();
        auto link = std::make_unique<DaemonLink>();
        link->daemon = daemon;
        link->socket = std::move(*sock);
        link->sess = std::move(*sess);
        co_return link;
    }
}

}  // namespace ostrel::phone
