/*
 * Tests how prompts found by polling an accessibility tree become appeared and dismissed events,
 * and how a button on one is pressed by its label. The first tests use a scripted tree whose
 * windows a test edits between polls; moving the manual clock by a second brings the next poll.
 * One test then takes the real tree with a bus address that leads nowhere, and the last ones,
 * built when a prompt program is configured, a real prompt on a private desktop. An id made of
 * process, title and button labels links the events to each other and to clicks, so tests spell it
 * out by hand.
 */
#include "daemon/stream/PollingSystemDialogDetector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "platform/linux/AtspiAccessibilityTree.hpp"
#include "support/AccessibilityDesktop.hpp"
#include "support/Eventually.hpp"
#include "support/ManualClock.hpp"
#include "support/RunningProgram.hpp"
#include "support/Eventually.hpp"

namespace bexil::stream {
namespace {

class ScriptedTree final : public AccessibilityTree {
public:
    bool isTrusted() override { return trusted; }
    std::string unavailableReason() override { return trusted ? "" : "not trusted"; }
    std::vector<AccessibleApplication> runningApplications() override { return applications; }
    std::optional<std::vector<AccessibilityElement>> windows(std::int32_t pid) override {
        // A process without an entry is answered with nullopt rather than an empty list. Tests
        // erase an entry to make a prompt go away while its application stays listed.
        if (auto found = windowsOf.find(pid); found != windowsOf.end()) return found->second;
        return std::nullopt;
    }
    void click(ScreenPoint point, ClickDone done) override {
        // Recorded before the outcome is reported, so a press that does not take still counts as a
        // click. Calling done before returning is what lets clicked() read a result at once.
        clicks.push_back(point);
        if (done) done(pressTakes);
    }

    bool trusted = true;
    std::vector<AccessibleApplication> applications;
    std::map<std::int32_t, std::vector<AccessibilityElement>> windowsOf;
    std::vector<ScreenPoint> clicks;
    // Whether a press takes effect (false: the button went meanwhile).
    bool pressTakes = true;
};

using Outcome = SystemDialogDetector::ClickOutcome;

// What the detector reports for a click, when it reports at once.
std::optional<Outcome> clicked(SystemDialogDetector& detector, const std::string& id, const std::string& label) {
    // Stays empty if no report has come by the time clickButton returns. The callback refers to
    // this local, so the helper fits only calls that are answered at once; a later report would
    // write to a dead variable.
    std::optional<Outcome> outcome;
    detector.clickButton(id, label, [&outcome](Outcome o) { outcome = o; });
    return outcome;
}

// A static text carries its words in value, a button its label in title. The detector builds a
// dialog's body from the first and its id from the second.
AccessibilityElement text(std::string value) { return {.role = "AXStaticText", .value = std::move(value)}; }
AccessibilityElement button(std::string title, double x, double y) {
    return {.role = "AXButton", .title = std::move(title), .position = ScreenPoint{x, y}, .size = ScreenPoint{80, 20}};
}
AccessibilityElement prompt(std::string title, std::vector<AccessibilityElement> children) {
    return {.title = std::move(title), .children = std::move(children)};
}

class PollingSystemDialogDetectorTest : public ::testing::Test {
protected:
    PollingSystemDialogDetectorTest() {
        // Prompts of 20 can be clicked, those of 30 are reported but cannot, and 10 is not
        // watched. The window given to 10 is there in each test of this fixture, so looking at it
        // by mistake would show up as an extra event.
        tree_->applications = {
            {10, "com.example.Other"}, {20, "com.apple.UserNotificationCenter"}, {30, "com.apple.SecurityAgent"}};
        tree_->windowsOf[10] = {prompt("Not watched", {button("OK", 0, 0)})};
        detector_.setOnDialogAppeared([this](SystemDialogDetector::Dialog dialog) {
            events_.push_back("appeared " + dialog.id + (dialog.remotelyActionable ? " clickable" : ""));
            last_ = dialog;
        });
        detector_.setOnDialogDismissed([this](std::string id) { events_.push_back("dismissed " + id); });
    }

