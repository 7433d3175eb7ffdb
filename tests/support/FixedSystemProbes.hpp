/*
 * Answers the SystemProbes queries from public fields, which a test may change at any time; the
 * next call returns the new value.
 */
#pragma once

#include <optional>
#include <string>

#include "platform/SystemProbes.hpp"

namespace bexil {

// Probes that answer whatever the test put in them.
class FixedSystemProbes final : public SystemProbes {
public:
    std::string host = "Test Machine";
    // Setting one of the optional fields to std::nullopt plays a machine on which that value
    // cannot be found.
    std::optional<std::string> ipAddress = "192.168.1.20";
    std::optional<std::string> uuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
    std::optional<std::string> model = "Test Model (x86_64)";

    std::string hostName() const override { return host; }
    std::optional<std::string> localIPAddress() const override { return ipAddress; }
    std::optional<std::string> hardwareUUID() const override { return uuid; }
    std::optional<std::string> machineModelDescription() const override { return model; }
};

}  // namespace bexil
