// Reading JSON leniently: invalid UTF-8 and lone surrogates repaired to U+FFFD, refusals with
// their position and without the text, members found without regard to case.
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

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes there are not one
// (a stray continuation byte, a truncated or overlong sequence, an encoded surrogate, or a value
// beyond U+10FFFF).
size_t utf8SequenceLength(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b = at(0);
    if (b < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < n) return 0;
    if (at(1) < lo || at(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
    if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (size_t k = 2; k < 6; ++k) {
        int d = hexDigit(text[i + k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

// A change the repair made: `length` bytes at `at` of the original text became `replacement`
// bytes.
struct Edit {
    size_t at, length, replacement;
};

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD and each escaped
// surrogate that is not half of a pair replaced by the escape of U+FFFD, the way the peers'
// decoder reads such text instead of refusing it; nothing when no change is needed (the common
// case, which costs one pass and no copy). Escapes are only looked for inside strings, and the
// character after a backslash belongs to that backslash, so "\\ud800" (an escaped backslash
// followed by the letters) is left alone. `edits`, when given, receives the changes in order.
std::optional<std::string> repairedText(std::string_view text, std::vector<Edit>* edits) {
    static constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
    static constexpr std::string_view kEscapedReplacementChar = "\\ufffd";
    std::string out;
    bool changed = false;
    size_t copied = 0;  // text before this offset is in `out` already
    auto replace = [&](size_t at, size_t length, std::string_view with) {
        if (!changed) {
            out.reserve(text.size() + 16);
            changed = true;
        }
        out.append(text.substr(copied, at - copied));
        out.append(with);
        copied = at + length;
        if (edits != nullptr) edits->push_back(Edit{at, length, with.size()});
    };

    bool inString = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // One replacement per invalid byte; decoding resumes at the next byte.
            size_t n = utf8SequenceLength(text, i);
            if (n == 0) {
                replace(i, 1, kReplacementChar);
                n = 1;
            }
            i += n;
            continue;
        }
        if (c == '"') {
            inString = !inString;
            ++i;
            continue;
        }
        if (!inString || c != '\\') {
            ++i;
            continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            // Not a surrogate, or not a well-formed \u escape (which the parser refuses). The
            // backslash and an ASCII character after it are skipped together; a byte >= 0x80
            // after it is left to the UTF-8 check.
            size_t skip = 1;
            if (unit >= 0) {
                skip = 6;
            } else if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) {
                skip = 2;
            }
            i += skip;
            continue;
        }
        if (unit <= 0xDBFF) {
            const int low = escapedUnit(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 12;  // a valid pair stays as it is
                continue;
            }
        }
        replace(i, 6, kEscapedReplacementChar);
        i += 6;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// The offset in the original text of the byte at `offset` of the repaired one (for a byte of a
// replacement, the offset of what it replaced).
size_t originalOffset(size_t offset, const std::vector<Edit>& edits) {
    size_t grown = 0;  // how much longer the repaired text is before the current edit
    for (const Edit& e : edits) {
        const size_t at = e.at + grown;
        if (offset < at) break;
        if (offset < at + e.replacement) return e.at;
        grown += e.replacement - e.length;
    }
    return offset - grown;
}

// "line L, column C" of the byte at `offset` (the size of the text for its end), both counted
// from 1 and the column in bytes.
std::string lineAndColumn(std::string_view text, size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const size_t lastFeed = before.rfind('\n');
    const size_t column =
        before.size() - (lastFeed == std::string_view::npos ? 0 : lastFeed + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where and why a text was refused, taken from a second reading by the parser. The library's own
// messages are not passed on whole: they end with the last token read ("; last read: '...'"),
// which may be part of a secret in the file. What is kept names only kinds of tokens and
// characters.
class FailureLocator : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }

    bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                     const nlohmann::json::exception& ex) override {
        position_ = position;
        if (ex.id == kNumberOverflow) {
            kind_ = "number out of range";
            return false;
        }
        // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while
        // parsing value - invalid literal; last read: 'tru'": the part after " - ", without the
        // token.
        std::string_view msg = ex.what();
        if (auto dash = msg.find(" - "); dash != std::string_view::npos) {
            msg.remove_prefix(dash + 3);
            msg = msg.substr(0, msg.find("; last read: '"));
            if (!msg.empty()) detail_ = ": " + std::string(msg);
        }
        return false;
    }

    // Bytes read up to and including the one that made the text invalid (the end of the text
    // counts as one).
    std::size_t position() const { return position_; }
    const std::string& kind() const { return kind_; }
    // ": invalid literal", or "".
    const std::string& detail() const { return detail_; }

  private:
    // The library's out_of_range error for a number beyond the range of a double.
    static constexpr int kNumberOverflow = 406;

    std::size_t position_ = 0;
    std::string kind_ = "syntax error";
    std::string detail_;
};

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<Json> jsonParse(std::string_view text) {
    auto repaired = repairedText(text, nullptr);
    if (repaired) text = *repaired;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<Json> jsonParseFirst(std::string_view text) {
    auto repaired = repairedText(text, nullptr);
    std::istringstream in{repaired ? std::move(*repaired) : std::string(text)};
    Json v;
    try {
        in >> v;  // reads one value and leaves the rest of the stream unread
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return v;
}

Result<nlohmann::json> jsonParseSorted(std::string_view text) {
    std::vector<Edit> edits;
    auto repaired = repairedText(text, &edits);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    nlohmann::json doc = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (!doc.is_discarded()) return doc;
    // Only a text that was refused is read a second time, to learn where and why.
    FailureLocator failure;
    nlohmann::json::sax_parse(input.begin(), input.end(), &failure);
    size_t at = failure.position() > 0 ? failure.position() - 1 : 0;
    return Error{failure.kind() + " at " + lineAndColumn(text, originalOffset(at, edits)) +
                 failure.detail()};
}

const Json* jsonMember(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (equalFold(it.key(), name)) found = &it.value();
    }
    return found;
}

bool jsonReadString(const Json& obj, std::string_view name, std::string& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

bool jsonReadUint(const Json& obj, std::string_view name, std::uint64_t max, std::uint64_t& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (m->is_number_unsigned()) {
        auto v = m->get<std::uint64_t>();
        if (v > max) return false;
        out = v;
        return true;
    }
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) return false;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    return false;
}

bool jsonReadInt64(const Json& obj, std::string_view name, std::int64_t& out) {
    const Json* m = jsonMember(obj, name);
    if (m == nullptr || m->is_null()) return true;
    if (m->is_number_unsigned()) {
        auto v = m->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (m->is_number_integer()) {
        out = m->get<std::int64_t>();
        return true;
    }
    return false;
}

}  // namespace ostrel
