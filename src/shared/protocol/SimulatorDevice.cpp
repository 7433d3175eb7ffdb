#include "shared/protocol/SimulatorDevice.hpp"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

#include "shared/util/UnicodeText.hpp"
#include "shared/util/Json.hpp"

namespace bexil {

bool SimulatorDevice::isBooted() const { return lowercased(state) == "booted"; }

std::string SimulatorDevice::displayRuntime() const {
    std::string out = runtime;
    std::replace(out.begin(), out.end(), '-', '.');
    return out;
}

boost::json::object SimulatorDevice::toJson() const {
    return {
        {"udid", udid}, {"name", name}, {"runtime", runtime}, {"state", state}, {"isAvailable", isAvailable},
    };
}

SimulatorDevice SimulatorDevice::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "SimulatorDevice");
    return {
        json::requireString(obj, "udid"),  json::requireString(obj, "name"),      json::requireString(obj, "runtime"),
        json::requireString(obj, "state"), json::requireBool(obj, "isAvailable"),
    };
}

}  // namespace bexil

std::size_t std::hash<bexil::SimulatorDevice>::operator()(const bexil::SimulatorDevice& device) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, device.udid);
    boost::hash_combine(seed, device.name);
    boost::hash_combine(seed, device.runtime);
    boost::hash_combine(seed, device.state);
    boost::hash_combine(seed, device.isAvailable);
    return seed;
}
