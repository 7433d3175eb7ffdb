#pragma once

#include <string>

#include <boost/json/object.hpp>

namespace bexil::orchestration {

// One fact a line: the tool, then the first of its command, file path or
// query that is text, then the agent's reason when it gives one.
std::string permissionRequestSummary(const std::string& toolName, const boost::json::object& input);

// The one-question list of a permission request: allow, always allow the
// tool, or deny. Compact JSON text.
std::string permissionQuestionList(const std::string& summary, const std::string& toolName);

}  // namespace bexil::orchestration
