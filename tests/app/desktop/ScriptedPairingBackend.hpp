/*
 * Gives tests a pairing backend that answers nothing by itself: each request leaves its callback
 * in a queue, and the test takes it out and calls it.
 */
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "app/desktop/DesktopServices.hpp"

namespace bexil::testing {

// A pairing backend whose answers the test gives by hand, one pending call at a time.
class ScriptedPairingBackend final : public desktop::PairingBackend {
public:
    struct Calls {
        // Callbacks wait here in the order of the requests.
        std::deque<std::function<void(std::optional<desktop::CreatedPairing>)>> creations;
        std::deque<std::function<void(std::optional<std::size_t>)>> queries;
        std::vector<std::string> queriedTokens;
        // Counts requests made, so it does not drop when a test takes a callback out of the queue.
        int creationCount = 0;
    };

    // The pointer must not be null, as requests use it unchecked.
    explicit ScriptedPairingBackend(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    void createPairing(Uuid, std::function<void(std::optional<desktop::CreatedPairing>)> done) override {
        ++calls_->creationCount;
        calls_->creations.push_back(std::move(done));
    }
    void pendingPairings(Uuid, std::string token, std::function<void(std::optional<std::size_t>)> done) override {
        calls_->queriedTokens.push_back(std::move(token));
        calls_->queries.push_back(std::move(done));
    }

private:
    std::shared_ptr<Calls> calls_;
};

}  // namespace bexil::testing
