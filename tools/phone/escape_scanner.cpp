#include "tools/phone/escape_scanner.h"

namespace ostrel::phone {

EscapeScanner::Outcome EscapeScanner::feed(std::string_view input) {
    Outcome out;
    for (char c : input) {
        if (heldTilde_) {
            heldTilde_ = false;
            if (c == '.') {
                out.detach = true;
                return out;
            }
            out.send += '~';
            if (c == '~') {
                atLineStart_ = false;
                continue;
            }
        } else if (atLineStart_ && c == '~') {
            heldTilde_ = true;
            continue;
        }
        out.send += c;
        atLineStart_ = c == '\r' || c == '\n';
    }
    return out;
}

}  // namespace ostrel::phone
