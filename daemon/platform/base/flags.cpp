#include "daemon/platform/base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "daemon/platform/base/log.h"

namespace ostrel {

void FlagSet::defineString(const std::string& name, std::string* target, const std::string& def,
                           const std::string& usage) {
    *target = def;
    Flag f;
    f.name = name;
    f.usage = usage;
    f.str = target;
    f.defString = def;
    flags_.push_back(std::move(f));
}

void FlagSet::defineBool(const std::string& name, bool* target, bool def,
                         const std::string& usage) {
    *target = def;
    Flag f;
    f.name = name;
    f.usage = usage;
    f.isBool = true;
    f.boolean = target;
    f.defBool = def;
    flags_.push_back(std::move(f));
}

void FlagSet::defineStrings(const std::string& name, std::vector<std::string>* target,
                            const std::string& usage) {
    target->clear();
    Flag f;
    f.name = name;
    f.usage = usage;
    f.list = target;
    flags_.push_back(std::move(f));
}

void FlagSet::hide(const std::string& name) {
    if (Flag* f = find(name)) f->hidden = true;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

namespace {

bool parseBool(const std::string& s, bool* out) {
    static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* y : yes) {
        if (s == y) return *out = true, true;
    }
    for (const char* n : no) {
        if (s == n) return *out = false, true;
    }
    return false;
}

}  // namespace

FlagSet::Outcome FlagSet::tryParse(const std::vector<std::string>& args) {
    Outcome out;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            out.kind = Outcome::error;
            out.message = "bad flag syntax: " + arg;
            return out;
        }
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        Flag* f = find(name);
        if (f == nullptr) {
            if (name == "help" || name == "h") {
                out.kind = Outcome::help;
                return out;
            }
            out.kind = Outcome::error;
            out.message = "flag provided but not defined: -" + name;
            return out;
        }
        if (f->isBool) {
            bool v = true;
            if (hasValue && !parseBool(value, &v)) {
                out.kind = Outcome::error;
                out.message =
                    "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
                return out;
            }
            *f->boolean = v;
        } else {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    out.kind = Outcome::error;
                    out.message = "flag needs an argument: -" + name;
                    return out;
                }
                value = args[++i];
            }
            if (f->list != nullptr) {
                f->list->push_back(value);
            } else {
                *f->str = value;
            }
        }
    }
    out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                    args.end());
    return out;
}

FlagSet::Outcome FlagSet::tryParseAll(const std::vector<std::string>& args) {
    Outcome out = tryParse(args);
    if (out.kind == Outcome::ok && !out.rest.empty()) {
        out.kind = Outcome::error;
        out.message = "unexpected argument: " + out.rest.front();
        out.rest.clear();
    }
    return out;
}

FlagSet::Stop FlagSet::stopFor(const Outcome& outcome) const {
    if (outcome.kind == Outcome::help) return Stop{usage(), 0};
    return stopFor(outcome.message);
}

FlagSet::Stop FlagSet::stopFor(const std::string& message) const {
    return Stop{message + "\n" + usage(), 2};
}

std::string FlagSet::usage() const {
    std::string text = preamble_ + "Usage of " + name_ + ":\n";
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) {
        if (!f.hidden) sorted.push_back(&f);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : sorted) {
        std::string line = "  -" + f->name;
        if (!f->isBool) line += " string";
        // One-letter flags keep their usage on the same line, as a tab-aligned column.
        if (line.size() <= 4) {
            line += "\t";
        } else {
            line += "\n    \t";
        }
        std::string usage = f->usage;
        for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
            usage.replace(p, 1, "\n    \t");
        }
        line += usage;
        if (f->isBool) {
            if (f->defBool) line += " (default true)";
        } else if (!f->defString.empty()) {
            line += " (default " + quote(f->defString) + ")";
        }
        text += line + "\n";
    }
    return text;
}

void exitFor(const FlagSet::Stop& stop) {
    std::FILE* out = stop.status == 0 ? stdout : stderr;
    std::fwrite(stop.text.data(), 1, stop.text.size(), out);
    std::fflush(out);
    std::exit(stop.status);
}

}  // namespace ostrel
