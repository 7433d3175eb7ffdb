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
struct OpenUrl {
    std::string url;
};
// A command line that makes no sense; the text says why.
struct UsageError {
    std::string message;
};

using Command = std::variant<ShowVersion, ShowUsage, SignIn, SignUp, SignOut, RunHeadless, OpenUrl, UsageError>;

// The arguments after the program name. Without arguments the program runs
// without windows, as it does on a machine without a display.
Command parseCommandLine(const std::vector<std::string>& arguments);

// The usage text, ending in a line feed.
std::string usageText();

}  // namespace bexil
