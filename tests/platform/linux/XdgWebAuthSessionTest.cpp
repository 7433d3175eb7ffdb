/*
 * Runs XdgWebAuthSession with small shell scripts in the place of the browser opener. A session is
 * started as a coroutine on an io_context that moves only while runUntil drives it, and the test
 * then ends the wait from outside: by delivering a callback URL, by cancelling, or through an
 * opener that fails. The result lands in an Outcome, whose flag tells the test when to look. The
 * first test also checks the private page file that is handed to the opener and its removal
 * afterwards.
 */
#include "platform/linux/XdgWebAuthSession.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "shared/util/DomainError.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::runUntil;
using testing::TempFolder;

// An opener that writes each argument on a line of its own, then exits
// with the given status.
fs::path writeOpener(const TempFolder& temp, int status) {
    auto path = temp / ("opener-" + std::to_string(status));
    // The script appends one line per argument, so an address split in two would show up as two
    // lines.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (temp / "opened").string()
                        << "\"; done\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string readAll(const fs::path& path) {
    // A missing file reads as an empty string, which lets a test poll before the opener has run.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    bool done = false;
    WebAuthCompletion completion;
};

// Only queues the coroutine; nothing happens until the io_context runs. The session and the
// outcome are held by reference and must outlive it, while the URL is copied.
void startSession(asio::io_context& io, XdgWebAuthSession& session, std::string url, Outcome& out) {
    asio::co_spawn(
        io,
        [&session, &out, url]() -> asio::awaitable<void> {
            out.completion = co_await session.start(url, "com.bexil.macos");
            // Set after the completion is stored, so a poll that sees the flag can read the
            // result.
            out.done = true;
        },
        asio::detached);
}

// The completion must hold an error, since rethrowing a null exception pointer is undefined. An
// exception of another type gives -99, which matches none of the expected codes.
int errorCode(const WebAuthCompletion& completion) {
    try {
        std::rethrow_exception(completion.error);
    } catch (const DomainError& e) {
        EXPECT_EQ(e.domain(), kWebAuthErrorDomain);
        return e.code();
    } catch (...) {
        return -99;
    }
}

TEST(XdgWebAuthSessionTest, OpensThePageAsOneArgumentAndWaitsForTheCallback) {
    TempFolder temp;
    asio::io_context io;
    XdgWebAuthSession session(io.get_executor(), writeOpener(temp, 0).string());
    // Shell metacharacters stay inside the one argument.
    std::string page = "http://127.0.0.1:1/auth/v1/authorize?provider=github&x=$(touch pwned);`id`";
    Outcome out;
    startSession(io, session, page, out);
    // The opener creates its file before it writes the line.
    ASSERT_TRUE(runUntil(io, [&] { return readAll(temp / "opened").ends_with("\n") && session.isWaiting(); }));
    // The browser's command line names a private page, never the address
    // with its challenge: another account reads that line, not the page.
    auto opened = readAll(temp / "opened");
    ASSERT_EQ(opened.rfind("file:///", 0), 0u) << opened;
    fs::path file = opened.substr(7, opened.size() - 8);
    EXPECT_EQ(opened.find("authorize"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto html = readAll(file);
    // The address sits in an HTML attribute, so its ampersand is escaped there; the other
    // characters need no change.
    const std::string escaped = "http://127.0.0.1:1/auth/v1/authorize?provider=github&amp;x=$(touch pwned);`id`";
    EXPECT_NE(html.find("content=\"0;url=" + escaped + "\""), std::string::npos) << html;
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    EXPECT_FALSE(session.deliver("bexil://pair?m=1&t=2"));  // another scheme
    EXPECT_TRUE(session.deliver("com.bexil.macos://login-callback?code=abc"));
    // The first delivery ended the wait, so a second callback finds nobody waiting and cannot
    // replace the result.
    EXPECT_FALSE(session.deliver("com.bexil.macos://login-callback?code=again"));
    ASSERT_TRUE(runUntil(io, [&] { return out.done; }));
    EXPECT_EQ(out.completion.callbackUrl, "com.bexil.macos://login-callback?code=abc");
    EXPECT_FALSE(out.completion.error);
    // The page goes with the sign-in.
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(XdgWebAuthSessionTest, EndsWithAnErrorWhenNoBrowserOpens) {
    TempFolder temp;
    asio::io_context io;
    // This opener starts but exits with status 3; the one further down cannot be started at all.
    // Both must end the wait with the same code, or the user would wait for a page that never
    // came.
    XdgWebAuthSession failing(io.get_executor(), writeOpener(temp, 3).string());
    Outcome out;
    startSession(io, failing, "https://example.invalid/", out);
    ASSERT_TRUE(runUntil(io, [&] { return out.done; }));
    EXPECT_FALSE(out.completion.callbackUrl);
    EXPECT_EQ(errorCode(out.completion), kWebAuthPresentationFailed);

    XdgWebAuthSession missing(io.get_executor(), (temp / "no-such-opener").string());
    Outcome out2;
    startSession(io, missing, "https://example.invalid/", out2);
    ASSERT_TRUE(runUntil(io, [&] { return out2.done; }));
    EXPECT_EQ(errorCode(out2.completion), kWebAuthPresentationFailed);
}

TEST(XdgWebAuthSessionTest, CancelEndsTheWaitAsClosedByTheUser) {
    TempFolder temp;
    asio::io_context io;
    XdgWebAuthSession session(io.get_executor(), writeOpener(temp, 0).string());
    Outcome out;
    startSession(io, session, "https://example.invalid/", out);
    // The coroutine has only been queued so far, so it must reach its wait before there is
    // anything to cancel.
    ASSERT_TRUE(runUntil(io, [&] { return session.isWaiting(); }));
    session.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return out.done; }));
    EXPECT_EQ(errorCode(out.completion), kWebAuthCanceledLogin);
    EXPECT_FALSE(session.isWaiting());
}

}  // namespace
}  // namespace bexil
