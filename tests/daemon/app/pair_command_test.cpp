// `ostrel-daemon pair` and `pair --json` as a user runs them: the real binary, an isolated home,
// a PATH without tmux, and the printed QR code read back by a real QR decoder (zbarimg).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>

#include "daemon/app/qr_render.h"
#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "daemon/e2e/pairing.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/os/process.h"
#include "tests/daemon/e2e/phone_mirror.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::ChildProcess;
using test::slurp;

// No directory of this PATH holds tmux (nor anything else).
const std::string kNoTmuxPath = "PATH=/nonexistent-bin";

struct PairRun {
    std::optional<int> status;
    std::string out, err;
};

class PairCommandTest : public ::testing::Test {
  protected:
    test::TestEnv env;

    PairRun pair(const std::vector<std::string>& flags, const std::string& phoneHost = {}) {
        std::vector<std::string> args{"pair"};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<std::string> vars{kNoTmuxPath};
        if (!phoneHost.empty()) vars.push_back("OSTREL_PHONE_HOST=" + phoneHost);
        ChildProcess child(test::binPath("ostrel-daemon"), args, env.root(), vars);
        PairRun r;
        r.status = child.wait(30);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    std::string pairingFile() const { return env.stateDir() + "/pairing"; }
};

// Turns the terminal QR text into a greyscale image (each module 8x8 pixels) and decodes it.
std::string decodeTerminalQr(const std::string& grid, const std::string& dir) {
    std::vector<std::vector<bool>> rows;
    std::size_t pos = 0;
    while (pos < grid.size()) {
        std::vector<bool> row;
        while (pos < grid.size() && grid[pos] != '\n') {
            std::string_view rest = std::string_view(grid).substr(pos);
            if (rest.substr(0, kQrDarkCell.size()) == kQrDarkCell) {
                row.push_back(true);
            } else if (rest.substr(0, kQrLightCell.size()) == kQrLightCell) {
                row.push_back(false);
            } else {
                return "unexpected text in the QR grid";
            }
            pos += kQrDarkCell.size();
        }
        ++pos;
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return "no QR grid";
    constexpr int kScale = 8;
    const std::size_t w = rows[0].size(), h = rows.size();
    const std::string path = dir + "/qr.pgm";
    {
        std::ofstream img(path, std::ios::binary);
        img << "P5\n" << w * kScale << " " << h * kScale << "\n255\n";
        for (const auto& row : rows) {
            if (row.size() != w) return "ragged QR grid";
            std::string line;
            for (bool dark : row)
                line.append(kScale, dark ? '\0' : '\xff');
            for (int i = 0; i < kScale; ++i)
                img << line;
        }
    }
    auto zbar = lookPath("zbarimg");
    if (!zbar) return "zbarimg not installed";
    auto r = runCapture(*zbar, {"--raw", "--quiet", "--nodbus", path});
    if (!r) return r.message();
    std::string text = r->output;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The printed text: the header, the code, the page address, an optional warning, the room and
// the relay the daemon must use.
struct PairText {
    std::string grid, url, warning, room;
};

std::optional<PairText> splitPairText(const std::string& out, const std::string& relay) {
    const std::string header = "Scan with your phone's camera (valid 10 minutes):\n\n";
    const std::string intro = "\nOr open this address on the phone:\n";
    auto introAt = out.find(intro);
    if (out.rfind(header, 0) != 0 || introAt == std::string::npos) return std::nullopt;
    std::smatch m;
    const std::string tail = out.substr(introAt + intro.size());
    if (!std::regex_match(tail, m,
                          std::regex("(https?://[^\n#]+/#[A-Za-z0-9_-]+)\n(\n[^\n]+\n)?\nRoom: "
                                     "([A-Za-z0-9_-]{22})\nMake sure the daemon is running "
                                     "with --relay ([^\n]+)\n")) ||
        m[4] != relay) {
        return std::nullopt;
    }
    return PairText{out.substr(header.size(), introAt - header.size()), m[1], m[2], m[3]};
}

TEST_F(PairCommandTest, PrintsAQrCodeOfThePageAddressThatCarriesTheLink) {
    PairRun r = pair({"--relay", "ws://127.0.0.1:9800", "--name", "test-box"}, "192.168.7.9");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto text = splitPairText(r.out, "ws://127.0.0.1:9800");
    ASSERT_TRUE(text) << r.out;
    EXPECT_EQ(text->warning, "") << "a phone reaches 192.168.7.9";

    // The phone's camera opens the relay's page on the network address; the fragment is the
    // link's payload, which names the relay the daemon uses.
    EXPECT_EQ(decodeTerminalQr(text->grid, env.root()), text->url);
    const std::string prefix = "http://192.168.7.9:9800/#";
    ASSERT_EQ(text->url.rfind(prefix, 0), 0u) << text->url;
    auto id = loadOrCreateIdentity();
    ASSERT_TRUE(id);
    EXPECT_EQ(text->room, roomID(id->pub));
    auto payload = jsonParse(toString(*unbase64url(text->url.substr(prefix.size()))));
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["n"], "test-box");
    EXPECT_EQ((*payload)["r"], "ws://127.0.0.1:9800");
    EXPECT_EQ((*payload)["exp"], (*jsonParse(slurp(pairingFile())))["exp"]);
}

TEST_F(PairCommandTest, SaysWhenNoPhoneCanReachTheAddress) {
    // This computer known by a loopback address only, as on a machine with no network.
    PairRun r = pair({"--relay", "ws://127.0.0.1:9800"}, "127.0.0.1");
    ASSERT_EQ(r.status, 0) << r.err;
    auto text = splitPairText(r.out, "ws://127.0.0.1:9800");
    ASSERT_TRUE(text) << r.out;
    EXPECT_EQ(text->url.rfind("http://127.0.0.1:9800/#", 0), 0u) << text->url;
    EXPECT_NE(text->warning.find("A phone cannot reach 127.0.0.1"), std::string::npos) << r.out;

    // Without a host named, the address is one of this computer's network interfaces, or it
    // is loopback and said to be unreachable.
    PairRun found = pair({"--relay", "ws://localhost:9800"});
    ASSERT_EQ(found.status, 0) << found.err;
    auto foundText = splitPairText(found.out, "ws://localhost:9800");
    ASSERT_TRUE(foundText) << found.out;
    const bool loopback = foundText->url.rfind("http://localhost:9800/#", 0) == 0;
    EXPECT_EQ(loopback, !foundText->warning.empty()) << found.out;
}

TEST_F(PairCommandTest, JsonLineWithoutTmux) {
    PairRun r = pair({"--json", "--relay", "wss://relay.test", "--name", "Zoë's Mac"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex("\\{\"link\":\"(ostrel://pair\\?p=([A-Za-z0-9_-]+))\",\"room\":\"([A-Za-z0-9_-]{"
                   "22})\",\"url\":\"https://relay\\.test/#([A-Za-z0-9_-]+)\"\\}\n")))
        << r.out;
    const std::string link = m[1], room = m[3];
    EXPECT_EQ(m[2], m[4]) << "the page address carries the link's payload";

    auto id = loadOrCreateIdentity();
    ASSERT_TRUE(id);
    EXPECT_EQ(room, roomID(id->pub));
    auto payload = jsonParse(toString(*unbase64url(link.substr(16))));
    ASSERT_TRUE(payload);
    auto window = jsonParse(slurp(pairingFile()));
    ASSERT_TRUE(window);
    EXPECT_EQ((*payload)["v"], 1);
    EXPECT_EQ((*payload)["r"], "wss://relay.test");
    EXPECT_EQ((*payload)["n"], "Zoë's Mac");
    EXPECT_EQ((*payload)["d"], base64url(id->pub));
    EXPECT_EQ((*payload)["s"], (*window)["s"]);
    EXPECT_EQ((*payload)["exp"], (*window)["exp"]);

    // A phone that scanned this link pairs through the window the command left behind.
    Bytes secret = *unbase64url((*payload)["s"].get<std::string>());
    Bytes dPub = *unbase64url((*payload)["d"].get<std::string>());
    test::PhoneMirror phone;
    auto active = activePairingSecret();
    ASSERT_TRUE(active);
    auto phonePub = openPairRequest(*active, id->pub, phone.pairRequest(secret, dPub));
    ASSERT_TRUE(phonePub) << phonePub.message();
    auto name = phone.openPairAck(secret, makePairAck(*active, *phonePub, "Zoë's Mac"));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "Zoë's Mac");
}

TEST_F(PairCommandTest, PageAddressOfEachKindOfRelay) {
    struct Case {
        std::string relay, phoneHost, page;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:9800", "192.168.7.9", "http://192.168.7.9:9800/"},
        {"ws://localhost:9800", "box.local", "http://box.local:9800/"},
        {"ws://[::1]:9800", "fd00::5", "http://[fd00::5]:9800/"},
        {"ws://relay.lan:9800", "192.168.7.9", "http://relay.lan:9800/"},
        {"wss://relay.test:8443/ostrel", "192.168.7.9", "https://relay.test:8443/ostrel/"},
        {"wss://relay.test/ostrel/?x=1", "", "https://relay.test/ostrel/"},
    };
    for (const Case& c : cases) {
        PairRun r = pair({"--json", "--relay", c.relay}, c.phoneHost);
        ASSERT_EQ(r.status, 0) << c.relay << ": " << r.err;
        auto line = jsonParse(r.out);
        ASSERT_TRUE(line) << r.out;
        const std::string url = (*line)["url"], link = (*line)["link"];
        EXPECT_EQ(url, c.page + "#" + link.substr(16)) << c.relay;
    }
}

TEST_F(PairCommandTest, SecondPairInvalidatesTheFirstSecret) {
    auto secretOf = [](const PairRun& r) {
        auto line = jsonParse(r.out);
        auto payload =
            jsonParse(toString(*unbase64url((*line)["link"].get<std::string>().substr(16))));
        return *unbase64url((*payload)["s"].get<std::string>());
    };
    PairRun first = pair({"--json"});
    PairRun second = pair({"--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    Bytes s1 = secretOf(first), s2 = secretOf(second);
    ASSERT_NE(s1, s2);
    auto id = loadOrCreateIdentity();
    test::PhoneMirror phone;
    auto active = activePairingSecret();
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, s2);
    auto stale = openPairRequest(*active, id->pub, phone.pairRequest(s1, id->pub));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.message(), "pair decrypt failed");
}

TEST_F(PairCommandTest, CommandsStartingTogetherShareOneIdentity) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 6; ++i) {
        children.push_back(std::make_unique<ChildProcess>(
            test::binPath("ostrel-daemon"), std::vector<std::string>{"pair", "--json"}, env.root(),
            std::vector<std::string>{kNoTmuxPath}));
    }
    std::set<std::string> rooms;
    for (auto& c : children) {
        ASSERT_EQ(c->wait(30), 0) << c->err();
        rooms.insert((*jsonParse(c->out()))["room"].get<std::string>());
    }
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_EQ(slurp(env.stateDir() + "/identity").size(), 65u);
    auto id = loadOrCreateIdentity();
    EXPECT_EQ(*rooms.begin(), roomID(id->pub));
}

TEST_F(PairCommandTest, LinkTooLongForAQrCode) {
    const std::string longName(3000, 'x');
    PairRun r = pair({"--name", longName});
    ASSERT_EQ(r.status, 1) << r.err;  // an error exit, not a signal
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("too long for a QR code"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    struct stat st {};
    EXPECT_NE(::stat(pairingFile().c_str(), &st), 0) << "no window is left open";

    // The JSON form has no such limit.
    PairRun json = pair({"--json", "--name", longName});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(activePairingSecret());
}

TEST_F(PairCommandTest, CorruptIdentityIsAFatalError) {
    ::mkdir(env.stateDir().c_str(), 0700);
    test::spit(env.stateDir() + "/identity", "0123\n");
    PairRun r = pair({"--json"});
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        r.err, m,
        std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d corrupt identity file " +
                   env.stateDir() + "/identity\n")))
        << r.err;
    EXPECT_EQ(slurp(env.stateDir() + "/identity"), "0123\n");
}

}  // namespace
}  // namespace ostrel
