#pragma once

#include <functional>

namespace bexil::stream {

// Synthesised mouse, keyboard and simulator input; what the daemon itself
// touches of it.
class RemoteInputService {
public:
    virtual ~RemoteInputService() = default;

    // Called on the main actor about 500 ms after a simulator rotation.
    virtual void setOnRotate(std::function<void()> callback) = 0;
};

// Synthesises nothing, so nothing ever rotates.
class NullRemoteInputService final : public RemoteInputService {
public:
    void setOnRotate(std::function<void()> callback) override { onRotate_ = std::move(callback); }

private:
    std::function<void()> onRotate_;
};

}  // namespace bexil::stream
