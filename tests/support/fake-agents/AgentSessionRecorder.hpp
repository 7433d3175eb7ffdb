#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include <boost/asio/io_context.hpp>

#include "daemon/agents/AgentPathFinder.hpp"
#include "support/fake-agents/RecordingSystemLog.hpp"
#include "support/fake-agents/EventLoop.hpp"

namespace bexil::testing {

// A detector that knows one path for one engine type.
class FixedPathFinder final : public agents::AgentPathFinder {
public:
    FixedPathFinder(AIEngineType type, std::string path) : type_(type), path_(std::move(path)) {}
    std::optional<std::string> findPath(AIEngineType type) override {
        if (type == type_) return path_;
        return std::nullopt;
    }

private:
    AIEngineType type_;
    std::string path_;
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

    // Installs every callback, each through the session's actor.
    template <class Session>
    void attach(boost::asio::io_context& io, Session& session) {
        awaitOn(io, session.setCallbacks([this](const std::string& t) { add(Kind::output, t); },
                                         [this](const std::string& t) { add(Kind::complete, t); }));
        awaitOn(io, session.setAskUserHandler(
                        [this](const std::string& q, const std::vector<std::string>&) { add(Kind::askUser, q); }));
        awaitOn(io, session.setStatusUpdateHandler(
                        [this](const std::string& model, std::int64_t in, std::int64_t out, std::int64_t context) {
                            AgentCallbackEvent e;
                            e.kind = Kind::status;
                            e.model = model;
                            e.inputTokens = in;
                            e.outputTokens = out;
                            e.contextWindow = context;
                            add(std::move(e));
                        }));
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
