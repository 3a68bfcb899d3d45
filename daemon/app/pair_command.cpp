#include "daemon/app/pair_command.h"

#include "daemon/app/pair_page.h"
#include "daemon/app/qr_render.h"
#include "daemon/e2e/pairing.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/net/network_address.h"
#include "daemon/platform/os/fs.h"
#include "daemon/platform/os/this_process.h"

namespace ostrel {

namespace {

struct NewPairing {
    PairLink link;
    PairPage page;
};

// A new pairing window, its link and the page address a phone's camera opens.
Result<NewPairing> openPairing(const std::string& relayURL, const std::string& machineName) {
    auto link = newPairLink(relayURL, machineName);
    if (!link) return Error{link.message()};
    auto page = pairPage(relayURL, link->link, localNetworkHost());
    if (!page) {
        burnPairingSecret();
        return page.error();
    }
    return NewPairing{std::move(*link), std::move(*page)};
}

// What `pair` says when the address a phone would open is loopback only.
std::string unreachableHostWarning(const std::string& host) {
    return "A phone cannot reach " + host +
           ": it is this computer's own loopback address. Connect to a network, set " +
           kPhoneHostVariable +
           " to a name or address the phone reaches, or pair --relay with one.";
}

}  // namespace

Status runPairJSON(const std::string& relayURL, const std::string& machineName) {
    auto pairing = openPairing(relayURL, machineName);
    if (!pairing) return pairing.error();
    Json line = Json::object();
    line["link"] = pairing->link.link;
    line["room"] = pairing->link.room;
    line["url"] = pairing->page.url;
    return writeStdout(jsonDump(line) + "\n");
}

Status runPair(const std::string& relayURL, const std::string& machineName) {
    auto pairing = openPairing(relayURL, machineName);
    if (!pairing) return pairing.error();
    const PairPage& page = pairing->page;
    auto qr = renderQrTerminal(page.url);
    if (!qr) {
        // Nobody can learn this window's secret, so it is closed again at once.
        burnPairingSecret();
        if (page.url.size() <= kQrMaxBytesLevelL) return Error{qr.message()};
        return Error{"pairing address of " + std::to_string(page.url.size()) +
                     " bytes is too long for a QR code (at most " +
                     std::to_string(kQrMaxBytesLevelL) +
                     "); use a shorter --relay or --name, or pair --json"};
    }
    std::string out = "Scan with your phone's camera (valid 10 minutes):\n\n";
    out += *qr;
    out += "\nOr open this address on the phone:\n" + page.url + "\n";
    if (page.loopbackOnly) {
        out += "\n";
        out += unreachableHostWarning(page.host);
        out += "\n";
    }
    out += "\nRoom: " + pairing->link.room + "\nMake sure the daemon is running with --relay " +
           relayURL + "\n";
    return writeStdout(out);
}

}  // namespace ostrel
