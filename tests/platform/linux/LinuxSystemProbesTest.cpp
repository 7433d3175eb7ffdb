#include "platform/linux/LinuxSystemProbes.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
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
        sources.routeTable = [this] { return routes_; };
        return LinuxSystemProbes(std::move(sources));
    }

    fs::path root_;
    std::optional<std::vector<NetworkInterfaceAddress>> interfaces_;
    std::optional<std::string> routes_;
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

// /proc/net/route text: the header, then one line per route.
std::string routeTable(const std::vector<std::string>& routes) {
    std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const auto& route : routes) text += route + "\n";
    return text;
}
// A default route through `name` with that metric (flags: up, gateway).
std::string defaultVia(const std::string& name, int metric = 0, const char* flags = "0003") {
    return name + "\t00000000\t0102A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0";
}
// A route to the local /24 of `name`, not a default one.
std::string subnetOf(const std::string& name) {
    return name + "\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
}

TEST_F(LinuxSystemProbesTest, AddressIsThatOfTheDefaultRouteElseOfTheFirstRealInterface) {
    EXPECT_EQ(probes().localIPAddress(), std::nullopt);

    const std::vector<NetworkInterfaceAddress> lan = {
        {"lo", true, true, ip(127, 0, 0, 1)},
        {"docker0", true, false, ip(172, 17, 0, 1)},
        {"eth0", true, false, ip(192, 168, 1, 20)},
        {"wlan0", true, false, ip(10, 0, 0, 7)},
    };
    struct Case {
        const char* name;
        std::optional<std::string> routes;
        std::vector<NetworkInterfaceAddress> list;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"the default route's interface", routeTable({subnetOf("eth0"), defaultVia("wlan0")}), lan, "10.0.0.7"},
        {"the lowest metric of two default routes", routeTable({defaultVia("eth0", 600), defaultVia("wlan0", 100)}),
         lan, "10.0.0.7"},
        {"a default route that is down does not count", routeTable({defaultVia("wlan0", 0, "0002")}), lan,
         "192.168.1.20"},
        {"a public address counts",
         routeTable({defaultVia("ens5")}),
         {{"lo", true, true, ip(127, 0, 0, 1)}, {"ens5", true, false, ip(203, 0, 113, 9)}},
         "203.0.113.9"},
        {"a default route through an interface without IPv4",
         routeTable({defaultVia("tun0")}),
         {{"tun0", true, false, std::nullopt}, {"eth0", true, false, ip(192, 168, 1, 20)}},
         "192.168.1.20"},
        {"no default route: the first real interface that is up", routeTable({subnetOf("eth0")}), lan, "192.168.1.20"},
        {"no route table", std::nullopt, lan, "192.168.1.20"},
        {"an unreadable route table", std::string("garbage\n\t\t\n00000000"), lan, "192.168.1.20"},
        {"bridges and container links are skipped",
         std::nullopt,
         {{"docker0", true, false, ip(172, 17, 0, 1)},
          {"veth1a2b", true, false, ip(169, 254, 1, 1)},
          {"br-5f3c", true, false, ip(172, 18, 0, 1)},
          {"virbr0", true, false, ip(192, 168, 122, 1)},
          {"enp3s0", true, false, ip(100, 64, 0, 5)}},
         "100.64.0.5"},
        {"down and loopback interfaces are skipped",
         std::nullopt,
         {{"eth0", false, false, ip(192, 168, 1, 20)},
          {"lo", true, true, ip(127, 0, 0, 1)},
          {"eth1", true, false, std::nullopt},
          {"eth1", true, false, ip(198, 51, 100, 4)}},
         "198.51.100.4"},
        {"only virtual, loopback or down interfaces",
         std::nullopt,
         {{"lo", true, true, ip(127, 0, 0, 1)},
          {"docker0", true, false, ip(172, 17, 0, 1)},
          {"eth0", false, false, ip(192, 168, 1, 20)}},
         std::nullopt},
        {"nothing at all", routeTable({}), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interfaces_ = c.list;
        routes_ = c.routes;
        EXPECT_EQ(probes().localIPAddress(), c.expected);
    }
    // Without an interface list there is no address, whatever the routes say.
    interfaces_ = std::nullopt;
    routes_ = routeTable({defaultVia("eth0")});
    EXPECT_EQ(probes().localIPAddress(), std::nullopt);
}

TEST(LinuxSystemProbesParsing, DefaultRouteInterfaceFromTheRouteTable) {
    EXPECT_EQ(defaultRouteInterface(""), std::nullopt);
    EXPECT_EQ(defaultRouteInterface(routeTable({})), std::nullopt);
    EXPECT_EQ(defaultRouteInterface(routeTable({subnetOf("eth0"), defaultVia("eth0")})), "eth0");
    EXPECT_EQ(defaultRouteInterface(routeTable({defaultVia("a", 5), defaultVia("b", 5)})), "a");
    // A host route to 0.0.0.0 is not the default route.
    EXPECT_EQ(defaultRouteInterface(routeTable({"eth0\t00000000\t00000000\t0005\t0\t0\t0\tFFFFFFFF\t0\t0\t0"})),
              std::nullopt);
}

TEST(LinuxSystemProbesReal, RealSourcesAnswerOnThisMachine) {
    LinuxSystemProbes probes;
    EXPECT_FALSE(probes.hostName().empty());
    auto model = probes.machineModelDescription();
    ASSERT_TRUE(model.has_value());
    EXPECT_FALSE(model->empty());
    // The real route table and interface list agree with the rule.
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::vector<NetworkInterfaceAddress> interfaces;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        NetworkInterfaceAddress item{entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0,
                                     (entry->ifa_flags & IFF_LOOPBACK) != 0, std::nullopt};
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            item.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        interfaces.push_back(item);
    }
    ::freeifaddrs(list);
    std::ifstream in("/proc/net/route");
    std::optional<std::string> routes;
    if (in) routes = std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(probes.localIPAddress(),
              lanIPv4Address(routes ? std::optional<std::string_view>(*routes) : std::nullopt, interfaces));
    if (auto uuid = probes.hardwareUUID()) {
        EXPECT_EQ(uuid->size(), 36u);
    }
}

}  // namespace
}  // namespace bexil
