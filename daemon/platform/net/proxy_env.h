// The proxy for a URL, from the environment the way users' tools read it: HTTPS_PROXY for secure
// URLs, HTTP_PROXY otherwise (upper case before lower case), NO_PROXY for exceptions (domains and
// their subdomains, IP addresses, CIDR ranges, "*"), and never for localhost or loopback.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/platform/base/result.h"
#include "daemon/platform/base/url.h"

namespace ostrel {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> processEnv(const std::string& name);

// The proxy's URL for a request to `target` ("https" for wss, "http" for ws), or nothing for a
// direct connection. A proxy value without a scheme is read as http://. An error for a proxy
// value that cannot be parsed.
Result<std::optional<Url>> proxyFor(const Url& target, const EnvLookup& env = processEnv);

}  // namespace ostrel
