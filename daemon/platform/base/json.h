// JSON as the daemon's peers read and write it.
//
// Writing: compact, members in the order they were added (ordered_json), "<", ">" and "&" as
// \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD.
// Reading: a byte that is not part of valid UTF-8 reads as U+FFFD (one per byte), and so does an
// escaped surrogate that is not half of a pair ("\ud800", "\udc00"); neither makes the text
// invalid.
// Reading into a record: member names match without regard to case (the last matching member
// wins), unknown members are ignored, null leaves a field at its zero value, and a known member of
// the wrong kind (or an integer out of range, negative or fractional) makes the record invalid.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/platform/base/result.h"

namespace ostrel {

using Json = nlohmann::ordered_json;

// Compact text of a value, escaped as above.
std::string jsonDump(const Json& value);
// Indented text (members as they stand in the value; a nlohmann::json sorts them by name), escaped
// as above. Floating-point numbers are written in their shortest form that reads back the same,
// in plain notation from 1e-6 up to 1e21 and in exponent notation outside ("1", "0.1", "1e+21",
// "1e-7"); integers are written exactly.
std::string jsonDumpIndented(const nlohmann::json& value, int indent);

// Parses exactly one JSON value (white space around it allowed); nothing on any error.
std::optional<Json> jsonParse(std::string_view text);
// Parses the first JSON value of the text and ignores whatever follows it, the way a stream
// decoder reads one value; nothing when that value is missing or malformed.
std::optional<Json> jsonParseFirst(std::string_view text);
// Parses exactly one JSON value into a document whose objects keep their members sorted by name.
// The error tells where and why without quoting the text (which may hold secrets), like
// "syntax error at line 3, column 12: invalid literal" (the column counts bytes).
Result<nlohmann::json> jsonParseSorted(std::string_view text);

// Strict readers of one member of an object. Each returns false when the member is present with
// a value of the wrong kind; an absent or null member leaves `out` unchanged and returns true.
bool jsonReadString(const Json& obj, std::string_view name, std::string& out);
bool jsonReadUint(const Json& obj, std::string_view name, std::uint64_t max, std::uint64_t& out);
bool jsonReadInt64(const Json& obj, std::string_view name, std::int64_t& out);

// The member matching `name` without regard to case (the last one in document order), or null.
const Json* jsonMember(const Json& obj, std::string_view name);

}  // namespace ostrel
