/*
 * Sixteen threads ask one OnceValue for its value at the same moment, to check that a single
 * computation serves them as one shared object.
 */
#include "shared/util/OnceValue.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

TEST(OnceValueTest, RacingFirstUsesComputeOnceAndShareTheValue) {
    OnceValue<std::string> value;
    std::atomic<int> made{0};
    std::atomic<bool> go{false};
    std::vector<const std::string*> seen(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &value.get([&] {
                ++made;
                // Holds the computation open so that other threads can ask while it is still
                // running.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return std::string("made once");
            });
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(made, 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], "made once");
    // Once a value is held, a different maker leaves it unchanged.
    EXPECT_EQ(value.get([] { return std::string("again"); }), "made once");
}

}  // namespace
}  // namespace bexil
