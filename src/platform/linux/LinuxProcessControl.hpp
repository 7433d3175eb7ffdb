#pragma once

#include "platform/ProcessControl.hpp"

namespace bexil {

class LinuxProcessControl final : public ProcessControl {
public:
    int ownPid() const override;
    int ownProcessGroup() const override;
    std::optional<int> processGroupOf(int pid) const override;
    bool exists(int pid) const override;
    int signalProcess(int pid, ProcessSignal signal) override;
    int signalProcessGroup(int group, ProcessSignal signal) override;
};

}  // namespace bexil
