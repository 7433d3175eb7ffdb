#include "shared/protocol/SimulatorDevice.hpp"

#include <unordered_set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "shared/util/Json.hpp"

namespace bexil {
namespace {

SimulatorDevice device(std::string state = "Booted", std::string runtime = "iOS-17-2", bool available = true) {
    return {"A1B2", "iPhone 15", std::move(runtime), std::move(state), available};
}

TEST(SimulatorDeviceTest, DerivedValues) {
    struct Case {
        std::string state;
        bool booted;
    };
    for (const auto& c : std::vector<Case>{{"Booted", true},
                                           {"BOOTED", true},
                                           {"booted", true},
                                           {"Shutdown", false},
                                           {"Booting", false},
                                           {"", false}})
        EXPECT_EQ(device(c.state).isBooted(), c.booted) << c.state;
    EXPECT_EQ(device("Booted", "iOS-17-2").displayRuntime(), "iOS.17.2");
    EXPECT_EQ(device("Booted", "iOS17").displayRuntime(), "iOS17");
}

TEST(SimulatorDeviceTest, EqualityAndHashCoverEveryField) {
    EXPECT_EQ(device(), device());
    EXPECT_NE(device("Booted", "iOS-17-2", true), device("Booted", "iOS-17-2", false));
    std::unordered_set<SimulatorDevice> set{device(), device(), device("Shutdown")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(SimulatorDeviceTest, JsonKeysAndStrictTypes) {
    auto encoded = device().toJson();
    EXPECT_EQ(json::toText(encoded),
              R"({"udid":"A1B2","name":"iPhone 15","runtime":"iOS-17-2","state":"Booted","isAvailable":true})");
    EXPECT_EQ(SimulatorDevice::fromJson(encoded), device());

    auto asText = encoded;
    asText["isAvailable"] = "true";
    EXPECT_THROW(SimulatorDevice::fromJson(asText), DecodingError);
    auto missing = encoded;
    missing.erase("state");
    EXPECT_THROW(SimulatorDevice::fromJson(missing), DecodingError);
    auto snake = encoded;
    snake.erase("isAvailable");
    snake["is_available"] = true;
    EXPECT_THROW(SimulatorDevice::fromJson(snake), DecodingError);
}

}  // namespace
}  // namespace bexil
