// Command-line flags: one or two leading dashes, the value after "=" or as the next argument, a
// boolean flag standing alone (or "=true"/"=false"). Parsing stops at the first argument that is
// not a flag, or after "--". An undefined flag or an unusable value prints the problem and the
// usage summary on standard error and exits with status 2; -h and -help print the usage summary
// and exit with status 0. parseAll() also refuses any argument left after the flags.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

class FlagSet {
  public:
    // `name` heads the usage summary ("Usage of NAME:").
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    void defineString(const std::string& name, std::string* target, const std::string& def,
                      const std::string& usage);
    void defineBool(const std::string& name, bool* target, bool def, const std::string& usage);
    // A string flag that may be given more than once: each value is appended to `target`.
    void defineStrings(const std::string& name, std::vector<std::string>* target,
                       const std::string& usage);
    // Text put before the flags in the usage summary: the program's commands, say.
    void describe(std::string text) { preamble_ = std::move(text); }

    // Parses `args` (the program name or command word already removed). Exits the process on a
    // command-line error or a help request. Returns the arguments after the flags.
    std::vector<std::string> parse(const std::vector<std::string>& args);
    // As parse(), for a command that takes no arguments besides its flags: an argument left
    // after them ("unexpected argument: ARG") is a command-line error too, so that a stray word
    // (a value with a space, split in two) never silently drops the flags after it.
    void parseAll(const std::vector<std::string>& args);

    // A command-line error found after parsing (a flag's value that the command cannot use):
    // prints the message and the usage summary on standard error and exits with status 2.
    [[noreturn]] void fail(const std::string& message) const;

    // The usage summary: each flag with its usage text and its default.
    std::string usage() const;

    struct Outcome {
        enum Kind { ok, help, error } kind = ok;
        std::string message;
        std::vector<std::string> rest;
    };
    // Parsing without leaving the process, for parse() and for tests.
    Outcome tryParse(const std::vector<std::string>& args);
    // tryParse() with the rule of parseAll().
    Outcome tryParseAll(const std::vector<std::string>& args);

  private:
    // Returns the arguments after the flags of an ok outcome; otherwise prints and exits.
    std::vector<std::string> finish(Outcome outcome);

    struct Flag {
        std::string name;
        std::string usage;
        bool isBool = false;
        std::string* str = nullptr;
        std::vector<std::string>* list = nullptr;
        bool* boolean = nullptr;
        std::string defString;
        bool defBool = false;
    };
    Flag* find(const std::string& name);

    std::string name_;
    std::string preamble_;
    std::vector<Flag> flags_;
};

}  // namespace ostrel
