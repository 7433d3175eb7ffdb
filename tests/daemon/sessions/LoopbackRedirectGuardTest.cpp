#include "daemon/sessions/LoopbackRedirectGuard.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace bexil::terminal {
namespace {

boost::urls::url parse(const char* text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

TEST(LoopbackRedirectGuardTest, AllowsOnlyHttpToLoopbackHosts) {
    LoopbackRedirectGuard guard;
    EXPECT_EQ(guard.allowedHosts().size(), 5u);
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:3000/x", true}, {"https://127.0.0.1/", true},        {"http://0.0.0.0:8080", true},
        {"http://[::1]:5173/", true},      {"http://192.168.1.5:3000/", false}, {"http://example.test/", false},
        {"file:///etc/passwd", false},     {"gopher://localhost/", false},      {"http://localhost.evil.test/", false},
        {"http:/nohost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.allowsUrl(parse(c.url)), c.allowed) << c.url;
}

TEST(LoopbackRedirectGuardTest, FollowsRedirectsOnlyWithinLoopback) {
    LoopbackRedirectGuard guard;
    auto from = parse("http://localhost:3000/a/b");
    EXPECT_EQ(guard.willPerformHTTPRedirection(from, "http://127.0.0.1:3001/c")->buffer(), "http://127.0.0.1:3001/c");
    EXPECT_EQ(guard.willPerformHTTPRedirection(from, "/login")->buffer(), "http://localhost:3000/login");
    EXPECT_EQ(guard.willPerformHTTPRedirection(from, "../up")->buffer(), "http://localhost:3000/up");
    EXPECT_FALSE(guard.willPerformHTTPRedirection(from, "https://example.test/"));
    EXPECT_FALSE(guard.willPerformHTTPRedirection(from, "//example.test/x"));
    EXPECT_FALSE(guard.willPerformHTTPRedirection(from, "file:///etc/passwd"));
    EXPECT_FALSE(guard.willPerformHTTPRedirection(from, "http://exa mple"));
}

}  // namespace
}  // namespace bexil::terminal
