/*
 * Tests the desktop notifier against a small notification service on a private bus, so the user's
 * session is not involved. FreedesktopNotifier sends Notify calls, the server thread decodes and
 * records them, and the test waits with eventually before looking at the copies. Log lines take
 * the other way, through the callback in the options into the fixture. The tests cover what
 * arrives at the service and what is logged when there is no bus or no service.
 */
#include "platform/linux/FreedesktopNotifier.hpp"

#include <map>

#include "PrivateBus.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

using testing::connectTo;
using testing::eventually;

// Owns org.freedesktop.Notifications on a private bus and records every
// Notify call; runs on a thread of its own.
class RecordingNotificationServer {
public:
    // The arguments of one Notify call, copied so that they outlast the message.
    struct Call {
        std::string appName, icon, summary, body;
        std::uint32_t replaces = 0;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;  // string hints only
        std::int32_t timeout = 0;
    };

    // Any failure leaves ready() false and starts no thread, so tests assert ready() before they
    // post.
    explicit RecordingNotificationServer(const std::string& address) {
        bus_ = connectTo(address);
        if (!bus_) return;
        // The object is registered before the name is requested, so a client that sees the name
        // finds the handler in place.
        if (sd_bus_add_object(bus_, &slot_, "/org/freedesktop/Notifications", &onMessage, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0)
            return;
        // Set before the thread starts and not changed afterwards, so it needs no lock.
        ready_ = true;
        // Started in the constructor's body, when all members exist, including mutex_ and calls_,
        // which are declared after thread_. From here until the join, this thread alone uses bus_.
        thread_ = std::thread([this] {
            while (!stopping_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) return;
                // Zero means nothing was left to process. The wait ends after 50,000 microseconds
                // at the latest, so stopping_ is noticed within about 50 ms even on a silent bus.
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    // The thread must end before the slot and the bus are released, since it works on both. After
    // a failed constructor there is no thread to join.
    ~RecordingNotificationServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    // Returns a copy, as the server thread may append at any moment.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<RecordingNotificationServer*>(userdata);
        // Returning 0 leaves other messages to sd-bus, which goes on looking for a handler.
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) return 0;
        Call call;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        // Reading moves through the message, so the arguments must be taken in the order of the
        // signature: five plain values, the actions, the hints and the timeout.
        if (sd_bus_message_read(m, "susss", &app, &call.replaces, &icon, &summary, &body) < 0)
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
        // The pointers lead into the message, which sd-bus owns; these assignments make the
        // copies.
        call.appName = app, call.icon = icon, call.summary = summary, call.body = body;
        sd_bus_message_enter_container(m, 'a', "s");
        const char* action = nullptr;
        while (sd_bus_message_read(m, "s", &action) > 0) call.actions.push_back(action);
        sd_bus_message_exit_container(m);
        sd_bus_message_enter_container(m, 'a', "{sv}");
        // Each dictionary entry is a container of its own and must be left before the next can be
        // entered.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const char* value = nullptr;
            if (sd_bus_message_read(m, "v", "s", &value) >= 0 && value) call.hints[key] = value;
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "i", &call.timeout);
        std::uint32_t id = 0;
        {
            // Adding the call and taking the size happen under one lock, so the id is the call's
            // position: 1 for the first, 2 for the second. The reply is sent after the lock is
            // released.
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
            id = static_cast<std::uint32_t>(self->calls_.size());
        }
        return sd_bus_reply_method_return(m, "u", id);
    }

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class FreedesktopNotifierTest : public testing::PrivateBusTest {
protected:
    FreedesktopNotifier::Options options(std::string address) {
        FreedesktopNotifier::Options o;
        o.busAddress = std::move(address);
        // The callback refers to the fixture, which outlives the notifiers local to a test. The
        // lock allows it to run on another thread than logged().
        o.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return o;
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(FreedesktopNotifierTest, NotificationsReachTheServiceInOrderWithTheDefaultSound) {
    RecordingNotificationServer server(address());
    ASSERT_TRUE(server.ready());
    FreedesktopNotifier notifier(options(address()));
    notifier.post({"id-1", "Bexil - app needs input", "Which file?", true});
    notifier.post({"id-2", "Second", "quiet one", false});
    // An ASSERT, because the lines below index two calls and would run past the end with fewer.
    ASSERT_TRUE(eventually([&] { return server.calls().size() == 2; }));
    auto calls = server.calls();
    EXPECT_EQ(calls[0].appName, "Bexil");
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[0].summary, "Bexil - app needs input");
    EXPECT_EQ(calls[0].body, "Which file?");
    EXPECT_TRUE(calls[0].actions.empty());
    // The last field of the notification decides about sound: true adds this hint, false leaves
    // the hints of the second call empty.
    EXPECT_EQ(calls[0].hints, (std::map<std::string, std::string>{{"sound-name", "message-new-instant"}}));
    // In the notification protocol, -1 leaves the display time to the service.
    EXPECT_EQ(calls[0].timeout, -1);
    EXPECT_EQ(calls[1].summary, "Second");
    EXPECT_TRUE(calls[1].hints.empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(FreedesktopNotifierTest, WithoutABusOrAServiceALogLineStandsIn) {
    {
        FreedesktopNotifier notifier(options(testing::missingBusAddress()));
        notifier.post({"id", "No bus here", "body", true});
        ASSERT_TRUE(eventually([&] { return logged().size() == 1; }));
    }
    // A bus where nobody serves notifications.
    FreedesktopNotifier notifier(options(address()));
    notifier.post({"id", "Nobody listens", "body", true});
    ASSERT_TRUE(eventually([&] { return logged().size() == 2; }));
    // Both notifiers log into the same fixture, so the line from the first is still there.
    EXPECT_EQ(logged(), (std::vector<std::string>{"Local notification (no notification service): No bus here",
                                                  "Local notification (no notification service): Nobody listens"}));
    // The service appears later: the next notification reaches it.
    RecordingNotificationServer server(address());
    ASSERT_TRUE(server.ready());
    // Posted through the notifier that has just failed, so one failure must not make it give up on
    // the service.
    notifier.post({"id", "Now it does", "body", true});
    EXPECT_TRUE(eventually([&] { return server.calls().size() == 1; }));
}

}  // namespace
}  // namespace bexil
