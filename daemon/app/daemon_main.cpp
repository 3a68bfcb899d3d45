#include "daemon/app/daemon_main.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/app/install_hooks_command.h"
#include "daemon/app/pair_command.h"
#include "daemon/config/settings.h"
#include "daemon/config/state_dir.h"
#include "daemon/direct/health.h"
#include "daemon/direct/ws_bridge.h"
#include "daemon/e2e/identity.h"
#include "daemon/notify/hook_endpoint.h"
#include "daemon/notify/install_hooks.h"
#include "daemon/platform/base/flags.h"
#include "daemon/platform/base/log.h"
#include "daemon/platform/base/url.h"
#include "daemon/platform/net/http_server.h"
#include "daemon/platform/net/listen_address.h"
#include "daemon/platform/os/process.h"
#include "daemon/relay/relay_client.h"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// Ends the process as a command-line problem or a help request asks.
[[noreturn]] void stop(const FlagSet::Stop& stop) {
    exitFor(stop);
}

// Parses a command's flags, or ends the process when they are not all usable.
void parseAllOrStop(FlagSet& fs, const std::vector<std::string>& args) {
    if (auto outcome = fs.tryParseAll(args); outcome.kind != FlagSet::Outcome::ok) {
        stop(fs.stopFor(outcome));
    }
}

// The daemon's flags, for the daemon and (without --listen, which it defines with its own text)
// for install-hooks.
void defineDaemonFlags(FlagSet& fs, Settings& s, bool withListen = true) {
    if (withListen) fs.defineString("listen", &s.listen, "0.0.0.0:8787", "host:port to listen on");
    fs.defineString("session", &s.session, "ostrel", "tmux session name to create/attach");
    fs.defineString("cmd", &s.cmd, "claude", "command to run inside a fresh tmux session");
    fs.defineString("name", &s.name, defaultMachineName(), "machine name shown in the app");
    fs.defineString(
        "token", &s.token, "",
        "shared secret required to connect (default: auto-generated, stored in ~/.ostrel/token)");
    fs.defineString("relay", &s.relay, "",
                    "relay base URL (e.g. wss://relay.example.com); enables encrypted relay mode");
}

// What --help of the daemon shows above its flags.
constexpr const char* kCommands =
    "ostrel-daemon runs the daemon, or one of its commands:\n"
    "  ostrel-daemon [flags]                  bridge tmux sessions to phones (flags below)\n"
    "  ostrel-daemon pair [flags]             open a pairing window and show its code\n"
    "  ostrel-daemon install-hooks [flags]    install the assistant's hooks that notify phones\n"
    "Each command's own flags: ostrel-daemon COMMAND -h\n\n";

// A relay address must be a WebSocket URL with a host. Anything else is a command-line error at
// once, rather than a dial that fails every few seconds for ever.
void checkRelayFlag(const FlagSet& fs, const std::string& relay) {
    if (relay.empty()) return;
    auto url = parseUrl(relay);
    if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
        stop(fs.stopFor("invalid value " + quote(relay) +
                        " for flag -relay: not a ws:// or wss:// URL"));
    }
}

// A listen address that is not HOST:PORT with a port from 0 to 65535 stops the daemon before it
// logs anything, instead of listening on some other port.
void checkListenFlag(const FlagSet& fs, const std::string& listen) {
    if (auto parsed = parseListenAddress(listen); !parsed) {
        stop(fs.stopFor("invalid value " + quote(listen) +
                        " for flag -listen: " + parsed.message()));
    }
}

// install-hooks takes the daemon's flags, so that it can be given the daemon's own options; only
// --listen counts: the hook command posts to its port (on 127.0.0.1). The token in the command
// is the stored hook token whatever --token says.
int runInstallHooks(const std::vector<std::string>& args) {
    Settings s;
    FlagSet fs("install-hooks");
    fs.defineString("listen", &s.listen, "0.0.0.0:8787",
                    "host:port of the daemon's listener; the hook command posts to this port on "
                    "127.0.0.1");
    // The daemon's other flags are taken and left out of the help, which lists only what counts.
    defineDaemonFlags(fs, s, /*withListen=*/false);
    for (const char* flag : {"session", "cmd", "name", "token", "relay"})
        fs.hide(flag);
    parseAllOrStop(fs, args);
    auto port = listenPort(s.listen);
    if (!port)
        stop(fs.stopFor("invalid value " + quote(s.listen) +
                        " for flag -listen: " + port.message()));
    if (Status st = installHooks(*port); !st) fatal(st.message());
    return 0;
}

