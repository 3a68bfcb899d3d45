// A WebSocket server on 127.0.0.1 that plays a scripted peer for one connection at a time, for
// tests that need a relay to misbehave in a precise way.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ostrel::test {

class ScriptedConnection {
  public:
    virtual ~ScriptedConnection() = default;
    virtual bool sendText(const std::string& text) = 0;
    virtual bool sendBinary(const std::string& data) = 0;
    // The next message (text or binary) within `seconds`; nothing on time-out or close.
    virtual std::optional<std::string> read(double seconds) = 0;
    // The request target of the opening handshake ("/room/...?role=daemon").
    virtual std::string target() const = 0;
};

class ScriptedWsServer {
  public:
    // Runs `script` for every accepted connection, one after another; the connection is closed
    // (without a close frame) when the script returns.
    explicit ScriptedWsServer(std::function<void(ScriptedConnection&)> script);
    ~ScriptedWsServer();
    unsigned short port() const { return port_; }
    int connections() const { return connections_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace ostrel::test
