// Command-line flags: one or two leading dashes, the value after "=" or as the next argument, a
// boolean flag standing alone (or "=true"/"=false"). Parsing stops at the first argument that is
// not a flag, or after "--". An undefined flag or an unusable value prints the problem and the
// usage summary on standard error and exits with status 2; -h and -help print the usage summary
// and exit with status 0.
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

    // Parses `args` (the program name or command word already removed). Exits the process on a
    // command-line error or a help request. Returns the arguments after the flags.
    std::vector<std::string> parse(const std::vector<std::string>& args);

    // The usage summary: each flag with its usage text and its default.
    std::string usage() const;

    struct Outcome {
        enum Kind { ok, help, error } kind = ok;
        std::string message;
        std::vector<std::string> rest;
    };
    // Parsing without leaving the process, for parse() and for tests.
    Outcome tryParse(const std::vector<std::string>& args);

  private:
    struct Flag {
        std::string name;
        std::string usage;
        bool isBool = false;
        std::string* str = nullptr;
        bool* boolean = nullptr;
        std::string defString;
        bool defBool = false;
    };
    Flag* find(const std::string& name);

    std::string name_;
    std::vector<Flag> flags_;
};

}  // namespace ostrel
