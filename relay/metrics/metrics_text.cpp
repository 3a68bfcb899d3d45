#include "relay/metrics/metrics_text.h"

#include <cstdint>

namespace ostrel::relay {

namespace {

// Appends one metric family: its HELP and TYPE lines, then its samples (label text, value).
struct Family {
    std::string& out;
    void head(const char* name, const char* type, const char* help) {
        out += std::string("# HELP ostrel_relay_") + name + " " + help + "\n";
        out += std::string("# TYPE ostrel_relay_") + name + " " + type + "\n";
    }
    void sample(const char* name, const char* labels, std::uint64_t value) {
        out += std::string("ostrel_relay_") + name + labels + " " + std::to_string(value) + "\n";
    }
};

}  // namespace

std::string metricsText(const RelayMetrics& m, const RoomGauges& g) {
    std::string out;
    Family f{out};
    f.head("rooms", "gauge", "Rooms with a daemon or a phone in them.");
    f.sample("rooms", "", g.rooms);
    f.head("daemons", "gauge", "Authenticated daemons connected.");
    f.sample("daemons", "", g.daemons);
    f.head("phones", "gauge", "Phones connected to a room.");
    f.sample("phones", "", g.phones);

    const auto toPhone = m.forwarded(Direction::toPhone);
    const auto toDaemon = m.forwarded(Direction::toDaemon);
    f.head("messages_forwarded_total", "counter", "Messages forwarded between daemons and phones.");
    f.sample("messages_forwarded_total", "{direction=\"to_phone\"}", toPhone.messages);
    f.sample("messages_forwarded_total", "{direction=\"to_daemon\"}", toDaemon.messages);
    f.head("bytes_forwarded_total", "counter",
           "Payload bytes of the messages forwarded between daemons and phones.");
    f.sample("bytes_forwarded_total", "{direction=\"to_phone\"}", toPhone.bytes);
    f.sample("bytes_forwarded_total", "{direction=\"to_daemon\"}", toDaemon.bytes);

    f.head("pushes_accepted_total", "counter", "Push requests accepted (duplicates included).");
    f.sample("pushes_accepted_total", "", m.pushesAccepted());
    f.head("pushes_refused_total", "counter", "Push requests refused.");
    f.sample("pushes_refused_total", "", m.pushesRefused());
    f.head("pushes_delivered_total", "counter", "Web Push messages taken by their push service.");
    f.sample("pushes_delivered_total", "", m.pushesDelivered());

    f.head("refused_by_limit_total", "counter",
           "Connections, room upgrades and pushes refused by a limit.");
    f.sample("refused_by_limit_total", "{limit=\"conns_per_addr\"}",
             m.refusals(Limit::connsPerAddr));
    f.sample("refused_by_limit_total", "{limit=\"upgrades_per_sec\"}",
             m.refusals(Limit::upgradesPerSec));
    f.sample("refused_by_limit_total", "{limit=\"pushes_per_min\"}",
             m.refusals(Limit::pushesPerMin));
    f.sample("refused_by_limit_total", "{limit=\"max_conns\"}", m.refusals(Limit::maxConns));

    f.head("nats_connected", "gauge", "1 while the relay is connected to NATS, else 0.");
    f.sample("nats_connected", "", m.natsConnected() ? 1 : 0);
    f.head("nats_slow_consumers_total", "counter", "Slow consumer events NATS reported.");
    f.sample("nats_slow_consumers_total", "", m.natsSlowConsumers());
    return out;
}

}  // namespace ostrel::relay