    boost::asio::io_context io_;
    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::shared_ptr<ScriptedTree> tree_ = std::make_shared<ScriptedTree>();
    std::vector<std::string> log_, events_;
    std::optional<SystemDialogDetector::Dialog> last_;
    // Declared last because its initializer uses the tree, the clock and the io context. It is
    // therefore destroyed first, before the vectors its callbacks write to.
    PollingSystemDialogDetector detector_{tree_, clock_, io_.get_executor(),
                                          [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(PollingSystemDialogDetectorTest, ReportsAPromptOnceAndItsReplacementAndItsGoing) {
    // The minimized window is passed over although it comes first. The other gets its id from
    // process, title and labels in their order, and the two texts on either side of a button are
    // joined by a newline into the body.
    tree_->windowsOf[20] = {
        {.title = "Hidden", .minimized = true, .children = {button("No", 0, 0)}},
        prompt("Allow?", {text("An app wants"), button("Deny", 10, 10), text("access"), button("Allow", 100, 10)})};
    detector_.start();
    // The first look happens as soon as the io context runs, without the clock moving.
    io_.poll();
    ASSERT_EQ(events_, (std::vector<std::string>{"appeared 20:Allow?:Deny|Allow clickable"}));
    EXPECT_EQ(last_->body, "An app wants\naccess");
    EXPECT_EQ(last_->owner, "com.apple.UserNotificationCenter");

    // A changed text keeps the id.
    tree_->windowsOf[20][1].children[0].value = "Another app wants";
    clock_->advance(std::chrono::seconds(1), &io_);
    EXPECT_EQ(events_.size(), 1u);

    // One prompt goes and another comes between two polls, and the dismissal must be reported
    // before the new appearance. The text field leaves no trace in the new id, which lists buttons
    // only.
    tree_->windowsOf.erase(20);
    tree_->windowsOf[30] = {
        prompt("Password", {{.role = "AXTextField", .subrole = "AXSecureTextField"}, button("OK", 0, 0)})};
    clock_->advance(std::chrono::seconds(1), &io_);
    EXPECT_EQ(events_, (std::vector<std::string>{"appeared 20:Allow?:Deny|Allow clickable",
                                                 "dismissed 20:Allow?:Deny|Allow", "appeared 30:Password:OK"}));
    tree_->windowsOf.erase(30);
    clock_->advance(std::chrono::seconds(1), &io_);
    EXPECT_EQ(events_.back(), "dismissed 30:Password:OK");
    EXPECT_FALSE(detector_.currentDialogId());
}

TEST_F(PollingSystemDialogDetectorTest, ClicksTheFirstButtonOfThatLabelOnlyOnAClickablePrompt) {
    tree_->windowsOf[20] = {prompt("Open?", {button("Open", 100, 200), button("Open", 300, 300)})};
    tree_->windowsOf[30] = {prompt("Auth", {button("OK", 0, 0)})};
    // The detector is never started in this test: clickButton reads the tree itself, so an id
    // works without an earlier appeared event.
    EXPECT_EQ(clicked(detector_, "20:Open?:Open|Open", "Open"), Outcome::pressed);
    ASSERT_EQ(tree_->clicks.size(), 1u);
    // The press goes to the centre of the first button: 100 + 80 / 2 = 140 and 200 + 20 / 2 = 210.
    EXPECT_EQ(tree_->clicks[0], (ScreenPoint{140, 210}));
    // Three ways to find nothing: a label the prompt lacks, a prompt that cannot be clicked, and
    // an id that matches no prompt. None of them reaches the tree's click, or the count of two
    // below would not hold.
    EXPECT_EQ(clicked(detector_, "20:Open?:Open|Open", "Cancel"), Outcome::notFound);
    EXPECT_EQ(clicked(detector_, "30:Auth:OK", "OK"), Outcome::notFound);
    EXPECT_EQ(clicked(detector_, "20:Gone:", "OK"), Outcome::notFound);
    // A press the button no longer takes is reported as such.
    tree_->pressTakes = false;
    EXPECT_EQ(clicked(detector_, "20:Open?:Open|Open", "Open"), Outcome::notPressed);
    EXPECT_EQ(tree_->clicks.size(), 2u);
    // Trust is looked at again for each click. Without it the id that worked a moment ago is not
    // found, and nothing is pressed.
    tree_->trusted = false;
    EXPECT_EQ(clicked(detector_, "20:Open?:Open|Open", "Open"), Outcome::notFound);
    EXPECT_EQ(tree_->clicks.size(), 2u);
}

TEST_F(PollingSystemDialogDetectorTest, WithoutTrustNothingIsReportedAndTheReasonIsLoggedOnce) {
    tree_->trusted = false;
    tree_->windowsOf[20] = {prompt("Allow?", {button("OK", 0, 0)})};
    detector_.start();
    for (int i = 0; i < 3; ++i) clock_->advance(std::chrono::seconds(1), &io_);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(log_, (std::vector<std::string>{"SystemDialogDetector: not trusted"}));

    AtspiAccessibilityTree noBus([](const char*) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_FALSE(noBus.isTrusted());
    EXPECT_EQ(noBus.unavailableReason(), "this session has no accessibility bus; system dialogs are not detected");
}

// The bus is looked for off the main actor: the polls before the answer
// find nothing, and the one after it says once that there is none.
TEST(PollingSystemDialogDetectorOnAtspiTest, ASessionWhoseBusIsGoneIsReportedOnceAndFindsNothing) {
    boost::asio::io_context io;
    auto clock = std::make_shared<testing::ManualClock>();
    auto tree = std::make_shared<AtspiAccessibilityTree>(
        AtspiAccessibilityTree::Options{.getenv = [](const char* name) -> std::optional<std::string> {
            // The one variable that is set names a socket path that does not exist; the others
            // read as unset.
            if (std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") return "unix:path=/nonexistent/bexil/bus";
            return std::nullopt;
        }});
    std::vector<std::string> log;
    int events = 0;
    PollingSystemDialogDetector detector(tree, clock, io.get_executor(),
                                         [&](const std::string& line) { log.push_back(line); });
    detector.setOnDialogAppeared([&](SystemDialogDetector::Dialog) { ++events; });
    detector.setOnDialogDismissed([&](std::string) { ++events; });
    detector.start();
    // Two clocks are at work: the manual one drives the polls, and the real sleep gives the
    // look-up time to finish. The loop ends at the first log line or at the real deadline; in the
    // second case the comparison below fails on an empty log.
    for (auto until = std::chrono::steady_clock::now() + bexil::testing::scaled(std::chrono::seconds(4));
         log.empty() && std::chrono::steady_clock::now() < until;) {
        clock->advance(std::chrono::seconds(1), &io);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Further polls after the answer, which would expose a reason that is logged again each time.
    for (int i = 0; i < 5; ++i) clock->advance(std::chrono::seconds(1), &io);
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "SystemDialogDetector: this session has no accessibility bus; system dialogs are not detected"}));
    EXPECT_EQ(events, 0);
    EXPECT_EQ(clicked(detector, "1:Allow?:OK", "OK"), Outcome::notFound);
}

#ifdef BEXIL_TEST_PROMPT_PROGRAM
// A real prompt on a private desktop with an accessibility bus, read and
// answered through the tree the daemon uses.
class PollingSystemDialogDetectorOnDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        desktop_ = testing::AccessibilityDesktop::start(whyNot);
        // After a skip or a failed assertion in SetUp, googletest leaves out the test body but
        // still calls TearDown. detector_ is then empty, hence the check there.
        if (!desktop_) GTEST_SKIP() << whyNot;
        prompt_ = std::make_unique<testing::RunningProgram>(
            BEXIL_TEST_PROMPT_PROGRAM,
            std::vector<std::string>{"--caption", "Allow?", "--message", "An app wants access", "--buttons",
                                     "Deny,Allow"},
            desktop_->environment());
        // Once the program says its prompt is up, its process number goes into the id that the
        // detector is expected to build.
        ASSERT_TRUE(prompt_->waitForLine("shown")) << prompt_->errorText();
        id_ = std::to_string(prompt_->pid()) + ":Allow?:Deny|Allow";
        detector_ = std::make_unique<PollingSystemDialogDetector>(
            std::make_shared<AtspiAccessibilityTree>(
                AtspiAccessibilityTree::Options{.getenv = desktop_->getenv(),
                                                .owners = {{"bexil-test-prompt", "com.apple.UserNotificationCenter"}},
                                                .lookupRetry = std::chrono::milliseconds(100)}),
            clock_, io_.get_executor(), [this](const std::string& line) { log_.push_back(line); });
        detector_->setOnDialogAppeared([this](SystemDialogDetector::Dialog dialog) { appeared_.push_back(dialog); });
        detector_->setOnDialogDismissed([this](std::string id) { dismissed_.push_back(id); });
        detector_->start();
    }
    void TearDown() override {
        if (detector_) detector_->stop();
    }

    // The tree reads the bus on its own thread: polls in virtual time, with
    // real time between them for the reads to finish.
    template <class Done>
    bool pollUntil(Done done) {
        // With 30 ms of real sleep for each virtual second, up to about 33 virtual seconds pass in
        // a real one. The condition is asked once more after the loop, so one met in the last
        // round still counts.
        for (auto until = std::chrono::steady_clock::now() + bexil::testing::scaled(std::chrono::seconds(9));
             !done() && std::chrono::steady_clock::now() < until;) {
            clock_->advance(std::chrono::seconds(1), &io_);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return done();
    }

    std::unique_ptr<testing::AccessibilityDesktop> desktop_;
    // Declared after the desktop, so the program ends before the desktop it runs on is taken down.
    std::unique_ptr<testing::RunningProgram> prompt_;
    std::string id_;
    boost::asio::io_context io_;
    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    std::vector<std::string> log_;
    std::vector<SystemDialogDetector::Dialog> appeared_;
    std::vector<std::string> dismissed_;
    std::unique_ptr<PollingSystemDialogDetector> detector_;
};

TEST_F(PollingSystemDialogDetectorOnDesktopTest, ReportsARealPromptAndAnswersIt) {
    ASSERT_TRUE(pollUntil([&] { return !appeared_.empty(); }));
    EXPECT_EQ(appeared_[0].id, id_);
    EXPECT_EQ(appeared_[0].owner, "com.apple.UserNotificationCenter");
    EXPECT_EQ(appeared_[0].title, "Allow?");
    EXPECT_EQ(appeared_[0].body, "An app wants access");
    EXPECT_TRUE(appeared_[0].remotelyActionable);
    ASSERT_EQ(appeared_[0].buttons.size(), 2u);
    EXPECT_GT(appeared_[0].buttons[1].width, 0);

    // An unknown label is answered before clickButton returns, on the real tree too, so the helper
    // with its local result can be used here but not for the press below.
    EXPECT_EQ(clicked(*detector_, id_, "Later"), Outcome::notFound);
    // The real press reports once the button took it.
    std::atomic<int> outcome{-1};
    detector_->clickButton(id_, "Allow", [&outcome](Outcome o) { outcome = static_cast<int>(o); });
    ASSERT_TRUE(bexil::testing::eventually([&] { return outcome >= 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(outcome, static_cast<int>(Outcome::pressed));
    EXPECT_TRUE(prompt_->waitForLine("pressed Allow")) << prompt_->errorText();
    ASSERT_TRUE(pollUntil([&] { return !dismissed_.empty(); }));
    EXPECT_EQ(dismissed_, (std::vector<std::string>{id_}));
    EXPECT_EQ(appeared_.size(), 1u);
    EXPECT_TRUE(log_.empty());
}

TEST_F(PollingSystemDialogDetectorOnDesktopTest, APromptIsNotDismissedWhileTheBusIsGone) {
    ASSERT_TRUE(pollUntil([&] { return !appeared_.empty(); }));
    desktop_->stopAccessibilityBus();
    // The log line shows that a poll has met the missing bus. Without waiting for it, an empty
    // dismissed_ would prove nothing.
    ASSERT_TRUE(pollUntil([&] { return !log_.empty(); }));
    EXPECT_EQ(log_,
              (std::vector<std::string>{
                  "SystemDialogDetector: this session has no accessibility bus; system dialogs are not detected"}));
    EXPECT_TRUE(dismissed_.empty());

    // The prompt ends while nothing can be read; the bus that comes back
    // shows it gone.
    prompt_.reset();
    std::string whyNot;
    ASSERT_TRUE(desktop_->startAccessibilityBus(whyNot)) << whyNot;
    ASSERT_TRUE(pollUntil([&] { return !dismissed_.empty(); }));
    EXPECT_EQ(dismissed_, (std::vector<std::string>{id_}));
    EXPECT_EQ(appeared_.size(), 1u);
    // Still the one line from before: the return of the bus is not logged.
    EXPECT_EQ(log_.size(), 1u);
}
#endif

}  // namespace
}  // namespace bexil::stream
