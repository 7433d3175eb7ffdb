#pragma once

#include "support/LoopbackHttpClient.hpp"
#include "support/standin/StandinBackend.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <string>
#include <string_view>

namespace bexil::testing {

// Percent-encodes everything but the unreserved characters, as a careful
// client encodes query values.
inline std::string encodeQueryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be undefined for isalnum and would index
    // outside kHex. For example, '&' is 0x26, so its halves 2 and 6 give "%26".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A running stand-in backend on an ephemeral port, and requests to it that
// carry the anonymous key the way the backend client does.
class StandinFixture : public ::testing::Test {
protected:
    void SetUp() override { backend.start(); }

    struct Account {
        std::string id, accessToken, refreshToken;
    };
    Account account(std::string_view email, std::string_view password = "secret-pass") {
        backend.createUser(email, password);
        auto session = backend.signIn(email, password);
        return Account{session.userId, session.accessToken, session.refreshToken};
    }

    // `bearer` empty: no Authorization header.
    HttpReply call(std::string_view method, std::string_view target, std::string_view bearer = {},
                   std::string_view body = {}, LoopbackHttpClient::Headers extra = {}) {
        // Extra headers are appended after these, not merged, so passing another apikey sends two
        // of them instead of replacing the first.
        LoopbackHttpClient::Headers headers{{"apikey", backend.anonKey()}};
        if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        for (auto& header : extra) headers.push_back(header);
        return LoopbackHttpClient(backend.port()).send(method, target, headers, body);
    }

    HttpReply callJson(std::string_view method, std::string_view target, std::string_view bearer,
                       const boost::json::value& body, LoopbackHttpClient::Headers extra = {}) {
        return call(method, target, bearer, boost::json::serialize(body), std::move(extra));
    }

    StandinBackend backend;
};

inline const LoopbackHttpClient::Headers kRepresentation{{"Prefer", "return=representation"}};
inline const LoopbackHttpClient::Headers kSingleObject{{"Accept", "application/vnd.pgrst.object+json"}};

}  // namespace bexil::testing
