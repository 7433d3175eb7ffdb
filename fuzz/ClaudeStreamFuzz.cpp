// Claude Code's stream-json output as the session reads it: the chunks of
// the CLI's standard output go through the session's line buffer and event
// handling (assistant text, tool calls, results with usage, control requests
// for permissions, questions), with every callback installed. No CLI is
// started; the chunks stand for its output. The input is cut at "|||" into
// the chunks.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "FuzzInput.hpp"
#include "daemon/agents/ClaudeCodeSession.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"

using namespace bexil;
using namespace bexil::agents;

namespace {

struct Fixture {
    boost::asio::io_context io;
    PosixProcessLauncher launcher;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto mode = input.selector() % 2 ? PermissionMode::safe : PermissionMode::dangerous;
    auto& f = fixture();
    auto session = ClaudeCodeSession::create("FUZZ", "/tmp", std::nullopt, mode,
                                             ClaudeCodeSession::Dependencies{f.io.get_executor(), f.launcher, {}});
    auto setup = [&]() -> boost::asio::awaitable<void> {
        co_await session->setCallbacks([](const std::string&) {}, [](const std::string&) {});
        co_await session->setStatusUpdateHandler([](const std::string&, std::int64_t, std::int64_t, std::int64_t) {});
        co_await session->setSessionIdHandler([](const std::string&) {});
        co_await session->setAskUserHandler([](const std::string&, const std::vector<std::string>&) {});
        co_await session->setFailureHandler([](const std::string&) {});
        co_await session->setPermissionRequestHandler(
            [](const std::string&, const std::string&, const boost::json::object&) {});
    };
    boost::asio::co_spawn(f.io, setup(), boost::asio::detached);
    f.io.run();
    f.io.restart();
    for (auto chunk : input.pieces()) session->processOutput(chunk);
    session->flushLineBuffer();
    f.io.poll();
    f.io.restart();
    return 0;
}
