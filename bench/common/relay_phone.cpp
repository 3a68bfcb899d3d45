#include "bench/common/relay_phone.h"

#include <algorithm>

#include "daemon/platform/base/encoding.h"

namespace ostrel::bench {

namespace {
// The daemon's answer to the handshake starts with this byte; other messages may come first.
constexpr char kHandshakeReply = 0x04;
constexpr int kMessagesBeforeReply = 100;
}  // namespace

RelayPhone::RelayPhone(unsigned short relayPort, const std::string& room)
    : link(relayPort, "/room/" + room + "?role=client") {}

bool RelayPhone::handshake(const Bytes& dPub, test::PhoneMirror& mirror) {
    link.send(toString(mirror.hs1(dPub)));
    std::string hs2;
    for (int i = 0; i < kMessagesBeforeReply && link.read(10000, hs2); ++i) {
        if (!hs2.empty() && hs2[0] == kHandshakeReply) break;
    }
    if (hs2.empty() || hs2[0] != kHandshakeReply) return false;
    auto s = mirror.finish(toBytes(hs2));
    if (!s) return false;
    sess = std::move(*s);
    return true;
}

void RelayPhone::inner(std::uint8_t kind, const std::string& body) {
    Bytes pt(1 + body.size(), kind);
    std::copy(body.begin(), body.end(), pt.begin() + 1);
    link.send(toString(sess->sealData(pt)));
}

std::string RelayPhone::read(int ms) {
    std::string m;
    if (!link.read(ms, m)) return "";
    auto pt = sess->openData(toBytes(m));
    if (!pt || pt->empty() || (*pt)[0] != 0x00) return "";
    return std::string(pt->begin() + 1, pt->end());
}

}  // namespace ostrel::bench
