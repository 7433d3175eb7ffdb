#include "support/RecordingPowerAssertions.hpp"

#include <algorithm>

namespace bexil {

PowerAssertionResult RecordingPowerAssertions::create(PowerAssertionType type, std::string_view name) {
    PowerAssertionResult result;
    if (auto it = results_.find(type); it != results_.end()) result.code = it->second;
    if (result.code == 0) {
        result.id = nextId_++;
        held_.push_back({result.id, type, std::string(name)});
    }
    calls_.push_back({Call::Kind::create, type, std::string(name), result.id, result.code});
    return result;
}

bool RecordingPowerAssertions::release(std::uint32_t id) {
    auto it = std::find_if(held_.begin(), held_.end(), [id](const auto& a) { return a.id == id; });
    if (it == held_.end()) return false;
    calls_.push_back({Call::Kind::release, it->type, it->name, id, 0});
    held_.erase(it);
    return true;
}

std::vector<HeldPowerAssertion> RecordingPowerAssertions::held() const { return held_; }

void RecordingPowerAssertions::setResult(PowerAssertionType type, int code) { results_[type] = code; }

std::size_t RecordingPowerAssertions::heldCount(PowerAssertionType type) const {
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [type](const auto& a) { return a.type == type; }));
}

}  // namespace bexil
