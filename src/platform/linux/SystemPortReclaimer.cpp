#include "platform/PortReclaimer.hpp"

namespace bexil {

namespace {
class SystemPortReclaimer final : public PortReclaimer {
public:
    Outcome reclaim(std::uint16_t) override { return Outcome::free; }
};
}  // namespace

std::shared_ptr<PortReclaimer> makeSystemPortReclaimer() { return std::make_shared<SystemPortReclaimer>(); }

}  // namespace bexil
