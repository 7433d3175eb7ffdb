/*
 * Calls parseCommandLine directly and checks which alternative of the returned variant comes back,
 * with the options it carries. One test takes lines that are accepted, the other a table of lines
 * that must all give UsageError, so a bad line is an ordinary return value here. No process is
 * started and the tests share no state.
 */
#include "app/CommandLine.hpp"

#include <gtest/gtest.h>

namespace bexil {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineTest, ReadsEachCommandAndItsOptions) {
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parseCommandLine({"--version"})));
    EXPECT_TRUE(std::holds_alternative<SignOut>(parseCommandLine({"sign-out"})));

    auto signIn = parseCommandLine({"sign-in", "--email", "a@b.test"});
    // The alternative is asserted before std::get, which throws when the variant holds another
    // one.
    ASSERT_TRUE(std::holds_alternative<SignIn>(signIn));
    EXPECT_EQ(std::get<SignIn>(signIn).email, "a@b.test");
    // An option's value may follow as the next argument or after an equals sign; this line and the
    // sign-in above cover one form each.
    auto signUp = parseCommandLine({"sign-up", "--email=c@d.test"});
    ASSERT_TRUE(std::holds_alternative<SignUp>(signUp));
    EXPECT_EQ(std::get<SignUp>(signUp).email, "c@d.test");

    // No arguments: the application, windowed where a display is open.
    EXPECT_TRUE(std::holds_alternative<RunApplication>(parseCommandLine({})));
    auto plain = parseCommandLine({"--headless"});
    ASSERT_TRUE(std::holds_alternative<RunHeadless>(plain));
    // The port that holds when no --lan-port is given; the windowed form below has the same
    // default.
    EXPECT_EQ(std::get<RunHeadless>(plain).options.lanPort, 8642);
    EXPECT_FALSE(std::get<RunHeadless>(plain).options.pair);

    auto headless = parseCommandLine({"--headless", "--lan-port", "0", "--pair", "--lan-address=10.1.2.3"});
    ASSERT_TRUE(std::holds_alternative<RunHeadless>(headless));
    const auto& options = std::get<RunHeadless>(headless).options;
    // Zero is a port the user may ask for, and must not be mistaken for "not given" and replaced
    // by 8642.
    EXPECT_EQ(options.lanPort, 0);
    EXPECT_TRUE(options.pair);
    EXPECT_EQ(options.lanAddress, "10.1.2.3");

    // The LAN options alone: the application, windowed where a display is
    // open, on that port and address either way.
    auto windowed = parseCommandLine({"--lan-port", "9000", "--lan-address=192.168.7.2"});
    ASSERT_TRUE(std::holds_alternative<RunApplication>(windowed));
    EXPECT_EQ(std::get<RunApplication>(windowed).options.lanPort, 9000);
    EXPECT_EQ(std::get<RunApplication>(windowed).options.lanAddress, "192.168.7.2");
    EXPECT_FALSE(std::get<RunApplication>(windowed).options.pair);
    EXPECT_EQ(std::get<RunApplication>(parseCommandLine({})).options.lanPort, 8642);
    // Without the option the address stays unset, which callers can tell from an address that was
    // given.
    EXPECT_FALSE(std::get<RunApplication>(parseCommandLine({})).options.lanAddress);
    // Printing a pairing is the daemon's without windows.
    EXPECT_TRUE(std::holds_alternative<RunHeadless>(parseCommandLine({"--lan-port", "0", "--pair"})));

    // The link is kept whole, query included, since the code in it is needed later.
    auto url = parseCommandLine({"com.bexil.macos://login-callback?code=abc"});
    ASSERT_TRUE(std::holds_alternative<OpenUrl>(url));
    EXPECT_EQ(std::get<OpenUrl>(url).url, "com.bexil.macos://login-callback?code=abc");
}

TEST(CommandLineTest, RefusesWhatItCannotUse) {
    const std::vector<Args> refused = {
        {"sign-in"},
        {"sign-in", "--email"},
        {"sign-in", "--email", ""},
        {"sign-up", "--email", "a@b.test", "extra"},
        {"sign-out", "now"},
        {"--headless", "--lan-port"},
        {"--headless", "--lan-port", "65536"},
        {"--headless", "--lan-port", "80x"},
        {"--headless", "--lan-address", "192.168.1"},
        {"--headless", "--lan-address", "192.168.01.2"},
        {"--headless", "--lan-address", "fe80::1"},
        {"--headless", "--verbose"},
        {"--lan-port"},
        {"--lan-port", "65536"},
        {"--lan-address", "fe80::1"},
        {"--lan-port", "9000", "--verbose"},
        {"launch"},
        {"com.bexil.macos://a", "com.bexil.macos://b"},
    };
    for (const auto& arguments : refused) {
        std::string line;
        for (const auto& a : arguments) line += a + " ";
        EXPECT_TRUE(std::holds_alternative<UsageError>(parseCommandLine(arguments))) << line;
    }
}

}  // namespace
}  // namespace bexil