int runPairCommand(const std::vector<std::string>& args) {
    FlagSet fs("pair");
    std::string relay, name;
    bool json = false;
    fs.defineString("relay", &relay, "ws://127.0.0.1:9800", "relay base URL the phone should use");
    fs.defineString("name", &name, defaultMachineName(), "machine name shown on the phone");
    fs.defineBool("json", &json, false, "print {\"link\",\"room\",\"url\"} instead of a QR code");
    parseAllOrStop(fs, args);
    checkRelayFlag(fs, relay);
    Status st = json ? runPairJSON(relay, name) : runPair(relay, name);
    if (!st) fatal(st.message());
    return 0;
}

int runDaemon(const std::string& program, const std::vector<std::string>& args) {
    Settings& s = mutableSettings();
    FlagSet fs(program);
    fs.describe(kCommands);
    defineDaemonFlags(fs, s);
    parseAllOrStop(fs, args);
    checkRelayFlag(fs, s.relay);
    checkListenFlag(fs, s.listen);

    // One daemon per state directory: two would share the identity and the relay room and throw
    // each other out of it for ever. The lock lasts as long as the process.
    StateDirLock stateLock = StateDirLock::acquire();
    if (stateLock.outcome() == StateDirLock::Outcome::busy) {
        fatal(anotherDaemonMessage(stateLock.holderPid(), stateLock.dir()));
    }
    if (stateLock.outcome() == StateDirLock::Outcome::failed) {
        logLine("state directory not locked (" + stateLock.error().message() +
                "); a second daemon on it would not be refused");
    }

    if (auto tmux = tmuxPath(); !tmux) fatal(tmux.message());

    if (!s.token.empty()) {
        setActiveToken(s.token);
    } else {
        auto token = loadOrCreateToken();
        if (!token) fatal("token setup failed: " + token.message());
        setActiveToken(*token);
    }
    logLine("connection token ready (a generated token is stored in ~/.ostrel/token)");
    // The installed hook command's token; without it /hook takes the connection token only.
    if (auto hookToken = loadOrCreateHookToken()) {
        setActiveHookToken(*hookToken);
    } else {
        logLine("hook token setup failed: " + hookToken.message() +
                " (/hook accepts the connection token only)");
    }

    asio::io_context io(1);
    const bool relayMode = !s.relay.empty();
    std::shared_ptr<const PushSource> push;
    if (relayMode) {
        auto identity = loadOrCreateIdentity();
        if (!identity) fatal("identity setup failed: " + identity.message());
        auto relay = startRelayClient(io, s.relay, identity->priv, identity->pub);
        // The hook endpoint reads the push key through the relay client, which keeps it current.
        push = std::make_shared<const PushSource>(
            PushSource{relay->url, relay->dPub, [relay] { return relay->pushKey(); }});
        logLine("relay mode on: " + s.relay + " room " + roomID(identity->pub));
    }

    // Hooks that reach /hook, and the trace of those that could not (no curl), reported once.
    auto arrivals = std::make_shared<HookArrivals>(hookMissesPath());
    watchHookMisses(io.get_executor(), arrivals);

    std::map<std::string, HttpHandler> routes{
        {"/health", handleHealth},
        {"/ws", handleWS},
        // Outside relay mode there is no push source and /hook sends nothing.
        {"/hook", [push, arrivals](HttpExchange& ex) { return handleHook(ex, push, arrivals); }},
    };
    HttpServer server(io, std::move(routes));

    logLine("ostrel-daemon " + quote(s.name) + " listening on " + s.listen + " (session " +
            quote(s.session) + ", cmd " + quote(s.cmd) + ")");
    Status listening = server.listen(s.listen);
    if (listening.ok()) {
        asio::co_spawn(
            io,
            [&server, relayMode]() -> asio::awaitable<void> {
                Status served = co_await server.serve();
                if (!relayMode) fatal(served.message());
                logLine("local listener unavailable (" + served.message() +
                        "); continuing in relay-only mode");
            },
            asio::detached);
    } else if (relayMode) {
        logLine("local listener unavailable (" + listening.message() +
                "); continuing in relay-only mode");
    } else {
        fatal(listening.message());
    }
    // Keeps the I/O thread alive in relay-only mode, where only the relay client has work.
    auto guard = asio::make_work_guard(io);
    io.run();
    return 0;
}

}  // namespace

int daemonMain(int argc, char** argv) {
    ignoreSigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? argv[0] : "ostrel-daemon";
    if (!args.empty() && args[0] == "install-hooks") {
        return runInstallHooks(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && args[0] == "pair") {
        return runPairCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return runDaemon(program, args);
}

}  // namespace ostrel
