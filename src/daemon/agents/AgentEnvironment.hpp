#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/agents/AgentPathFinder.hpp"
#include "platform/HostEnvironment.hpp"
#include "platform/ProcessCommand.hpp"

namespace bexil::agents {

// The pieces the drivers and detection build child environments and
// candidate paths from.
struct AgentEnvironment {
    // What a sandboxed home folder carries after the real one.
    static constexpr std::string_view kContainerPart = "/Library/Containers/com.bexil.macos/Data";

    // `home` with every occurrence of the container part removed.
    static std::string withoutContainer(std::string_view home);
    // `home` without the container part, or `home` itself when nothing
    // would be left.
    static std::string realHome(std::string_view home);
    // `home` cut off at the first occurrence of the container part.
    static std::string cutAtContainer(std::string_view home);

    // A leading "~" (alone or before "/") becomes `home`.
    static std::string expandTilde(std::string_view path, std::string_view home);

    // Compares with runs of digits taken by their numeric value, so
    // "v20.11.1" > "v20.9.0" > "v9.0.0". Negative, zero or positive.
    static int compareNumeric(std::string_view a, std::string_view b) noexcept;
    static void sortNewestFirst(std::vector<std::string>& names);

    // The names in a folder, in listing order; empty when it is missing or
    // cannot be read.
    static std::vector<std::string> listFolder(const std::string& path);

    // The environment of the CLI drivers that put tool folders in front of
    // PATH: the daemon's variables; HOME without the container part; PATH
    // made of the existing folders among Homebrew, ~/.local/bin,
    // /usr/local/bin, ~/.npm-global/bin, ~/.cargo/bin, ~/.bun/bin,
    // ~/.volta/bin, ~/.asdf/shims and ~/.local/share/mise/shims, then the
    // nvm Node bins newest first, then (with `withFnm`) the fnm Node bins in
    // listing order, then the daemon's PATH (`fallbackPath` without one);
    // TERM "dumb" and NO_COLOR "1".
    static EnvironmentMap toolFolderEnvironment(const HostEnvironment& host, bool withFnm,
                                                std::string_view fallbackPath = "/usr/bin:/bin");

    // The environment every agent CLI is launched with, whichever driver
    // starts it, so a CLI runs where its detection found it: the tool
    // folders' environment (with fnm), its PATH replaced by the one
    // `finder` searched, when it has one, and the folder of `executable`
    // first, where a Node manager keeps the node the CLI's "#!/usr/bin/env
    // node" asks for. Drivers add their own variables on top.
    static EnvironmentMap launchEnvironment(const HostEnvironment& host, AgentPathFinder* finder,
                                            std::string_view executable);
};

}  // namespace bexil::agents
