#include "support/fake-agents/FakeAgent.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace bexil::testing {

namespace fs = std::filesystem;

FakeAgent::FakeAgent(fs::path executable) : path_(std::move(executable)) {}

fs::path FakeAgent::recordPath() const { return fs::path(path_.string() + ".record.jsonl"); }

std::vector<boost::json::object> FakeAgent::records() const {
    std::vector<boost::json::object> out;
    std::ifstream in(recordPath());
    std::string line;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        // A line being written right now is incomplete; it shows on the next poll.
        if (ec || !value.is_object()) continue;
        out.push_back(value.as_object());
    }
    return out;
}

std::vector<boost::json::object> FakeAgent::events(std::string_view kind) const {
    std::vector<boost::json::object> out;
    for (auto& r : records())
        if (auto* e = r.if_contains("event"); e && e->is_string() && e->as_string() == kind) out.push_back(r);
    return out;
}

std::size_t FakeAgent::runs() const { return events("start").size(); }

std::optional<boost::json::object> FakeAgent::lastStart() const {
    auto starts = events("start");
    if (starts.empty()) return std::nullopt;
    return starts.back();
}

std::vector<std::string> FakeAgent::argv() const {
    std::vector<std::string> out;
    if (auto s = lastStart())
        for (auto& a : s->at("argv").as_array()) out.emplace_back(a.as_string());
    return out;
}

std::string FakeAgent::workingDirectory() const {
    auto s = lastStart();
    return s ? std::string(s->at("cwd").as_string()) : std::string();
}

std::map<std::string, std::string> FakeAgent::environment() const {
    std::map<std::string, std::string> out;
    if (auto s = lastStart())
        for (auto& [k, v] : s->at("env").as_object()) out.emplace(std::string(k), std::string(v.as_string()));
    return out;
}

std::vector<std::string> FakeAgent::stdinLines() const {
    std::vector<std::string> out;
    for (auto& r : events("stdin")) out.emplace_back(r.at("line").as_string());
    return out;
}

std::vector<std::string> FakeAgent::signals() const {
    std::vector<std::string> out;
    for (auto& r : events("signal")) out.emplace_back(r.at("name").as_string());
    return out;
}

bool FakeAgent::waitFor(const std::function<bool(const FakeAgent&)>& done, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(*this)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeAgent::waitForEvent(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&](const FakeAgent& f) { return f.events(kind).size() >= count; }, timeout);
}

void FakeAgent::killSurvivors() const {
    auto pids = events("start");
    auto sleepers = events("sleeper");
    pids.insert(pids.end(), sleepers.begin(), sleepers.end());
    for (auto& r : pids) {
        auto pid = static_cast<pid_t>(r.at("pid").to_number<std::int64_t>());
        // Only a process that still is this fake (or its sleeper) is ended,
        // never one that took over a reused PID.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::stringstream text;
        text << cmdline.rdbuf();
        auto s = text.str();
        if (s.find(path_.string()) != std::string::npos || s.rfind("/bin/sleep", 0) == 0) ::kill(pid, SIGKILL);
    }
}

}  // namespace bexil::testing
