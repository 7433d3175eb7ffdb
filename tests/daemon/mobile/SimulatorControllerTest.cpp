/*
 * Checks the xcrun calls of the simulator controller and how it reads their output, using the
 * fixture's fake xcrun. Each test sets a scenario, runs the controller's coroutines to their end,
 * and compares either the result or the recorded arguments. Listings that cannot be used come back
 * as empty results, while a failed boot, install or launch comes out as an exception.
 */
#include "daemon/mobile/SimulatorController.hpp"

#include "MobileFixture.hpp"

namespace bexil::mobile::testing {
namespace {

class SimulatorControllerTest : public MobileFixture {
protected:
    SimulatorController controller() {
        auto t = tools();
        // The scenario can change after this, since the fake reads it and the controller only
        // needs the tool's path.
        return SimulatorController(launcher_, clock_, t.tools.xcrun, t.host.variables);
    }
};

TEST_F(SimulatorControllerTest, ListsAvailableIPhonesOfIOSRuntimesNewestVersionFirst) {
    // C is left out as an iPad, E as unavailable, and F because its runtime is watchOS, even
    // though its name contains iPhone.
    scenario({{"available",
               listing({{"iOS-9-3", {device("A", "iPhone 6")}},
                        {"iOS-18-0",
                         {device("B", "iPhone 16"), device("C", "iPad Pro"), device("D", "iPhone 15", "Booted")}},
                        {"iOS-17-5", {device("E", "iPhone 15", "Shutdown", false)}},
                        {"watchOS-10-0", {device("F", "Apple Watch iPhone edition")}},
                        {"iOS-17-10", {device("G", "iPhone SE")}}})}});
    auto sim = controller();
    auto devices = run(sim.availableDevices());
    std::vector<std::string> order;
    for (const auto& d : devices) order.push_back(d.udid + "@" + d.runtime);
    // Versions are compared by number, so 17-10 comes before 9-3, which would be first if sorted
    // as text from the highest. B and D share a runtime and stay in the order of the listing.
    EXPECT_EQ(order, (std::vector<std::string>{"B@iOS-18-0", "D@iOS-18-0", "G@iOS-17-10", "A@iOS-9-3"}));
    EXPECT_EQ(devices[1].state, "Booted");
    EXPECT_TRUE(devices[0].isAvailable);
    EXPECT_EQ(xcrunArgs().back(), (std::vector<std::string>{"simctl", "list", "devices", "available", "-j"}));
}

TEST_F(SimulatorControllerTest, AListingThatDoesNotDecodeGivesNothing) {
    struct Case {
        const char* name;
        boost::json::object scenario;
    };
    // Lacks isAvailable, which the available listing needs and the booted one does not.
    auto missingKey = boost::json::object{{"udid", "X"}, {"name", "iPhone"}, {"state", "Booted"}};
    // One incomplete device makes the whole listing count for nothing, even with a good one beside
    // it. In the last case the JSON is good, but the tool's status of 1 rules it out.
    std::vector<Case> cases = {
        {"device lacks isAvailable", {{"available", listing({{"iOS-18-0", {device("A", "iPhone"), missingKey}}})}}},
        {"not JSON", {{"available", "simctl: boom"}}},
        {"tool fails", {{"available", listing({{"iOS-18-0", {device("A", "iPhone")}}})}, {"available_status", 1}}},
    };
    for (const auto& c : cases) {
        scenario(c.scenario);
        auto sim = controller();
        EXPECT_TRUE(run(sim.availableDevices()).empty()) << c.name;
    }
    // The booted form needs only udid and state.
    scenario({{"booted", listing({{"iOS-18-0", {missingKey}}})}});
    auto sim = controller();
    // The same device that spoiled the available listing is accepted here.
    EXPECT_EQ(run(sim.bootedDevice()), std::optional<std::string>("X"));
}

TEST_F(SimulatorControllerTest, BootedDeviceIsTheFirstBootedOne) {
    // A is in the listing but shut down, so it is passed over; of the two booted ones the first is
    // taken.
    scenario({{"booted", listing({{"iOS-18-0",
                                   {device("A", "iPhone", "Shutdown"), device("B", "iPhone", "Booted"),
                                    device("C", "iPhone", "Booted")}}})}});
    auto sim = controller();
    EXPECT_EQ(run(sim.bootedDevice()), std::optional<std::string>("B"));
    scenario({{"booted", listing({})}});
    EXPECT_EQ(run(sim.bootedDevice()), std::nullopt);
}

TEST_F(SimulatorControllerTest, BootsOnlyASimulatorNotListedAsBooted) {
    scenario({{"booted", listing({{"iOS-18-0", {device("AAAA", "iPhone", "Booted")}}})}});
    auto sim = controller();
    run(sim.bootIfNeeded("AAAA"));
    // The single call is the listing: AAAA was found booted, so no boot followed.
    EXPECT_EQ(xcrunArgs().size(), 1u);

    auto started = std::chrono::steady_clock::now();
    run(sim.bootIfNeeded("BBBB"));
    // A boot is followed by a wait of at least two seconds before the call returns. The boot is
    // still the last recorded call, so xcrun is not asked again during the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(xcrunArgs().back(), (std::vector<std::string>{"simctl", "boot", "BBBB"}));

    // The error names the simulator but not the tool's status of 149.
    scenario({{"boot_status", 149}});
    try {
        run(sim.bootIfNeeded("CCCC"));
        FAIL() << "boot should fail";
    } catch (const SimulatorController::SimulatorError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to boot simulator CCCC");
    }
}

TEST_F(SimulatorControllerTest, InstallAndLaunchReportTheirFailures) {
    auto sim = controller();
    // With no scenario set the fake succeeds, and neither call throws.
    run(sim.install("U1", "/tmp/App.app"));
    run(sim.launch("U1", "com.example.App"));
    auto args = xcrunArgs();
    EXPECT_EQ(args[0], (std::vector<std::string>{"simctl", "install", "U1", "/tmp/App.app"}));
    EXPECT_EQ(args[1], (std::vector<std::string>{"simctl", "launch", "U1", "com.example.App"}));

    scenario(
        {{"install_status", 1}, {"launch", {{"output", "An error was encountered: not installed\n"}, {"status", 4}}}});
    // The inner catch checks the text and throws again, so that the outer macro can check the
    // type.
    EXPECT_THROW(
        {
            try {
                run(sim.install("U1", "/tmp/App.app"));
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to install app at /tmp/App.app");
                throw;
            }
        },
        SimulatorController::SimulatorError);
    try {
        run(sim.launch("U1", "com.example.Gone"));
        FAIL() << "launch should fail";
    } catch (const SimulatorController::SimulatorError& e) {
        // The launch error carries the tool's output as it came, with its final newline, while the
        // install error names only the app's path.
        EXPECT_EQ(std::string(e.what()),
                  "Failed to launch com.example.Gone: An error was encountered: not installed\n");
    }
}

TEST_F(SimulatorControllerTest, RunXcrunTellsEmptyOutputFromNoneAndReadsLargeListings) {
    auto sim = controller();
    // A successful call that prints nothing gives an empty string; the failed one further down
    // gives no value at all.
    EXPECT_EQ(run(sim.runXcrun({"simctl", "terminate", "U", "B"})), std::optional<std::string>(""));
    std::vector<boost::json::object> many;
    for (int i = 0; i < 3000; ++i) many.push_back(device("UDID-" + std::to_string(i), "iPhone " + std::to_string(i)));
    // The listing of 3000 devices is larger than the usual 64 KiB pipe buffer of Linux, so it has
    // to be read while the tool is still writing, or the tool would block.
    scenario({{"available", listing({{"iOS-18-0", many}})}, {"terminate_status", 1}});
    EXPECT_EQ(run(sim.availableDevices()).size(), 3000u);
    EXPECT_EQ(run(sim.runXcrun({"simctl", "terminate", "U", "B"})), std::nullopt);

    // A tool that cannot be started gives no value and an empty list, but launch() lets the
    // LaunchError through, so callers have to expect both error types.
    SimulatorController missing(launcher_, clock_, (temp_ / "no-xcrun").string(), host().variables);
    EXPECT_EQ(run(missing.runXcrun({"simctl", "list"})), std::nullopt);
    EXPECT_TRUE(run(missing.availableDevices()).empty());
    EXPECT_THROW(run(missing.launch("U", "B")), LaunchError);
}

TEST(RuntimeVersionOrder, ComparesNumbersAsNumbers) {
    // As text "iOS-9-3" would sort after "iOS-18-0"; as numbers 9 is below 18.
    EXPECT_TRUE(SimulatorController::runtimeVersionLess("iOS-9-3", "iOS-18-0"));
    EXPECT_TRUE(SimulatorController::runtimeVersionLess("iOS-17-0", "iOS-17-5"));
    EXPECT_TRUE(SimulatorController::runtimeVersionLess("iOS-17-5", "iOS-17-10"));
    // When all shared parts are equal, the shorter version is the lesser.
    EXPECT_TRUE(SimulatorController::runtimeVersionLess("iOS-17", "iOS-17-0"));
    // Equal versions are not less than each other, as a comparison used for sorting must hold.
    EXPECT_FALSE(SimulatorController::runtimeVersionLess("iOS-17-5", "iOS-17-5"));
}

}  // namespace
}  // namespace bexil::mobile::testing
