#pragma once

#include <string>
#include <string_view>

namespace bexil::workspace {

// Replaces the user-info of every URL in `text` ("https://user:token@host")
// with "***", so a token kept in a remote URL never reaches a reply or a
// log line. A bare user name of an ssh URL ("ssh://git@host") is no secret
// and stays.
std::string redactUrlCredentials(std::string_view text);

}  // namespace bexil::workspace
