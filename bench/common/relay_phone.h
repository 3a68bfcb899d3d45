// A phone reaching the daemon through the relay, as the terminal benchmarks drive it: the
// end-to-end handshake, then data frames both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/common/bench_terminal.h"
#include "tests/daemon/e2e/phone_mirror.h"

namespace ostrel::bench {

struct RelayPhone : Terminal {
    RelayPhone(unsigned short relayPort, const std::string& room);
    // The handshake with the daemon whose key is `dPub`; false when it did not answer.
    bool handshake(const Bytes& dPub, test::PhoneMirror& mirror);
    // A message of `kind` (0x00 terminal bytes, 0x01 JSON) sealed for the daemon.
    void inner(std::uint8_t kind, const std::string& body);
    void type(const std::string& s) override { inner(0x00, s); }
    std::string read(int ms) override;
    WsLink link;
    std::unique_ptr<session> sess;
};

}  // namespace ostrel::bench
