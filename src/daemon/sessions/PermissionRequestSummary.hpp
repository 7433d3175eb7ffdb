#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace bexil::orchestration {

// How a Claude permission request is shown to the user.
namespace permissionRequest {

// "🔧 <tool>", then on lines of their own the first string of "command",
// "file_path" or "query" and a non-empty "_decision_reason".
std::string permissionRequestSummary(const std::string& toolName, const boost::json::object& input);

// The one-question list of a permission request: the summary, the header
// "Permission" and the options "Allow", "Always Allow <tool>", "Deny".
std::optional<std::string> questionList(const std::string& summary, const std::string& toolName);

// The word the driver takes for the user's answer: "Deny" when the answer
// contains it, else "Always" when it contains that, else "Allow".
std::string answerWord(const std::string& answer);

}  // namespace permissionRequest
}  // namespace bexil::orchestration
