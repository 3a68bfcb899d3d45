// The relay's metrics in the Prometheus text exposition format (version 0.0.4), as GET /metrics
// on the metrics listener answers them.
#pragma once

#include <cstddef>
#include <string>

#include "relay/metrics/metrics.h"

namespace ostrel::relay {

// The Content-Type of the text.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";

// What the room registry holds at the moment of asking.
struct RoomGauges {
    std::size_t rooms = 0;
    std::size_t daemons = 0;
    std::size_t phones = 0;
};

// Every metric with its HELP and TYPE lines, names prefixed "ostrel_relay_".
std::string metricsText(const RelayMetrics& metrics, const RoomGauges& gauges);

}  // namespace ostrel::relay
