#include "daemon/app/pair_page.h"

#include "daemon/e2e/pairing.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/net/network_address.h"

namespace ostrel {

Result<PairPage> pairPage(const std::string& relayURL, const std::string& link,
                          const std::optional<std::string>& networkHost) {
    auto url = parseUrl(relayURL);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
        return Error{"relay " + quote(relayURL) + " is not a ws:// or wss:// URL"};
    }
    const std::string_view prefix = kPairLinkPrefix;
    if (!link.starts_with(prefix)) return Error{"not a pair link"};

    PairPage page;
    page.host = url->host;
    if (isLoopbackHost(page.host) && networkHost && !networkHost->empty()) {
        page.host = *networkHost;
    }
    page.loopbackOnly = isLoopbackHost(page.host);
    // The target without its query: the page lives at the relay's path, which ends in "/".
    std::string path = url->target.substr(0, url->target.find('?'));
    if (path.empty() || path.back() != '/') path += '/';
    page.url = (url->scheme == "wss" ? "https://" : "http://");
    page.url += url->hasPort ? hostPort(page.host, url->port)
                             : (page.host.find(':') != std::string::npos ? "[" + page.host + "]"
                                                                         : page.host);
    page.url += path + "#" + link.substr(prefix.size());
    return page;
}

}  // namespace ostrel
