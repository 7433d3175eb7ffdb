#include "shared/protocol/WSAction.hpp"

#include <cctype>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(WSActionTest, EveryActionRoundTripsAndIsDistinct) {
    std::set<std::string_view> wires, names;
    for (auto action : kAllWSActions) {
        auto wire = rawValue(action);
        EXPECT_EQ(actionFromRawValue(wire), action) << wire;
        wires.insert(wire);
        names.insert(caseName(action));
    }
    EXPECT_EQ(kAllWSActions.size(), 157u);
    EXPECT_EQ(wires.size(), kWSActionCount);
    EXPECT_EQ(names.size(), kWSActionCount);
    EXPECT_EQ(kAllWSActions.front(), WSAction::workspaceList);
    EXPECT_EQ(kAllWSActions.back(), WSAction::error);
}

// A wire string's case name is family and verb in lowerCamelCase, except
// for the few names the code reads differently.
std::string camelCaseOf(std::string_view wire) {
    static const std::map<std::string_view, std::string_view> families = {
        {"devtools", ""}, {"devserver", "devServer"}, {"hotreload", "hotReload"}, {"system_dialog", "systemDialog"}};
    static const std::map<std::string_view, std::string_view> whole = {
        {"security:rotate_machine_secret", "securityRotateSecret"},
        {"agents:slash_commands_request", "slashCommandsRequest"},
        {"agents:slash_commands", "slashCommandsDetected"},
    };
    if (auto it = whole.find(wire); it != whole.end()) return std::string(it->second);
    std::string family(wire.substr(0, wire.find(':')));
    std::string verb(wire.find(':') == std::string_view::npos ? "" : wire.substr(wire.find(':') + 1));
    std::string out;
    bool upper = false;
    auto add = [&](std::string_view words) {
        for (char c : words) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out.push_back(upper && !out.empty() ? static_cast<char>(std::toupper(c)) : c);
            upper = false;
        }
    };
    if (auto it = families.find(family); it != families.end())
        out = it->second;
    else
        add(family);
    upper = true;
    add(verb);
    return out;
}

TEST(WSActionTest, CaseNamesFollowFamilyAndVerb) {
    for (auto action : kAllWSActions) {
        auto wire = rawValue(action);
        EXPECT_EQ(caseName(action), camelCaseOf(wire)) << wire;
        bool shaped = wire.find(':') != std::string_view::npos || wire == "auth" || wire == "ping" || wire == "pong" ||
                      wire == "error";
        EXPECT_TRUE(shaped) << wire;
        for (char c : wire) EXPECT_TRUE(std::islower(c) || std::isdigit(c) || c == '_' || c == ':') << wire;
    }
    EXPECT_EQ(rawValue(WSAction::processList), "devtools:process_list");
    EXPECT_EQ(rawValue(WSAction::browserOpenUrl), "browser:open_url");
    EXPECT_EQ(rawValue(WSAction::openclawStatus), "openclaw:status");
    EXPECT_EQ(rawValue(WSAction::e2eKeyExchangeResponse), "e2e:key_exchange_response");
}

TEST(WSActionTest, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(actionFromRawValue("auth"), WSAction::auth);
    EXPECT_EQ(actionFromRawValue("auth:success"), WSAction::authSuccess);
    EXPECT_EQ(actionFromRawValue("auth:fail"), WSAction::authFail);
    EXPECT_EQ(actionFromRawValue("error"), WSAction::error);
    for (std::string_view text : {"", "auth:", "auth ", " auth", "GIT:DIFF", "Git:diff", " git:diff", "git:diff ",
                                  "git:diff\n", "git:blame", "git", "git:", ":diff", "gitDiff", "git_diff"}) {
        EXPECT_FALSE(actionFromRawValue(text)) << '"' << text << '"';
    }
    // A string that merely starts like a listed one is none.
    std::string withNul("ping\0", 5);
    EXPECT_FALSE(actionFromRawValue(withNul));
}

}  // namespace
}  // namespace bexil
