#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/Application.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace bexil {

struct HeadlessOptions {
    // The LAN server's port; 0 takes a free one.
    std::uint16_t lanPort = BexilConfig::lanPort();
    // Shows a new pairing link and connection code once the machine is
    // registered.
    bool pair = false;
    // The IPv4 address phones reach this machine at, in place of the first
    // private address of an interface that is up.
    std::optional<std::string> lanAddress;
};

// `bexil --headless`: the daemon without windows. Starts it when a session
// is saved, as the menu-bar window does once signed in, and runs until
// SIGTERM or SIGINT; then stops it and marks the machine offline as the
// application does at quit. The LAN port, the certificate fingerprint and
// the pairing details go to standard output, the daemon's log to standard
// error. 1 when nobody is signed in or another instance runs.
int runHeadless(Application& app, const HeadlessOptions& options);

// The bundle's programs: the one without windows, and the windowed one
// beside it, which it hands the process over to where a display is open.
inline constexpr const char* kProgramName = "bexil";
inline constexpr const char* kWindowedProgramName = "bexil-desktop";

// Makes the bundle's program without windows (this executable where it has
// none) the handler of the sign-in callback scheme, whichever of the two
// runs. Best effort: where its files cannot be written there is simply no
// handler. Writes files: run it off the main executor where a start waits.
void registerUrlHandler();

}  // namespace bexil
