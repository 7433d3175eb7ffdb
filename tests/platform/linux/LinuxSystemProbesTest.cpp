#include "platform/linux/LinuxSystemProbes.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

class LinuxSystemProbesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("bexil-probes-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void write(const fs::path& relative, std::string_view contents) {
        auto path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }

    LinuxSystemProbes probes(std::optional<std::string> architecture = "x86_64") {
        LinuxSystemProbes::Sources sources;
        sources.root = root_;
        sources.kernelHostName = [] { return std::optional<std::string>("kernel-host"); };
        sources.machineArchitecture = [architecture] { return architecture; };
        sources.interfaces = [this] { return interfaces_; };
        return LinuxSystemProbes(std::move(sources));
    }

    fs::path root_;
    std::optional<std::vector<NetworkInterfaceAddress>> interfaces_;
};

TEST_F(LinuxSystemProbesTest, HostNameIsThePrettyNameElseTheKernelName) {
    EXPECT_EQ(probes().hostName(), "kernel-host");
    write("etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\n");
    EXPECT_EQ(probes().hostName(), "Anna's Laptop");
    write("etc/machine-info", "PRETTY_HOSTNAME=\n");
    EXPECT_EQ(probes().hostName(), "kernel-host");
}

TEST(LinuxSystemProbesParsing, PrettyHostNameFromMachineInfo) {
    struct Case {
        const char* contents;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"PRETTY_HOSTNAME=Studio", "Studio"},
        {"PRETTY_HOSTNAME=\"Anna \\\"A\\\" B\"\n", "Anna \"A\" B"},
        {"PRETTY_HOSTNAME='C:\\\\ drive'\n", "C:\\\\ drive"},
        {"  PRETTY_HOSTNAME = \"Spaced\"  \r\n", "Spaced"},
        {"# PRETTY_HOSTNAME=Commented\nICON_NAME=computer", std::nullopt},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"PRETTY_HOSTNAMEX=Other\nXPRETTY_HOSTNAME=Other", std::nullopt},
        {"PRETTY_HOSTNAME=Büro-Mac ☕", "Büro-Mac ☕"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        EXPECT_EQ(prettyHostNameFromMachineInfo(c.contents), c.expected);
    }
}

TEST_F(LinuxSystemProbesTest, HardwareUuidFromMachineId) {
    EXPECT_EQ(probes().hardwareUUID(), std::nullopt);
    write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(probes().hardwareUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");

    struct Case {
        const char* contents;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"", std::nullopt},
        {"uninitialized\n", std::nullopt},
        {"3d1219c7c4c5404aaa1f6d2a48adfda", std::nullopt},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4a", std::nullopt},
        {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", std::nullopt},
        {"3d1219c7c4c5404aaa1f6d2a48adfdg4", std::nullopt},
        {"00000000000000000000000000000000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        EXPECT_EQ(uuidFromMachineId(c.contents), c.expected);
    }
}

TEST_F(LinuxSystemProbesTest, ModelIsProductNameWithMachineType) {
    EXPECT_EQ(probes().machineModelDescription(), "x86_64");
    write("sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9  \n");
    EXPECT_EQ(probes().machineModelDescription(), "ThinkPad X1 Carbon Gen 9 (x86_64)");
    EXPECT_EQ(probes("aarch64").machineModelDescription(), "ThinkPad X1 Carbon Gen 9 (aarch64)");
    EXPECT_EQ(probes(std::nullopt).machineModelDescription(), std::nullopt);
    write("sys/class/dmi/id/product_name", " \n");
    EXPECT_EQ(probes().machineModelDescription(), "x86_64");
}

TEST_F(LinuxSystemProbesTest, AddressIsTheFirstPrivateIPv4OfAnUpInterface) {
    EXPECT_EQ(probes().localIPAddress(), std::nullopt);

    struct Case {
        const char* name;
        std::vector<NetworkInterfaceAddress> list;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"empty list", {}, std::nullopt},
        {"loopback only", {{"lo", true, true, ip(127, 0, 0, 1)}}, std::nullopt},
        {"private on a loopback-flagged interface", {{"lo", true, true, ip(10, 0, 0, 1)}}, std::nullopt},
        {"interface down", {{"eth0", false, false, ip(192, 168, 1, 5)}}, std::nullopt},
        {"IPv6 entry only", {{"eth0", true, false, std::nullopt}}, std::nullopt},
        {"public address only", {{"eth0", true, false, ip(203, 0, 113, 9)}}, std::nullopt},
        {"link-local and carrier-grade NAT are not private",
         {{"eth0", true, false, ip(169, 254, 3, 4)}, {"tun0", true, false, ip(100, 64, 0, 1)}},
         std::nullopt},
        {"172 edges",
         {{"a", true, false, ip(172, 15, 255, 255)},
          {"b", true, false, ip(172, 32, 0, 0)},
          {"c", true, false, ip(172, 31, 255, 254)}},
         "172.31.255.254"},
        {"first one wins",
         {{"lo", true, true, ip(127, 0, 0, 1)},
          {"eth0", true, false, std::nullopt},
          {"eth0", true, false, ip(10, 1, 2, 3)},
          {"wlan0", true, false, ip(192, 168, 0, 10)}},
         "10.1.2.3"},
        {"down interface skipped",
         {{"eth0", false, false, ip(10, 1, 2, 3)}, {"wlan0", true, false, ip(192, 168, 0, 10)}},
         "192.168.0.10"},
        {"172.16 lower edge", {{"docker0", true, false, ip(172, 16, 0, 1)}}, "172.16.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interfaces_ = c.list;
        EXPECT_EQ(probes().localIPAddress(), c.expected);
    }
}

TEST(LinuxSystemProbesReal, RealSourcesAnswerOnThisMachine) {
    LinuxSystemProbes probes;
    EXPECT_FALSE(probes.hostName().empty());
    auto model = probes.machineModelDescription();
    ASSERT_TRUE(model.has_value());
    EXPECT_FALSE(model->empty());
    // Whatever this machine's address is, it is private when there is one.
    if (auto address = probes.localIPAddress()) {
        EXPECT_TRUE(address->starts_with("10.") || address->starts_with("172.") || address->starts_with("192.168."))
            << *address;
    }
    if (auto uuid = probes.hardwareUUID()) {
        EXPECT_EQ(uuid->size(), 36u);
    }
}

}  // namespace
}  // namespace bexil
