#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bexil::testing {

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    std::string state;
};

// Every process /proc shows, with its parent and state.
inline std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        // A process that ends meanwhile reads as an empty line, not an error.
        std::string text;
        std::getline(stat, text);
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size()) continue;
        std::istringstream rest(text.substr(close + 2));
        ProcessEntry process;
        process.pid = std::stoi(name);
        rest >> process.state >> process.parent;
        table.push_back(std::move(process));
    }
    return table;
}

}  // namespace bexil::testing
