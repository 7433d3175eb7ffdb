#include "daemon/sessions/ShellSessionRegistry.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/linux/FifoPrivateInput.hpp"
#include "platform/linux/PosixProcessLauncher.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"

namespace bexil::terminal {
namespace {

namespace asio = boost::asio;
using bexil::testing::runAwaitable;
using bexil::testing::runUntil;
using bexil::testing::TempFolder;

class ShellSessionRegistryTest : public ::testing::Test {
protected:
    TerminalSession::Services services() {
        HostEnvironment host = HostEnvironment::current();
        host.homeDirectory = home.path().string();
        host.variables["HOME"] = home.path().string();
        host.variables["ZDOTDIR"] = home.path().string();
        return TerminalSession::Services{launcher, inputs, host, io.get_executor()};
    }

    asio::io_context io;
    TempFolder home{"bexil-registry-home"};
    TempFolder inputBase{"bexil-inputs"};
    PosixProcessLauncher launcher;
    FifoPrivateInputFactory inputs{inputBase.path().string()};
    ShellSessionRegistry registry{io.get_executor(), services()};
};

TEST_F(ShellSessionRegistryTest, FindsSessionsByIdAndSkipsUnknownOnes) {
    auto session = runAwaitable(io, registry.create("A", std::nullopt));
    std::string output;
    session->setOnPacedOutput([&](std::string_view text, SendReceipt) { output += text; });

    EXPECT_EQ(runAwaitable(io, registry.find("A")), session);
    EXPECT_EQ(runAwaitable(io, registry.find("missing")), nullptr);
    EXPECT_TRUE(runAwaitable(io, registry.send("A", "echo via-registry")));
    EXPECT_FALSE(runAwaitable(io, registry.send("missing", "echo nothing")));
    EXPECT_FALSE(runAwaitable(io, registry.interrupt("missing")));
    EXPECT_TRUE(runUntil(io, [&] { return output == "via-registry\n"; }));
    EXPECT_EQ(runAwaitable(io, registry.sessionCount()), 1u);

    // A second owner's insert under its own id is found from either side.
    auto other = TerminalSession::create("B", std::nullopt, services());
    runAwaitable(io, registry.insert("B", other));
    EXPECT_EQ(runAwaitable(io, registry.find("B")), other);
    runAwaitable(io, registry.remove("B"));
}

TEST_F(ShellSessionRegistryTest, RemovingTerminatesOnceAndForgets) {
    auto session = runAwaitable(io, registry.create("A", std::nullopt));
    EXPECT_TRUE(runAwaitable(io, registry.remove("A")));
    EXPECT_FALSE(runAwaitable(io, registry.remove("A")));
    EXPECT_EQ(runAwaitable(io, registry.find("A")), nullptr);
    EXPECT_TRUE(runUntil(io, [&] { return !session->isRunning(); }));
}

TEST_F(ShellSessionRegistryTest, ALaunchFailureRegistersNothing) {
    auto s = services();
    s.shell = "/nonexistent/shell";
    ShellSessionRegistry failing(io.get_executor(), s);
    EXPECT_THROW(runAwaitable(io, failing.create("A", std::nullopt)), LaunchError);
    EXPECT_EQ(runAwaitable(io, failing.sessionCount()), 0u);
}

}  // namespace
}  // namespace bexil::terminal
