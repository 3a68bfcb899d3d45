// Request targets: the values of the query string and the decoded path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// Percent-decoded value of the first `name` parameter of a query string ("+" reads as a space;
// pairs that cannot be decoded are skipped); empty when there is none.
std::string queryValue(std::string_view target, std::string_view name);

// The path of a request target with its %XX escapes decoded ("+" stays itself); nothing when an
// escape is malformed.
std::optional<std::string> unescapePath(std::string_view path);

}  // namespace ostrel
