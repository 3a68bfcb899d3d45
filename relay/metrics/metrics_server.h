// The metrics listener (--metrics-listen): plain HTTP on its own address, apart from the public
// listener, answering GET /metrics with the relay's metrics and 404 to anything else.
// One request per connection. Runs on the relay's I/O thread, where it reads the room gauges.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "daemon/platform/base/result.h"
#include "daemon/platform/net/tcp_listener.h"
#include "relay/metrics/metrics.h"
#include "relay/metrics/metrics_text.h"

namespace ostrel::relay {

class MetricsServer {
  public:
    // `gauges` reads what the room registry holds at the moment of a request.
    MetricsServer(boost::asio::io_context& io, const RelayMetrics& metrics,
                  std::function<RoomGauges()> gauges);

    // Opens the listening socket on "host:port".
    Status listen(const std::string& address);
    // Answers requests until the listener fails; returns that failure.
    boost::asio::awaitable<Status> serve();
    // "http://HOST:PORT/metrics".
    std::string url() const;

  private:
    boost::asio::awaitable<void> connection(boost::asio::ip::tcp::socket socket);

    const RelayMetrics& metrics_;
    std::function<RoomGauges()> gauges_;
    TcpListener listener_;
};

// Opens the metrics listener on `address` ("host:port") and serves it on `io` from now on, logging
// its URL; null for an empty address. A listener that cannot open, or fails for good, ends the
// relay.
std::unique_ptr<MetricsServer> startMetrics(boost::asio::io_context& io,
                                            const RelayMetrics& metrics,
                                            std::function<RoomGauges()> gauges,
                                            const std::string& address);

}  // namespace ostrel::relay
