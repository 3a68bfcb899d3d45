// Checks a push request the way the relay does: member order, the room in the path, and the
// HMAC-SHA256 signature computed here with OpenSSL on its own.
#pragma once

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "daemon/platform/base/bytes.h"
#include "daemon/platform/base/encoding.h"
#include "daemon/platform/base/json.h"
#include "tests/daemon/notify/push_receiver.h"

namespace ostrel::test {

inline std::string expectedRoom(const Bytes& pub) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(pub.data(), pub.size(), d);
    return base64url(std::string_view(reinterpret_cast<const char*>(d), 16));
}

inline std::string expectedMac(const Bytes& key, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
    return base64url(std::string_view(reinterpret_cast<const char*>(out), len));
}

struct ExpectedPush {
    Bytes key;
    Bytes pub;
    std::string machine;
    std::string title;
    std::string body;
    std::vector<std::string> tokens;
    std::string pathPrefix = "/push/";  // what comes before the room in the request target
};

// Checks everything the relay relies on; returns the request's "ts".
inline std::int64_t checkPush(const ReceivedRequest& req, const ExpectedPush& want) {
    const std::string room = expectedRoom(want.pub);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, want.pathPrefix + room);
    EXPECT_EQ(req.contentType, "application/json");
    auto msg = jsonParse(req.body);
    if (!msg || !msg->is_object()) {
        ADD_FAILURE() << "push body is not a JSON object: " << req.body;
        return 0;
    }
    // Compact, with "<", ">" and "&" escaped, exactly as the daemon's writer produces it.
    EXPECT_EQ(req.body, jsonDump(*msg));
    std::vector<std::string> names;
    for (auto it = msg->begin(); it != msg->end(); ++it)
        names.push_back(it.key());
    EXPECT_EQ(names,
              (std::vector<std::string>{"body", "mac", "machine", "pub", "title", "tokens", "ts"}));
    EXPECT_EQ((*msg)["body"], want.body);
    EXPECT_EQ((*msg)["machine"], want.machine);
    EXPECT_EQ((*msg)["pub"], base64url(want.pub));
    EXPECT_EQ((*msg)["title"], want.title);
    EXPECT_EQ((*msg)["tokens"].get<std::vector<std::string>>(), want.tokens);
    if (!(*msg)["ts"].is_number_integer()) {
        ADD_FAILURE() << "ts is not an integer: " << req.body;
        return 0;
    }
    auto ts = (*msg)["ts"].get<std::int64_t>();
    std::string text = room + "\n" + std::to_string(ts) + "\n" + want.title + "\n" + want.body;
    EXPECT_EQ((*msg)["mac"], expectedMac(want.key, text)) << "signature does not verify";
    EXPECT_EQ((*msg)["mac"].get<std::string>().size(), 43u);
    return ts;
}

}  // namespace ostrel::test
