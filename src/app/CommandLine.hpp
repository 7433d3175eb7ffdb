#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Headless.hpp"

namespace bexil {

struct ShowVersion {};
struct ShowUsage {};
struct SignIn {
    std::string email;
};
struct SignUp {
    std::string email;
};
struct SignOut {};
struct RunHeadless {
    HeadlessOptions options;
};
// No arguments, or only the LAN options: the windows when a display can be
// opened, else headless, with the same LAN port and address either way.
struct RunApplication {
    HeadlessOptions options;
};
struct OpenUrl {
    std::string url;
};
// A command line that makes no sense; the text says why.
struct UsageError {
    std::string message;
};

using Command =
    std::variant<ShowVersion, ShowUsage, SignIn, SignUp, SignOut, RunHeadless, RunApplication, OpenUrl, UsageError>;

// The arguments after the program name.
Command parseCommandLine(const std::vector<std::string>& arguments);

// The usage text, ending in a line feed.
std::string usageText();

}  // namespace bexil
