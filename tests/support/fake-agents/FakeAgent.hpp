#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "support/Eventually.hpp"

namespace bexil::testing {

// One installed fake program and what it recorded: its start (argv, working
// folder, environment, process group), the lines it read, the signals it
// got and how it ended. Several runs of the same fake append to one record.
class FakeAgent {
public:
    explicit FakeAgent(std::filesystem::path executable);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path recordPath() const;

    std::vector<boost::json::object> records() const;
    std::vector<boost::json::object> events(std::string_view kind) const;
    // How many times the fake has started.
    std::size_t runs() const;

    // Of the latest start (empty when it never started).
    std::vector<std::string> argv() const;
    std::string workingDirectory() const;
    std::map<std::string, std::string> environment() const;
    std::vector<std::string> stdinLines() const;
    std::vector<std::string> signals() const;

    // Polls the record (in real time, briefly) until `done` holds.
    bool waitFor(const std::function<bool(const FakeAgent&)>& done,
                 std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) const;
    bool waitForEvent(std::string_view kind, std::size_t count = 1,
                      std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10))) const;

    // Ends every process this fake started that still runs (test cleanup).
    void killSurvivors() const;

private:
    std::optional<boost::json::object> lastStart() const;
    std::filesystem::path path_;
};

}  // namespace bexil::testing
