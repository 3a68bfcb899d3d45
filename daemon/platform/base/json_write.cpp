// Writing JSON as the peers write it: HTML-sensitive characters escaped, numbers in their
// shortest form, an indented layout.
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "daemon/platform/base/json.h"

namespace ostrel {

namespace {

// Escapes the characters that the peers expect escaped. They can only occur inside strings of
// the dumped text, so a plain pass over the bytes is exact.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

constexpr int kMaxDoubleDigits = 17;  // significant digits that always read back as the same double

// A double the way the peers write one: the shortest decimal digits that read back as the same
// value, in plain notation when 1e-6 <= |x| < 1e21 (or x is 0) and in exponent notation otherwise,
// with no leading zero in the exponent ("1e-7", "1e+21"). So 1.0 is "1", 1e3 is "1000", -0.0 is
// "-0" and 2^64 is "18446744073709552000": plain notation pads the shortest digits with zeros
// instead of writing the exact integer value.
std::string formatFloat(double x) {
    if (!std::isfinite(x)) return "null";  // as nlohmann writes them; no JSON text holds one
    // The shortest digits and the decimal exponent, from "-d.ddde-XX": the fewest significant
    // digits, correctly rounded, that read back as x (17 always do). This leaves the C++ library's
    // floating-point to_chars, and with it the maths library, out of the program.
    // printf and strtod follow LC_NUMERIC; JSON numbers are written in the C locale whatever the
    // program has set.
    static const locale_t cNumeric = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    const locale_t previous = ::uselocale(cNumeric);
    char buf[64];
    for (int precision = 0; precision <= kMaxDoubleDigits - 1; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    ::uselocale(previous);
    std::string_view sci(buf);
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    if (e == std::string_view::npos || e + 2 >= sci.size()) return out + std::string(sci);
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));  // after the point
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
    if (sci[e + 1] == '-') exponent = -exponent;

    const double magnitude = std::fabs(x);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1);
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
    } else if (exponent >= 0) {
        const size_t whole = static_cast<size_t>(exponent) + 1;  // digits before the point
        if (digits.size() <= whole) {
            out.append(digits).append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole).append(".").append(digits, whole);
        }
    } else {
        out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    }
    return out;
}

// Appends the text of `value` laid out as nlohmann's dump(indent) lays it out (members in the
// order of the value, each on its own line indented by `indent` spaces per level, empty objects
// and arrays as {} and []; all on one line when indent is negative), with strings, integers,
// booleans and null written by nlohmann and floating-point numbers by formatFloat.
void writeIndented(std::string& out, const nlohmann::json& value, int indent, int depth) {
    const bool pretty = indent >= 0;
    auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
    };
    auto scalar = [&](const nlohmann::json& v) {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (value.is_object() && !value.empty()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            scalar(nlohmann::json(it.key()));
            out += pretty ? ": " : ":";
            writeIndented(out, it.value(), indent, depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            writeIndented(out, element, indent, depth + 1);
        }
        newline(depth);
        out += ']';
    } else if (value.is_number_float()) {
        out += formatFloat(value.get<double>());
    } else {
        scalar(value);
    }
}

}  // namespace

std::string jsonDump(const Json& value) {
    return escapeHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string jsonDumpIndented(const nlohmann::json& value, int indent) {
    std::string out;
    writeIndented(out, value, indent, 0);
    return escapeHtml(out);
}

}  // namespace ostrel
