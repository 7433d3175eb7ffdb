#include "daemon/workspace/UrlRedaction.hpp"

#include <cctype>

namespace bexil::workspace {

namespace {

bool isSchemeChar(char c) noexcept {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsAuthority(char c) noexcept {
    return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string_view::npos) {
        std::size_t schemeStart = pos;
        while (schemeStart > 0 && isSchemeChar(text[schemeStart - 1])) --schemeStart;
        std::size_t authority = pos + 3;
        std::size_t end = authority;
        while (end < text.size() && !endsAuthority(text[end])) ++end;
        std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (schemeStart == pos || at == std::string_view::npos || at < authority) {
            pos = authority;
            continue;
        }
        std::string_view scheme = text.substr(schemeStart, pos - schemeStart);
        std::string_view userInfo = text.substr(authority, at - authority);
        bool sshUser = scheme.find("ssh") != std::string_view::npos && userInfo.find(':') == std::string_view::npos;
        if (!sshUser) {
            out.append(text.substr(copied, authority - copied));
            out.append("***");
            copied = at;
        }
        pos = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace bexil::workspace
