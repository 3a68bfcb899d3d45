// ostrel-phone: plays the phone in a terminal. It pairs from a pair link, performs the handshake
// through the relay, lists sessions, attaches a terminal and registers a push device token.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/platform/base/flags.h"
#include "daemon/platform/base/version.h"
#include "daemon/platform/os/process.h"
#include "tools/phone/commands.h"

namespace asio = boost::asio;
using namespace ostrel;
using namespace ostrel::phone;

namespace {

constexpr const char* kUsage =
    "usage: ostrel-phone [flags] COMMAND [arguments and flags]\n"
    "\n"
    "commands:\n"
    "  pair LINK                  pair with the daemon of a pair link (ostrel://pair?p=...)\n"
    "  list [--json]              list the daemon's sessions\n"
    "  attach [TARGET]            attach a terminal (a session id from list; default session\n"
    "                             when omitted); Enter ~ . detaches\n"
    "  register-device TOKEN      hand a push device token to the daemon\n"
    "  daemons                    show the paired daemons\n"
    "\n"
    "flags of every command: --state DIR, --relay URL, --timeout SECONDS\n"
    "list, attach, register-device: --daemon NAME (needed when several are paired)\n"
    "attach: --linger SECONDS (after piped input ends), --cols N, --rows N\n";

// The arguments after the flags, or the end of the process when the flags are not usable (or
// help was asked for).
std::vector<std::string> parseOrStop(FlagSet& fs, const std::vector<std::string>& args) {
    auto outcome = fs.tryParse(args);
    if (outcome.kind == FlagSet::Outcome::ok) return std::move(outcome.rest);
    exitFor(fs.stopFor(outcome));
}

[[noreturn]] void usageError(const std::string& message) {
    std::string text = "ostrel-phone: " + message + "\n" + kUsage;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(2);
}

// Flags may stand before, between and after the positional arguments.
std::vector<std::string> parseInterleaved(FlagSet& fs, std::vector<std::string> args) {
    std::vector<std::string> positional;
    for (;;) {
        auto rest = parseOrStop(fs, args);
        if (rest.empty()) break;
        positional.push_back(rest.front());
        args.assign(rest.begin() + 1, rest.end());
    }
    return positional;
}

RelaySocket::Duration seconds(const std::string& flag, const std::string& text, bool zeroOK) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || (v == 0 && !zeroOK) ||
        v > 86400 * 365) {
        usageError("invalid value " + text + " for --" + flag);
    }
    return std::chrono::duration_cast<RelaySocket::Duration>(std::chrono::duration<double>(v));
}

std::optional<std::uint16_t> dimension(const std::string& flag, const std::string& text) {
    if (text.empty()) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > 65535) {
        usageError("invalid value " + text + " for --" + flag);
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (asksForVersion(argc, argv)) {
        printVersion("ostrel-phone");
        return 0;
    }
    ignoreSigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string state, relay, timeout = "10", daemon, linger = "1", cols, rows;
    bool json = false;

    FlagSet global("ostrel-phone");
    // -h and --help show the commands above the flags, as "help" does.
    global.describe(std::string(kUsage) + "\n");
    global.defineString("state", &state, "", "state directory (default ~/.ostrel-phone)");
    global.defineString("relay", &relay, "", "relay base URL instead of the stored one");
    global.defineString("timeout", &timeout, "10", "seconds to wait for the relay and daemon");
    auto rest = parseOrStop(global, args);
    if (rest.empty()) usageError("missing command");
    const std::string command = rest.front();
    if (command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }

    FlagSet fs("ostrel-phone " + command);
    fs.defineString("state", &state, state, "state directory (default ~/.ostrel-phone)");
    fs.defineString("relay", &relay, relay, "relay base URL instead of the stored one");
    fs.defineString("timeout", &timeout, timeout, "seconds to wait for the relay and daemon");
    std::size_t minArgs = 0, maxArgs = 0;
    if (command == "pair") {
        minArgs = maxArgs = 1;
    } else if (command == "list") {
        fs.defineString("daemon", &daemon, "", "paired daemon: name, room or key");
        fs.defineBool("json", &json, false, "print the daemon's answer as JSON");
    } else if (command == "attach") {
        maxArgs = 1;
        fs.defineString("daemon", &daemon, "", "paired daemon: name, room or key");
        fs.defineString("linger", &linger, "1", "seconds to keep showing output after input ends");
        fs.defineString("cols", &cols, "", "terminal width to ask for (default: this terminal's)");
        fs.defineString("rows", &rows, "", "terminal height to ask for (default: this terminal's)");
    } else if (command == "register-device") {
        minArgs = maxArgs = 1;
        fs.defineString("daemon", &daemon, "", "paired daemon: name, room or key");
    } else if (command != "daemons") {
        usageError("unknown command " + command);
    }
    auto positional = parseInterleaved(fs, std::vector<std::string>(rest.begin() + 1, rest.end()));
    if (positional.size() < minArgs || positional.size() > maxArgs) {
        usageError(command + ": wrong number of arguments");
    }

    PhoneOptions opts;
    if (state.empty()) {
        auto dir = defaultStateDir();
        if (!dir) {
            std::fprintf(stderr, "ostrel-phone: %s\n", dir.message().c_str());
            return 1;
        }
        state = *dir;
    }
    opts.stateDir = state;
    opts.relay = relay;
    opts.timeout = seconds("timeout", timeout, false);
    opts.daemon = daemon;
    opts.json = json;
    opts.linger = seconds("linger", linger, true);
    opts.cols = dimension("cols", cols);
    opts.rows = dimension("rows", rows);
    const std::string arg = positional.empty() ? "" : positional.front();

    Status result;
    if (command == "daemons") {
        result = daemonsCommand(opts);
    } else {
        asio::io_context io(1);
        auto run = [&]() -> asio::awaitable<Status> {
            if (command == "pair") co_return co_await pairCommand(opts, arg);
            if (command == "list") co_return co_await listCommand(opts);
            if (command == "attach") co_return co_await attachCommand(opts, arg);
            co_return co_await registerDeviceCommand(opts, arg);
        };
        asio::co_spawn(io, run(), [&](std::exception_ptr e, Status s) {
            result = e ? Status::fail("internal error") : std::move(s);
        });
        io.run();
    }
    if (!result) {
        std::fprintf(stderr, "ostrel-phone: %s\n", result.message().c_str());
        return 1;
    }
    return 0;
}
