#include "daemon/core/AgentServices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>

#include "daemon/core/CoreTestUtil.hpp"

namespace bexil {
namespace {

bool installed(BasicAgentServices& services) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, services.isOpenClawInstalled(), boost::asio::use_future);
    io.run();
    return result.get();
}

TEST(AgentServicesTest, OpenClawCountsAsInstalledOnlyAsAnExecutableFileInTheHome) {
    testing::ScopedTempDir home;
    BasicAgentServices services(home.path());
    auto candidates = services.openClawCandidates();
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[2], home.path() / ".openclaw/bin/openclaw");
    EXPECT_EQ(candidates[3], home.path() / ".local/bin/openclaw");
    if (std::filesystem::exists(candidates[0]) || std::filesystem::exists(candidates[1]))
        GTEST_SKIP() << "OpenClaw is installed system-wide here";

    EXPECT_FALSE(installed(services));
    auto program = home.path() / ".local/bin/openclaw";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    EXPECT_FALSE(installed(services)) << "not executable";
    std::filesystem::permissions(program, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    EXPECT_TRUE(installed(services));
    std::filesystem::remove(program);
    std::filesystem::create_directories(home.path() / ".openclaw/bin/openclaw");
    EXPECT_FALSE(installed(services)) << "a folder is no program";
}

}  // namespace
}  // namespace bexil
