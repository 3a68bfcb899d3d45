// The detach sequence of an interactive attach: Enter, "~", "." (as in ssh). A "~" at the start
// of a line is held back until the next byte shows whether it begins the sequence; "~~" sends
// one "~".
#pragma once

#include <string>
#include <string_view>

namespace ostrel::phone {

class EscapeScanner {
  public:
    struct Outcome {
        std::string send;     // bytes for the terminal
        bool detach = false;  // the sequence was typed; bytes after it are dropped
    };
    Outcome feed(std::string_view input);

  private:
    bool atLineStart_ = true;
    bool heldTilde_ = false;
};

}  // namespace ostrel::phone
