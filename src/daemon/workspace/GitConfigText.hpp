#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil::workspace {

// The values a git config file gives one key, read with git's own syntax:
// sections and quoted subsections, escapes, quotes, comments, continuation
// lines, CR LF. `understood` is false wherever git could read the file in
// another way than this reader does (an include, a syntax error git would
// refuse, a NUL byte), and git has to answer.
struct GitConfigValues {
    bool understood = true;
    // In file order; none: the key stands without "=" (git prints it empty).
    std::vector<std::optional<std::string>> values;
};

// `key` is canonical: "section.subsection.name" with the section and the
// name in lower case, as "git config --get" takes it.
GitConfigValues findGitConfigValues(std::string_view text, std::string_view key);

}  // namespace bexil::workspace
