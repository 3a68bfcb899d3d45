// Command-line flags: one or two leading dashes, the value after "=" or as the next argument, a
// boolean flag standing alone (or "=true"/"=false"). Parsing stops at the first argument that is
// not a flag, or after "--". Parsing never ends the process: an undefined flag, an unusable value
// or a help request (-h, -help) comes back as an outcome, and stopFor() gives what the program's
// main then prints and the status it exits with (2 for an error, 0 for help); exitFor() does both,
// the help on standard output and a problem on standard error.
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
    // Keeps a defined flag out of the usage summary; it is still taken.
    void hide(const std::string& name);
    // Text put before the flags in the usage summary: the program's commands, say.
    void describe(std::string text) { preamble_ = std::move(text); }

    // The usage summary: each flag with its usage text and its default.
    std::string usage() const;

    struct Outcome {
        enum Kind { ok, help, error } kind = ok;
        std::string message;
        std::vector<std::string> rest;
    };
    // Parses `args` (the program name or command word already removed); an ok outcome holds the
    // arguments after the flags.
    Outcome tryParse(const std::vector<std::string>& args);
    // As tryParse(), for a command that takes no arguments besides its flags: an argument left
    // after them ("unexpected argument: ARG") is a command-line error too, so that a stray word
    // (a value with a space, split in two) never silently drops the flags after it.
    Outcome tryParseAll(const std::vector<std::string>& args);

    // What a program prints and the status it exits with, for an outcome that is not ok (the
    // problem and the usage summary, status 2; the usage summary alone for a help request, status
    // 0) or for a command-line error found after parsing (a flag's value that the command cannot
    // use, status 2).
    struct Stop {
        std::string text;
        int status = 2;
    };
    Stop stopFor(const Outcome& outcome) const;
    Stop stopFor(const std::string& message) const;

  private:
    struct Flag {
        std::string name;
        std::string usage;
        bool isBool = false;
        std::string* str = nullptr;
        std::vector<std::string>* list = nullptr;
        bool* boolean = nullptr;
        std::string defString;
        bool defBool = false;
        bool hidden = false;
    };
    Flag* find(const std::string& name);

    std::string name_;
    std::string preamble_;
    std::vector<Flag> flags_;
};

// Ends the process as a stop asks: the usage that a help request asked for (status 0) on standard
// output, a command-line problem with the usage on standard error.
[[noreturn]] void exitFor(const FlagSet::Stop& stop);

}  // namespace ostrel
