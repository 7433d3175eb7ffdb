#pragma once

#include <string>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/HostEnvironment.hpp"

namespace bexil::mobile {

// The non-blank lines of one output chunk, each trimmed of spaces and tabs
// (Unicode space separators included) but not of carriage returns.
std::vector<std::string> outputLines(std::string_view chunk);

// The user's home folder for a tool run: the sandbox container part removed;
// HOME, then the platform's home folder, when nothing is left.
std::string toolHomeFolder(const HostEnvironment& host);

bool containsText(std::string_view text, std::string_view part);
// Whether any of the parts is in the line.
bool anyOf(std::string_view line, std::initializer_list<std::string_view> parts);

}  // namespace bexil::mobile
