// The phone's WebSocket to the relay: ws:// or wss:// (peer and host name verified, SNI, the
// system's trust store or SSL_CERT_FILE / SSL_CERT_DIR). One read and one write may be in flight
// at a time. A deadline ends whatever is in progress by closing the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/result.h"

namespace ostrel::phone {

// The largest message the phone accepts from the relay.
constexpr std::size_t kMaxIncomingBytes = 4 * 1024 * 1024;

class RelaySocket : public std::enable_shared_from_this<RelaySocket> {
  public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~RelaySocket();
    RelaySocket(const RelaySocket&) = delete;
    RelaySocket& operator=(const RelaySocket&) = delete;

    // Opens the WebSocket at `url` within `timeout`. Errors name the URL.
    static boost::asio::awaitable<Result<std::shared_ptr<RelaySocket>>> open(const std::string& url,
                                                                             Duration timeout);

    // Writes one binary message.
    virtual boost::asio::awaitable<Status> send(const Bytes& msg) = 0;
    // The next binary message (text messages are skipped). Errors: "connection closed by the
    // relay", "timed out", or what the transport reports.
    virtual boost::asio::awaitable<Result<Bytes>> receive() = 0;
    // The closing handshake, bounded by `timeout`; errors are of no interest.
    virtual boost::asio::awaitable<void> close(Duration timeout) = 0;

    // After `d` every operation in progress or started later fails; timedOut() then holds.
    void setDeadline(Duration d);
    void clearDeadline();
    bool timedOut() const { return timedOut_; }

  protected:
    explicit RelaySocket(boost::asio::any_io_executor executor);
    virtual boost::asio::awaitable<Status> connect(const std::string& url) = 0;
    virtual void shutdownTransport() = 0;

  private:
    boost::asio::steady_timer deadline_;
    unsigned generation_ = 0;
    bool timedOut_ = false;
};

}  // namespace ostrel::phone
