#include "daemon/app/pair_command.h"

#include "daemon/e2e/pairing.h"
#include "daemon/platform/fs.h"
#include "daemon/platform/json.h"
#include "daemon/platform/qr_render.h"

namespace ostrel {

Status runPairJSON(const std::string& relayURL, const std::string& machineName) {
    auto link = newPairLink(relayURL, machineName);
    if (!link) return Error{link.message()};
    Json line = Json::object();
    line["link"] = link->link;
    line["room"] = link->room;
    return writeStdout(jsonDump(line) + "\n");
}

Status runPair(const std::string& relayURL, const std::string& machineName) {
    auto link = newPairLink(relayURL, machineName);
    if (!link) return Error{link.message()};
    auto qr = renderQrTerminal(link->link);
    if (!qr) {
        // Nobody can learn this window's secret, so it is closed again at once.
        burnPairingSecret();
        if (link->link.size() <= kQrMaxBytesLevelL) return Error{qr.message()};
        return Error{"pair link of " + std::to_string(link->link.size()) +
                     " bytes is too long for a QR code (at most " +
                     std::to_string(kQrMaxBytesLevelL) +
                     "); use a shorter --relay or --name, or pair --json"};
    }
    std::string out = "Scan with the Ostrel app (valid 10 minutes):\n\n";
    out += *qr;
    out += "\nOr open this link on the phone:\n" + link->link + "\n";
    out += "\nRoom: " + link->room + "\nMake sure the daemon is running with --relay " + relayURL +
           "\n";
    return writeStdout(out);
}

}  // namespace ostrel
