// The pairing window, the pair link and the terminal QR code, in an isolated home directory.
#include "daemon/e2e/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/app/qr_render.h"
#include "daemon/e2e/handshake.h"
#include "daemon/e2e/identity.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "daemon/platform/base/unix_time.h"
#include "tests/daemon/e2e/phone_mirror.h"
#include "tests/support/test_env.h"

namespace ostrel {
namespace {

using test::slurp;
using test::spit;

// The pair link's payload as JSON text.
std::string payloadText(const std::string& link) {
    EXPECT_EQ(link.rfind("ostrel://pair?p=", 0), 0u) << link;
    auto raw = unbase64url(std::string_view(link).substr(16));
    EXPECT_TRUE(raw) << link;
    return raw ? toString(*raw) : "";
}

class PairingTest : public ::testing::Test {
  protected:
    test::TestEnv env;
    std::string file() const { return env.stateDir() + "/pairing"; }
};

TEST_F(PairingTest, LinkCarriesTheWindow) {
    const std::int64_t before = unixSeconds();
    auto link = newPairLink("ws://127.0.0.1:9800", "dev<box>");
    const std::int64_t after = unixSeconds();
    ASSERT_TRUE(link) << link.message();
    auto id = loadOrCreateIdentity();
    ASSERT_TRUE(id);
    EXPECT_EQ(link->room, roomID(id->pub));
    EXPECT_EQ(pairingPath(), file());

    // The window file: compact JSON, "s" then "exp", no newline, mode 0600.
    auto window = jsonParse(slurp(file()));
    ASSERT_TRUE(window && window->is_object());
    std::string secret = (*window)["s"];
    std::int64_t exp = (*window)["exp"];
    EXPECT_EQ(slurp(file()), "{\"s\":\"" + secret + "\",\"exp\":" + std::to_string(exp) + "}");
    EXPECT_GE(exp, before + 600);
    EXPECT_LE(exp, after + 600);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(unbase64url(secret)->size(), 32u);

    // The payload: members v, r, n, d, s, exp in this order, compact, with < and > escaped.
    EXPECT_EQ(payloadText(link->link),
              "{\"v\":1,\"r\":\"ws://127.0.0.1:9800\",\"n\":\"dev\\u003cbox\\u003e\",\"d\":\"" +
                  base64url(id->pub) + "\",\"s\":\"" + secret +
                  "\",\"exp\":" + std::to_string(exp) + "}");
    EXPECT_EQ(*activePairingSecret(), *unbase64url(secret));
}

TEST_F(PairingTest, WindowIsOpenUpToAndIncludingItsLastSecond) {
    auto link = newPairLink("ws://r", "m");
    ASSERT_TRUE(link);
    std::int64_t exp = (*jsonParse(slurp(file())))["exp"];
    EXPECT_TRUE(activePairingSecretAt(exp - 600));
    EXPECT_TRUE(activePairingSecretAt(exp));
    EXPECT_FALSE(activePairingSecretAt(exp + 1));
    // An expired window stays on disk until it is replaced or used.
    EXPECT_TRUE(test::slurp(file()).size() > 0);
}

TEST_F(PairingTest, DamagedWindowsAreNoWindow) {
    ::mkdir(env.stateDir().c_str(), 0700);
    const std::string s32 = base64url(Bytes(32, 7));
    const std::string later = std::to_string(unixSeconds() + 100);
    struct Case {
        const char* name;
        std::string content;
        bool open;
    } cases[] = {
        {"valid", "{\"s\":\"" + s32 + "\",\"exp\":" + later + "}", true},
        {"member names in another case", "{\"S\":\"" + s32 + "\",\"EXP\":" + later + "}", true},
        {"unknown members", "{\"x\":[1],\"s\":\"" + s32 + "\",\"exp\":" + later + "}", true},
        {"not JSON", "s=" + s32, false},
        {"truncated", "{\"s\":\"" + s32 + "\",\"exp\":", false},
        {"31-byte secret", "{\"s\":\"" + base64url(Bytes(31, 7)) + "\",\"exp\":" + later + "}",
         false},
        {"33-byte secret", "{\"s\":\"" + base64url(Bytes(33, 7)) + "\",\"exp\":" + later + "}",
         false},
        {"padded secret", "{\"s\":\"" + s32 + "=\",\"exp\":" + later + "}", false},
        {"standard base64", "{\"s\":\"" + std::string(42, '+') + "A\",\"exp\":" + later + "}",
         false},
        {"no secret", "{\"exp\":" + later + "}", false},
        {"no expiry", "{\"s\":\"" + s32 + "\"}", false},
        {"expiry as text", "{\"s\":\"" + s32 + "\",\"exp\":\"" + later + "\"}", false},
        {"fractional expiry", "{\"s\":\"" + s32 + "\",\"exp\":" + later + ".5}", false},
        {"array", "[]", false},
        {"null", "null", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        spit(file(), c.content);
        auto secret = activePairingSecret();
        EXPECT_EQ(static_cast<bool>(secret), c.open) << c.name;
        if (secret) {
            EXPECT_EQ(*secret, Bytes(32, 7)) << c.name;
        }
    }
}

TEST_F(PairingTest, NewLinkReplacesTheWindowAndBurningClosesIt) {
    auto first = newPairLink("ws://r", "m");
    ASSERT_TRUE(first);
    Bytes firstSecret = *activePairingSecret();
    auto second = newPairLink("ws://r", "m");
    ASSERT_TRUE(second);
    Bytes secondSecret = *activePairingSecret();
    EXPECT_NE(firstSecret, secondSecret);
    EXPECT_NE(first->link, second->link);
    EXPECT_EQ(first->room, second->room);

    // The daemon opens pair requests with the secret of the open window only.
    auto id = loadOrCreateIdentity();
    test::PhoneMirror phone;
    auto stale =
        openPairRequest(*activePairingSecret(), id->pub, phone.pairRequest(firstSecret, id->pub));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.message(), "pair decrypt failed");
    auto fresh =
        openPairRequest(*activePairingSecret(), id->pub, phone.pairRequest(secondSecret, id->pub));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, phone.pub());

