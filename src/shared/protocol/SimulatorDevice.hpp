#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/json/object.hpp>

namespace bexil {

// One device of the simulator, with the simulator tool's own names for its
// fields.
struct SimulatorDevice {
    std::string udid;
    std::string name;
    std::string runtime;
    std::string state;
    bool isAvailable = false;

    // True for the state "Booted" in any letter case.
    bool isBooted() const;
    // The runtime with every "-" made a ".": iOS-17-2 reads iOS.17.2.
    std::string displayRuntime() const;

    // All five keys, always ("isAvailable" in camel case).
    boost::json::object toJson() const;
    // Every key is required, with the right JSON type; DecodingError otherwise.
    static SimulatorDevice fromJson(const boost::json::value& value);

    bool operator==(const SimulatorDevice&) const = default;
};

}  // namespace bexil

template <>
struct std::hash<bexil::SimulatorDevice> {
    std::size_t operator()(const bexil::SimulatorDevice& device) const noexcept;
};
