#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/HostEnvironment.hpp"

extern char** environ;

namespace bexil {

HostEnvironment HostEnvironment::current() {
    HostEnvironment host;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        host.variables.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (auto home = host.variable("HOME"); home && !home->empty()) {
        host.homeDirectory = *home;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* result = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
            host.homeDirectory = result->pw_dir;
    }
    return host;
}

}  // namespace bexil
