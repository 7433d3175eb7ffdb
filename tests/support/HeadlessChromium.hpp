#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/DevToolsSession.hpp"
#include "support/RunningProgram.hpp"

namespace bexil::testing {

// The arguments of a headless Chromium on `profile`, which writes the port
// of its DevTools channel to the profile's "DevToolsActivePort"; the pages
// to open go after them.
inline std::vector<std::string> headlessChromiumArguments(const std::filesystem::path& profile) {
    std::vector<std::string> arguments{"--headless=new", "--remote-debugging-port=0",
                                       "--user-data-dir=" + profile.string(), "--no-first-run",
                                       "--no-default-browser-check"};
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    return arguments;
}

// Chromium run with `arguments` and `home` as its HOME; ended when the
// object goes.
inline std::unique_ptr<RunningProgram> startChromium(const std::filesystem::path& executable,
                                                     std::vector<std::string> arguments,
                                                     const std::filesystem::path& home) {
    auto environment = RunningProgram::inheritedVariables();
    environment["HOME"] = home.string();
    return std::make_unique<RunningProgram>(executable.string(), std::move(arguments), std::move(environment));
}

// The DevTools port the Chromium on `profile` wrote; 0 until it has.
inline std::uint16_t devToolsPort(const std::filesystem::path& profile) {
    auto endpoint = DevToolsEndpoint::fromActivePortFile(profile / "DevToolsActivePort");
    return endpoint ? endpoint->port : 0;
}

}  // namespace bexil::testing
