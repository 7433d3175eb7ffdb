#include "app/PermissionReading.hpp"

#include <string>

#include <gtest/gtest.h>

namespace bexil {
namespace {

struct OrderedProbe final : PermissionProbe {
    std::string order;
    bool screenRecording() override { return order += "s", true; }
    bool accessibility() override { return order += "a", false; }
    bool automation() override { return order += "b", false; }
    bool fullDiskAccess() override { return order += "f", true; }
};

TEST(PermissionReading, ReadsTheFourProbesInOrderIntoThePayload) {
    auto probe = std::make_shared<OrderedProbe>();
    auto reading = permissionReader(probe)();
    EXPECT_EQ(probe->order, "sabf");
    auto payload = reading.payload();
    EXPECT_EQ(payload.at("screen_recording"), "true");
    EXPECT_EQ(payload.at("accessibility"), "false");
    EXPECT_EQ(payload.at("automation"), "false");
    EXPECT_EQ(payload.at("full_disk_access"), "true");
    EXPECT_EQ(payload.size(), 4u);
}

}  // namespace
}  // namespace bexil