    burnPairingSecret();
    EXPECT_FALSE(activePairingSecret());
    struct stat st {};
    EXPECT_NE(::stat(file().c_str(), &st), 0);
    burnPairingSecret();  // a missing file is fine
}

TEST_F(PairingTest, CorruptIdentityWritesNoWindow) {
    ::mkdir(env.stateDir().c_str(), 0700);
    spit(env.stateDir() + "/identity", "not hex\n");
    auto link = newPairLink("ws://r", "m");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.message(), "corrupt identity file " + env.stateDir() + "/identity");
    struct stat st {};
    EXPECT_NE(::stat(file().c_str(), &st), 0);
}

// Splits the terminal QR text into rows of modules (true = dark); fails on any other content.
std::vector<std::vector<bool>> modules(const std::string& text) {
    std::vector<std::vector<bool>> rows;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::vector<bool> row;
        while (pos < text.size() && text[pos] != '\n') {
            std::string_view rest = std::string_view(text).substr(pos);
            if (rest.substr(0, kQrDarkCell.size()) == kQrDarkCell) {
                row.push_back(true);
            } else if (rest.substr(0, kQrLightCell.size()) == kQrLightCell) {
                row.push_back(false);
            } else {
                ADD_FAILURE() << "unexpected text at " << pos;
                return {};
            }
            pos += kQrDarkCell.size();
        }
        ++pos;
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(QrTerminal, CellsQuietZoneAndFinderPattern) {
    EXPECT_EQ(kQrDarkCell, "\x1b[40m  \x1b[0m");
    EXPECT_EQ(kQrLightCell, "\x1b[47m  \x1b[0m");
    auto qr = renderQrTerminal("ostrel://pair");
    ASSERT_TRUE(qr) << qr.message();
    EXPECT_EQ(qr->back(), '\n');
    auto rows = modules(*qr);
    // Version 1 is 21 modules wide, plus two light modules on every side.
    ASSERT_EQ(rows.size(), 25u);
    for (const auto& row : rows)
        ASSERT_EQ(row.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        for (int q : {0, 1, 23, 24}) {
            EXPECT_FALSE(rows[q][i]) << "quiet zone row " << q;
            EXPECT_FALSE(rows[i][q]) << "quiet zone column " << q;
        }
    }
    // The top-left finder pattern: a dark ring of 7 modules around a light ring and a dark core.
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(rows[2][2 + i]);
        EXPECT_TRUE(rows[8][2 + i]);
        EXPECT_TRUE(rows[2 + i][2]);
        EXPECT_TRUE(rows[2 + i][8]);
    }
    EXPECT_FALSE(rows[3][3]);
    EXPECT_TRUE(rows[5][5]);
}

TEST(QrTerminal, LargestInputFitsAndOneMoreByteIsAnError) {
    auto largest = renderQrTerminal(std::string(kQrMaxBytesLevelL, 'a'));
    ASSERT_TRUE(largest) << largest.message();
    EXPECT_EQ(modules(*largest).size(), 177u + 4u);  // version 40
    auto tooLong = renderQrTerminal(std::string(kQrMaxBytesLevelL + 1, 'a'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.message(), "qr: data of 2954 bytes is too long for a QR code (at most 2953)");
}

}  // namespace
}  // namespace ostrel
