#include "shared/protocol/AIContextSecretScanner.hpp"

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "shared/util/OnceValue.hpp"

namespace bexil::AIContextSecretScanner {
namespace {

struct Source {
    const char* provider;
    const char* expression;
};

constexpr Source kSources[] = {
    {"anthropic", R"(sk-ant-[a-zA-Z0-9_\-]{20,})"},
    {"openai", R"(sk-[a-zA-Z0-9_\-]{40,})"},
    {"github", R"(gh[pousr]_[a-zA-Z0-9]{30,})"},
    {"slack", R"(xox[a-z]-[0-9a-zA-Z\-]{20,})"},
    {"aws", R"(AKIA[0-9A-Z]{16})"},
    {"google", R"(AIza[a-zA-Z0-9_\-]{35})"},
    // The begin line detects; the rest reaches to the end line, or to the end
    // of the text when the block is cut short, so a redaction takes the key.
    {"private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?-----END [A-Z ]*PRIVATE KEY-----|.*))"},
};

std::vector<Pattern> build() {
    std::vector<Pattern> table;
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& source : kSources) {
        auto regex = std::make_unique<const RE2>(source.expression, options);
        if (!regex->ok()) {
            // The expressions are fixed texts: a failure here is a build fault.
            std::fprintf(stderr, "secret scanner pattern %s does not compile: %s\n", source.provider,
                         regex->error().c_str());
            std::abort();
        }
        table.push_back({source.provider, std::move(regex)});
    }
    return table;
}

OnceValue<std::vector<Pattern>> gPatterns;

}  // namespace

const std::vector<Pattern>& patterns() { return gPatterns.get(build); }

std::optional<std::string> detect(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const re2::StringPiece input(text.data(), text.size());
    for (const auto& pattern : patterns())
        if (RE2::PartialMatch(input, *pattern.regex)) return pattern.provider;
    return std::nullopt;
}

std::string redact(std::string text) {
    for (const auto& pattern : patterns()) RE2::GlobalReplace(&text, *pattern.regex, "[REDACTED]");
    return text;
}

}  // namespace bexil::AIContextSecretScanner
