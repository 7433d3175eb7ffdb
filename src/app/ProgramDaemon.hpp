#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Application.hpp"
#include "app/DaemonComposition.hpp"
#include "daemon/core/DaemonManager.hpp"

namespace bexil {

// Where the program's daemon lives: the application's folders, this
// machine's name and the build's relay.
DaemonEnvironment programEnvironment(Application& app, std::uint16_t lanPort, std::optional<std::string> lanAddress);

// What the program hands the composition: its backend session, keychain,
// profile and task services and context store clients. Call on the main
// actor.
DaemonComposition::Shared programShared(Application& app);

// The daemon that `bexil` runs without windows: the one composition over
// the program's backend session, keychain and services. Call on the main
// actor; it starts nothing.
std::shared_ptr<DaemonManager> makeProgramDaemon(Application& app, std::uint16_t lanPort,
                                                 std::optional<std::string> lanAddress);

// The program's quit: the daemon stops and its row goes offline at once
// (at most DaemonManager::kQuitRequestTimeout); `finished` runs on the
// main actor once the stop's network half (relay goodbye, LAN server down)
// has ended. Call on the main actor.
void quitDaemon(DaemonManager& daemon, std::function<void()> finished);

// How long a quitting program waits for the stop's network half before it
// goes anyway.
inline constexpr std::chrono::seconds kStopFinishWait{10};

}  // namespace bexil
