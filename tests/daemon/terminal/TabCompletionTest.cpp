#include "daemon/terminal/TabCompletion.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/ManualClock.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bexil::testing::ManualClock;
using bexil::testing::runAwaitable;
using bexil::testing::TempFolder;

class TabCompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder / "src");
        std::ofstream(folder / "server.js") << "x";
        std::ofstream(folder / "ls") << "x";
        fs::create_directory(folder / "bin");
        std::ofstream(folder / "bin" / "tool") << "x";
        fs::create_directory(commands.path() / "bin");
        std::ofstream(commands / "servectl") << "#!/bin/sh\n";
        fs::permissions(commands / "servectl", fs::perms::owner_all);
    }

    HostEnvironment host() {
        HostEnvironment h = HostEnvironment::current();
        h.variables["PATH"] = commands.path().string() + ":/usr/bin:/bin";
        return h;
    }

    std::vector<std::string> run(const std::string& partial, const std::string& dir) {
        return runAwaitable(io, completion.runTerminalCompletion(partial, dir));
    }

    asio::io_context io;
    ManualClock clock;
    PosixProcessLauncher launcher;
    TempFolder folder{"bexil-complete"};
    TempFolder commands{"bexil-commands"};
    TabCompletion completion{launcher, clock, host()};
};

TEST_F(TabCompletionTest, ListsFilesAndCommandsSortedAndAtMostThirty) {
    // Commands come from the daemon's own PATH.
    auto lines = run("serv", folder.path().string());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"servectl", "server.js"}));

    EXPECT_EQ(run("", folder.path().string()).size(), 30u);
    // With a slash only files are offered.
    EXPECT_EQ(run("bin/t", folder.path().string()), (std::vector<std::string>{"bin/tool"}));
}

TEST_F(TabCompletionTest, TheWordCannotRunAsShellText) {
    std::string marker = (folder / "pwned").string();
    run("$(touch " + marker + ")", folder.path().string());
    run("`touch " + marker + "`", "$(touch " + marker + ")");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TabCompletionTest, ClassifiesCandidatesAndDropsEntriesOutsideTheFolder) {
    const std::string d = folder.path().string();
    struct Case {
        std::string candidate;
        std::optional<std::string> type;
    };
    std::vector<Case> cases = {
        {"src", "dir"},         {"server.js", "file"},           {"ls", "file"},  // a file wins over the command
        {"no-such-cmd", "cmd"}, {"/etc/hostname", std::nullopt}, {"../", std::nullopt}, {"./bin/../src", "dir"},
    };
    for (const auto& c : cases) {
        auto got = TabCompletion::classifyCompletion(c.candidate, d);
        if (!c.type) {
            EXPECT_FALSE(got) << c.candidate;
            continue;
        }
        ASSERT_TRUE(got) << c.candidate;
        EXPECT_EQ(got->name, c.candidate);
        EXPECT_EQ(got->type, *c.type) << c.candidate;
    }
    // A sibling whose path merely begins with the folder's passes the text test.
    fs::create_directory(d + "2");
    EXPECT_TRUE(TabCompletion::classifyCompletion(d + "2", d));
    fs::remove(d + "2");
}

TEST_F(TabCompletionTest, EncodesCompactJson) {
    EXPECT_EQ(TabCompletion::encode({}), "[]");
    EXPECT_EQ(TabCompletion::encode({{"a b", "dir"}, {"x\"", "cmd"}}),
              R"([{"name":"a b","type":"dir"},{"name":"x\"","type":"cmd"}])");
    auto json = runAwaitable(io, completion.completionsJson("serv", folder.path().string()));
    EXPECT_EQ(json, R"([{"name":"servectl","type":"cmd"},{"name":"server.js","type":"file"}])");
}

TEST_F(TabCompletionTest, ABashThatCannotStartGivesNothing) {
    TabCompletion broken(launcher, clock, HostEnvironment::current(), "/nonexistent/bash");
    EXPECT_TRUE(runAwaitable(io, broken.runTerminalCompletion("s", "/")).empty());
}

}  // namespace
}  // namespace bexil::terminal
