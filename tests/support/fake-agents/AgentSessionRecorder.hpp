#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemLog.hpp"

namespace bexil::testing {

// Keeps every system-log line a session writes, so tests can look for (or
// make sure of the absence of) a text.
class RecordingSystemLog final : public SystemLog {
public:
    void write(LogLevel, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view text) const {
        for (auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// What a driver reported through its callbacks, in order.
struct AgentCallbackEvent {
    enum class Kind { output, complete, askUser, status };
    Kind kind;
    std::string text;  // output, completion text or the questions JSON
    std::string model;
    std::int64_t inputTokens = 0, outputTokens = 0, contextWindow = 0;
};

class AgentSessionRecorder {
public:
    using Kind = AgentCallbackEvent::Kind;

    template <class Session>
    void attach(Session& session) {
        session.setCallbacks([this](const std::string& t) { add(Kind::output, t); },
                             [this](const std::string& t) { add(Kind::complete, t); });
        session.setAskUserHandler(
            [this](const std::string& q, const std::vector<std::string>&) { add(Kind::askUser, q); });
        session.onStatusUpdate = [this](const std::string& model, std::int64_t in, std::int64_t out,
                                        std::int64_t context) {
            AgentCallbackEvent e;
            e.kind = Kind::status;
            e.model = model;
            e.inputTokens = in;
            e.outputTokens = out;
            e.contextWindow = context;
            add(std::move(e));
        };
    }

    void add(AgentCallbackEvent e) { events.push_back(std::move(e)); }
    void add(Kind kind, const std::string& text) {
        AgentCallbackEvent e;
        e.kind = kind;
        e.text = text;
        events.push_back(std::move(e));
    }

    std::vector<std::string> texts(Kind kind) const {
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.kind == kind) out.push_back(e.text);
        return out;
    }
    std::size_t count(Kind kind) const { return texts(kind).size(); }

    std::vector<AgentCallbackEvent> events;
};

}  // namespace bexil::testing
