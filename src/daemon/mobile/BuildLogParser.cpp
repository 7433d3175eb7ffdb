#include "daemon/mobile/BuildLogParser.hpp"

#include <algorithm>

namespace bexil::mobile {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The file a compile line names: the last path component of its last word.
std::string_view shortName(std::string_view line) {
    auto space = line.find_last_of(' ');
    auto word = space == std::string_view::npos ? line : line.substr(space + 1);
    auto slash = word.find_last_of('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

int BuildLogParser::percent() {
    if (phase_ == "compiling") {
        if (estimatedTotal_ == 0) estimatedTotal_ = std::max(20, compileCount_ * 2);
        return std::min(80, compileCount_ * 80 / estimatedTotal_);
    }
    if (phase_ == "linking") return 85;
    if (phase_ == "signing") return 95;
    if (phase_ == "complete") return 100;
    return 5;
}

void BuildLogParser::parseChunk(std::string_view chunk, std::vector<BuildProgress>& reports) {
    while (!chunk.empty()) {
        auto end = chunk.find('\n');
        auto piece = chunk.substr(0, end);
        if (!piece.empty()) parseLine(piece, reports);
        if (end == std::string_view::npos) break;
        chunk.remove_prefix(end + 1);
    }
}

void BuildLogParser::parseLine(std::string_view piece, std::vector<BuildProgress>& reports) {
    auto t = trimBlanks(piece);
    auto report = [&](std::string_view output) { reports.push_back({std::string(output), phase_, percent()}); };
    if (startsWith(t, "CompileSwift") || startsWith(t, "SwiftCompile")) {
        ++compileCount_;
        reports.push_back({"Compiling " + std::string(shortName(t)), "compiling", 0});
        phase_ = "compiling";
        report(t);
    } else if (startsWith(t, "Ld ") || startsWith(t, "Link")) {
        phase_ = "linking";
        report(t);
    } else if (startsWith(t, "CodeSign") || startsWith(t, "SignBinary")) {
        phase_ = "signing";
        report(t);
    } else if (contains(t, "BUILD SUCCEEDED")) {
        phase_ = "complete";
        report(t);
    } else if (contains(t, "BUILD FAILED")) {
        phase_ = "error";
        report(t);
    } else if (contains(t, "error:") || contains(t, "warning:")) {
        report(t);
    } else if (contains(t, "swift-frontend")) {
        ++compileCount_;
        phase_ = "compiling";
        // Fixes the estimate on the first line that starts compiling, reported or not.
        percent();
    }
}

}  // namespace bexil::mobile
