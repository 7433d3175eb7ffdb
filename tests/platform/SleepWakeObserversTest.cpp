/*
 * Checks that sleep and wake observers get their callbacks through the executor they registered
 * with, and that dropping the returned observation unregisters them. The tests run an io_context
 * by hand, so a posted callback stays queued until io.run() and the state can be looked at before
 * and after.
 */
#include "platform/SleepWakeObservers.hpp"

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/ManualSleepWakeNotifier.hpp"

namespace bexil {
namespace {

TEST(SleepWakeObserversTest, EventsArePostedToTheObserversOfThatEvent) {
    boost::asio::io_context io;
    ManualSleepWakeNotifier notifier;
    std::vector<std::string> heard;
    auto sleep = notifier.addObserver(SleepWakeEvent::willSleep, io.get_executor(), [&] { heard.push_back("sleep"); });
    auto wake1 = notifier.addObserver(SleepWakeEvent::didWake, io.get_executor(), [&] { heard.push_back("wake1"); });
    auto wake2 = notifier.addObserver(SleepWakeEvent::didWake, io.get_executor(), [&] { heard.push_back("wake2"); });
    EXPECT_EQ(notifier.observerCount(SleepWakeEvent::didWake), 2u);

    notifier.fire(SleepWakeEvent::didWake);
    // Posted, not called in place.
    EXPECT_TRUE(heard.empty());
    io.run();
    EXPECT_EQ(heard, (std::vector<std::string>{"wake1", "wake2"}));
}

TEST(SleepWakeObserversTest, RemovedObserverMissesEvenAnEventAlreadyPosted) {
    boost::asio::io_context io;
    SleepWakeObservers observers;
    int calls = 0;
    auto observation = observers.add(SleepWakeEvent::willSleep, io.get_executor(), [&] { ++calls; });
    observers.notify(SleepWakeEvent::willSleep);
    // The callback is already queued at this point, so the removal has to count when the queued
    // work runs, not only when notify picks its observers.
    observation.reset();
    EXPECT_EQ(observers.count(SleepWakeEvent::willSleep), 0u);
    io.run();
    EXPECT_EQ(calls, 0);
    observers.notify(SleepWakeEvent::willSleep);
    // The first run() ended for lack of work, which leaves the io_context stopped. Without
    // restart() the next run() would return at once and the check below would prove nothing.
    io.restart();
    io.run();
    EXPECT_EQ(calls, 0);
}

TEST(SleepWakeObserversTest, ObservationMayOutliveTheList) {
    boost::asio::io_context io;
    std::unique_ptr<SleepWakeObservation> observation;
    {
        SleepWakeObservers observers;
        observation = observers.add(SleepWakeEvent::didWake, io.get_executor(), [] {});
    }
    // The list is already destroyed here, so the observation must not reach back into it while it
    // unregisters.
    observation.reset();
    SUCCEED();
}

TEST(SleepWakeObserversTest, NotifyFromAnotherThreadRunsOnTheObserversExecutor) {
    boost::asio::io_context io;
    SleepWakeObservers observers;
    std::thread::id ranOn;
    auto observation =
        observers.add(SleepWakeEvent::didWake, io.get_executor(), [&] { ranOn = std::this_thread::get_id(); });
    // join() returns before io.run() starts, so the callback is queued by then and run() does not
    // end early for lack of work.
    std::thread([&] { observers.notify(SleepWakeEvent::didWake); }).join();
    io.run();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace bexil
