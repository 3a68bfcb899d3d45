// The address a phone's camera opens for a pair link: the browser client's page on the relay,
// with the link's payload as the fragment (which a browser never sends to a server).
#pragma once

#include <optional>
#include <string>

#include "daemon/platform/base/result.h"

namespace ostrel {

struct PairPage {
    // "http(s)://HOST:PORT/PATH/#PAYLOAD".
    std::string url;
    // The host in url, and whether it is loopback: no phone reaches such an address.
    std::string host;
    bool loopbackOnly = false;
};

// The page of the relay at `relayURL` (ws:// becomes http://, wss:// https://, the path kept) for
// the pair link `link`. A loopback relay host is this computer's relay: the page is given with
// `networkHost`, the host the phone reaches this computer by, when there is one.
Result<PairPage> pairPage(const std::string& relayURL, const std::string& link,
                          const std::optional<std::string>& networkHost);

}  // namespace ostrel
