#include "shared/util/ShellQuoting.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace bexil {
namespace {

// What /bin/sh makes of the command line `printf %s <quoted>`.
std::string printedByShell(const std::string& quoted) {
    std::string command = "printf %s " + quoted;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "(no shell)";
    std::string out;
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Whatever the text, the shell hands it on as one word, unexpanded.
TEST(ShellQuotingTest, TheShellReadsBackExactlyTheText) {
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
    for (std::string text : {"plain", "", "two words", "it's", "''", "$HOME `id` $(id) \\n", "a;b|c&d>e", "*?[x]~",
                             "new\nline", "\"double\""})
        EXPECT_EQ(printedByShell(shellQuoted(text)), text) << text;
}

}  // namespace
}  // namespace bexil
