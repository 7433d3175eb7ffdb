#pragma once

#include <string>
#include <string_view>

namespace bexil {

// The application name a window's WM_CLASS stands for. The browsers and
// terminals the stream looks for by name get the names it searches
// ("Google Chrome" for Chrome and Chromium, "Terminal" for the common
// terminal emulators, …); any other class names itself.
std::string applicationNameForWmClass(std::string_view instanceName, std::string_view className);

}  // namespace bexil
