#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Application.hpp"
#include "daemon/core/DaemonManager.hpp"

namespace bexil {

// The daemon that `bexil` runs, with or without windows: the one
// composition over the program's backend session, keychain and services.
// Call on the main actor; it starts nothing.
std::shared_ptr<DaemonManager> makeProgramDaemon(Application& app, std::uint16_t lanPort,
                                                 std::optional<std::string> lanAddress);

}  // namespace bexil
