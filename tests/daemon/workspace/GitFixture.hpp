/*
 * Gives each test a fresh repository and a full chain of runners to reach it. Set-up goes through
 * git(), which blocks on a shell command, while run() and await() drive the asynchronous code on
 * io_ until its result is there. Both ways use the same environment(), so the machine's own git
 * settings stay out of either. The members build on each other, so their order of declaration
 * matters.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "daemon/core/ChildRunner.hpp"
#include "daemon/workspace/GitCommandRunner.hpp"
#include "daemon/workspace/ProcessRunner.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "AwaitReply.hpp"
#include "support/RunAwaitable.hpp"
#include "shared/util/ShellQuoting.hpp"
#include "support/TempFolder.hpp"

namespace bexil::workspace::testing {

// A temp folder with a real git repository in "repo", git configured by
// environment only (a private HOME), and the runner under test.
class GitFixture : public ::testing::Test {
protected:
    GitFixture() {
        // Both folders must exist before git first runs, since it uses one as HOME and starts in
        // the other. Naming the branch keeps tests independent of git's default.
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(repo());
        git({"init", "-q", "-b", "main"});
    }

    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path repo() const { return temp_ / "repo"; }

    // LC_ALL=C keeps git's messages in English, which tests search for. The names and addresses
    // let commits work without a configured user.
    EnvironmentMap environment() const {
        return {{"HOME", home().string()},
                {"PATH", "/usr/bin:/bin"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_AUTHOR_NAME", "Tester"},
                {"GIT_AUTHOR_EMAIL", "tester@example.com"},
                {"GIT_COMMITTER_NAME", "Tester"},
                {"GIT_COMMITTER_EMAIL", "tester@example.com"},
                {"LC_ALL", "C"}};
    }

    // Runs git synchronously for set-up; fails the test when git fails.
    std::string git(const std::vector<std::string>& args, const std::filesystem::path& in = {}) {
        std::string command;
        // The assignments come before the command and add to the inherited environment. Only the
        // values are quoted.
        for (const auto& [k, v] : environment()) command += k + "=" + shellQuoted(v) + " ";
        command += "git -C " + shellQuoted((in.empty() ? repo() : in).string());
        for (const auto& a : args) command += " " + shellQuoted(a);
        auto outFile = temp_ / "out.txt";
        // Error output lands in the returned text as well. The file lies outside the repository,
        // so it never shows up as untracked.
        command += " >" + shellQuoted(outFile.string()) + " 2>&1";
        int rc = std::system(command.c_str());
        std::ifstream in2(outFile);
        std::string out((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
        // A failure is recorded but does not stop the test. The returned text keeps git's trailing
        // newline.
        EXPECT_EQ(rc, 0) << command << "\n" << out;
        return out;
    }

    void write(const std::string& relative, const std::string& content) {
        auto p = repo() / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& relative) {
        std::ifstream in(repo() / relative, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Allowing empty commits lets a test add history without changing a file.
    void commitAll(const std::string& message) {
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "-m", message});
    }

    GitResult run(std::vector<std::string> args, std::string folder = {}) {
        if (folder.empty()) folder = repo().string();
        return bexil::testing::runAwaitable(io_, git_.runGitCommand(std::move(args), std::move(folder)));
    }

    template <class T>
    T await(boost::asio::awaitable<T> task) {
        return awaitOn(io_, std::move(task));
    }

    // Declared first and so destroyed last, after the runners that work inside it.
    bexil::testing::TempFolder temp_{"bexil-git"};
    // Before the loops: a child's handle that a loop still holds times its
    // end on it.
    SystemClock clock_;
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    // The daemon's own runner, which paces every child it starts.
    ChildRunner launcher_{std::make_shared<PosixProcessLauncher>(), clock_};
    // Takes launcher_ and is itself taken by git_, so these three must keep their order.
    ProcessRunner processes_{launcher_, pool_.get_executor(), clock_};
    GitCommandRunner git_{processes_, ToolPaths{}, environment()};
};

}  // namespace bexil::workspace::testing
