/*
 * Checks the accessibility tree in two settings: without a usable bus, where it must say why it
 * finds nothing, and on a test desktop with a prompt program drawn by Qt or GTK. The tree's
 * answers arrive with a delay, so the tests ask repeatedly through eventually() before they judge
 * a result. A prompt is shown, its windows are read and flattened into a list, and a click is sent
 * to a screen point; the prompt's own output then confirms what it received. The last test stops
 * and restarts the bus under a living tree.
 */
#include "platform/linux/AtspiAccessibilityTree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "PrivateBus.hpp"
#include "support/AccessibilityDesktop.hpp"
#include "support/RunningProgram.hpp"
#include "support/Eventually.hpp"

namespace bexil {
namespace {

// The outcome a click reports once the tree tried it; nothing when it never
// reports.
std::optional<bool> clickOutcome(AccessibilityTree& tree, ScreenPoint point) {
    // -1 stands for no report yet, 0 for not pressed and 1 for pressed. The callback shares
    // ownership of the value, so a report that comes after the wait has timed out still writes to
    // live memory.
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    tree.click(point, [outcome](bool pressed) { outcome->store(pressed ? 1 : 0); });
    if (!bexil::testing::eventually([&] { return outcome->load() >= 0; }, std::chrono::seconds(10)))
        return std::nullopt;
    return outcome->load() == 1;
}

using testing::AccessibilityDesktop;
using testing::eventually;
using testing::RunningProgram;

// The tests compare these reasons with the tree's text word for word. The first is expected when
// the environment leads to no accessibility bus, the second when AT_SPI_BUS_ADDRESS names a bus
// that is not there.
constexpr const char* kNoBus = "this session has no accessibility bus; system dialogs are not detected";
constexpr const char* kBusSilent = "the accessibility bus does not answer; system dialogs are not detected";

// Stands in for the process environment, so the tree is given just the listed variables and not
// those of the machine the test runs on. A name outside the map reads as unset, while a name
// mapped to an empty text reads as set but empty.
AtspiAccessibilityTree::GetEnv environmentOf(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// Asks until the tree settles on not trusted, as a poll once a second would.
bool becomesUntrusted(AtspiAccessibilityTree& tree) {
    return eventually(
        [&] {
            if (!tree.isTrusted()) return true;
            tree.runningApplications();
            return false;
        },
        bexil::testing::scaled(std::chrono::seconds(10)));
}

TEST(AtspiAccessibilityTreeTest, WithoutAnAccessibilityBusFindsNothingAndSaysWhy) {
    if (!testing::haveDbusDaemon()) GTEST_SKIP() << "dbus-daemon is not installed";
    testing::PrivateBus plainSession;  // a session bus where no bus launcher serves
    ASSERT_TRUE(plainSession.address());
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no address at all", {}, kNoBus},
        {"empty addresses", {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"AT_SPI_BUS_ADDRESS", ""}}, kNoBus},
        {"no session bus at its address", {{"DBUS_SESSION_BUS_ADDRESS", testing::missingBusAddress()}}, kNoBus},
        {"a session bus without a launcher", {{"DBUS_SESSION_BUS_ADDRESS", *plainSession.address()}}, kNoBus},
        {"a runtime folder without a bus", {{"XDG_RUNTIME_DIR", plainSession.dir().string() + "/none"}}, kNoBus},
        {"an accessibility bus that is gone", {{"AT_SPI_BUS_ADDRESS", testing::missingBusAddress()}}, kBusSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A lookup retry far longer than the test keeps a second lookup from changing the reason
        // between the checks below.
        AtspiAccessibilityTree tree({.getenv = environmentOf(c.environment), .lookupRetry = std::chrono::hours(1)});
        ASSERT_TRUE(becomesUntrusted(tree));
        EXPECT_EQ(tree.unavailableReason(), c.reason);
        EXPECT_TRUE(tree.runningApplications().empty());
        // The optional itself is empty here, which is a different answer from a process that has
        // an empty list of windows.
        EXPECT_FALSE(tree.windows(1));
        // The click still reports, with false, so a caller that waits for the outcome is not left
        // hanging.
        EXPECT_EQ(clickOutcome(tree, {1, 1}), false);
    }
}

// The same prompt drawn by Qt Widgets and by GTK, the two toolkits the
// session's prompt agents are made with.
class AtspiDesktopTest : public ::testing::TestWithParam<std::string> {
protected:
    // One desktop serves the whole suite and belongs to this raw pointer until TearDownTestSuite
    // deletes it. When start() gives nothing, release() yields null, and SetUp turns that into a
    // skip with whyNot_ as the reason.
    static void SetUpTestSuite() { desktop_ = AccessibilityDesktop::start(whyNot_).release(); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    // The desktop is checked first because toolkitMissing() dereferences desktop_ for its
    // environment.
    void SetUp() override {
        if (!desktop_) GTEST_SKIP() << whyNot_;
        if (auto missing = toolkitMissing()) GTEST_SKIP() << *missing;
    }

    static std::optional<std::string> toolkitMissing() {
        if (GetParam() == "qt") {
#ifdef BEXIL_TEST_PROMPT_PROGRAM
            return std::nullopt;
#else
            return "the Qt test prompt needs Qt 6 Widgets";
#endif
        }
        // The static is filled by the first GTK test and reused by the later ones, so Python is
        // started for this only once. The import works only when both the Python bindings and the
        // GTK 3 introspection data are installed, which a look for the interpreter alone would not
        // show.
        static const bool haveGtk =
            RunningProgram::run(kPython,
                                {"-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"},
                                desktop_->environment())
                .status == ExitStatus{};
        if (!haveGtk) return "GTK 3 for Python (python3-gi, gir1.2-gtk-3.0) is not installed";
        return std::nullopt;
    }

    std::unique_ptr<RunningProgram> showPrompt(std::vector<std::string> arguments) {
        std::string program = kPython;
        if (GetParam() == "qt") {
#ifdef BEXIL_TEST_PROMPT_PROGRAM
            program = BEXIL_TEST_PROMPT_PROGRAM;
#endif
        } else {
            // For GTK the program is the Python interpreter, so the script's path has to come
            // before the prompt's own arguments.
            arguments.insert(arguments.begin(),
                             std::string(BEXIL_SOURCE_DIR) + "/tests/support/test-prompt/gtk-prompt.py");
        }
        auto prompt = std::make_unique<RunningProgram>(program, std::move(arguments), desktop_->environment());
        // The prompt prints this line itself, so a test does not start looking for a window before
        // the program says it is there.
        EXPECT_TRUE(prompt->waitForLine("shown")) << prompt->errorText();
        return prompt;
    }

    // The owners entry ties the prompt's program name to the bundle identifier the tree reports
    // for it. Each test passes the identifier it wants to see, and the name must stay the one the
    // prompt runs under.
    AtspiAccessibilityTree::Options watching(std::string owner) {
        return {.getenv = desktop_->getenv(), .owners = {{"bexil-test-prompt", std::move(owner)}}};
    }

    // The windows of the process once the tree has read them.
    static std::optional<std::vector<AccessibilityElement>> windowsOnceRead(AtspiAccessibilityTree& tree, int pid) {
        std::optional<std::vector<AccessibilityElement>> found;
        // A window may be listed before its content has been read, so a first window without
        // children counts as not ready. After the time limit the last answer is returned as it is,
        // possibly nothing or incomplete, and the callers have to assert on it.
        eventually(
            [&] {
                EXPECT_TRUE(tree.isTrusted());
                tree.runningApplications();
                found = tree.windows(pid);
                return found && !found->empty() && !found->front().children.empty();
            },
            bexil::testing::scaled(std::chrono::seconds(15)));
        return found;
    }

    // Flattens the tree depth first, a parent before its children, so buttons come out in the
    // order the window holds them. The pointers refer into the caller's elements and are good only
    // while those stay alive and in place.
    static void collect(const AccessibilityElement& element, std::vector<const AccessibilityElement*>& into) {
        into.push_back(&element);
        for (const auto& child : element.children) collect(child, into);
    }

    static constexpr const char* kPython = "/usr/bin/python3";
    static inline AccessibilityDesktop* desktop_ = nullptr;
    static inline std::string whyNot_;
};

// The parameter doubles as the end of the test name, so a failure shows its toolkit as /qt or
// /gtk.
INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiDesktopTest, ::testing::Values("qt", "gtk"),
                         [](const auto& info) { return info.param; });

TEST_P(AtspiDesktopTest, ReadsAPromptsTitleTextAndButtonsAndPressesOne) {
    auto prompt =
        showPrompt({"--caption", "Allow access?", "--message", "An app wants the camera", "--buttons", "Deny,Allow"});
    // The tree is created after the prompt, so it has to find a program that was already running.
    AtspiAccessibilityTree tree(watching("com.apple.coreservices.uiagent"));
    auto windows = windowsOnceRead(tree, prompt->pid());
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1u);
    const auto& window = windows->front();
    EXPECT_EQ(window.title, "Allow access?");
    EXPECT_EQ(window.minimized, false);

    auto applications = tree.runningApplications();
    auto application = std::find_if(applications.begin(), applications.end(),
                                    [&](const auto& a) { return a.processId == prompt->pid(); });
    ASSERT_NE(application, applications.end());
    EXPECT_EQ(application->bundleIdentifier, "com.apple.coreservices.uiagent");

    std::vector<const AccessibilityElement*> elements;
    collect(window, elements);
    std::vector<std::string> texts, buttons;
    const AccessibilityElement* allow = nullptr;
    for (const auto* element : elements) {
        if (element->role == "AXStaticText" && element->value && !element->value->empty())
            texts.push_back(*element->value);
        if (element->role == "AXButton") {
            buttons.push_back(element->title.value_or(""));
            // A click goes by screen point, so a button without position or size could not be
            // pressed.
            EXPECT_TRUE(element->position && element->size);
            // Were a button's label reported as a child text, "Deny" and "Allow" would turn up
            // among the texts compared below.
            EXPECT_TRUE(element->children.empty());
            if (element->title == "Allow") allow = element;
        }
        EXPECT_NE(element->subrole, "AXSecureTextField");
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"An app wants the camera"}));
    EXPECT_EQ(buttons, (std::vector<std::string>{"Deny", "Allow"}));
    ASSERT_TRUE(allow && allow->position && allow->size);
    EXPECT_GT(allow->size->x, 0);

    // The click is aimed at the button's centre: a button at x 100 with a width of 80 is pressed
    // at x 140.
    EXPECT_EQ(clickOutcome(tree, {allow->position->x + allow->size->x / 2, allow->position->y + allow->size->y / 2}),
              true);
    // The tree's own report could be wrong, so the prompt has to confirm which button it received.
    EXPECT_TRUE(prompt->waitForLine("pressed Allow")) << prompt->errorText();
    EXPECT_TRUE(prompt->waitForExit());
    // A prompt that has exited must also leave the application list, which may take a moment.
    EXPECT_TRUE(eventually(
        [&] {
            auto now = tree.runningApplications();
            return std::none_of(now.begin(), now.end(), [&](const auto& a) { return a.processId == prompt->pid(); });
        },
        bexil::testing::scaled(std::chrono::seconds(10))));
}

TEST_P(AtspiDesktopTest, MarksAPasswordFieldAndLeavesOtherProgramsUnread) {
    auto prompt =
        showPrompt({"--password", "--caption", "Unlock", "--message", "Type your password", "--buttons", "Cancel,OK"});
    AtspiAccessibilityTree watched(watching("com.apple.SecurityAgent"));
    auto windows = windowsOnceRead(watched, prompt->pid());
    ASSERT_TRUE(windows);
    std::vector<const AccessibilityElement*> elements;
    for (const auto& window : *windows) collect(window, elements);
    // One marked element is enough, since the message and the buttons are in the list too.
    EXPECT_TRUE(std::any_of(elements.begin(), elements.end(), [](const auto* e) {
        return e->role == "AXTextField" && e->subrole == "AXSecureTextField";
    }));

    // A program no prompt agent stands for is listed but never walked.
    AtspiAccessibilityTree unwatched({.getenv = desktop_->getenv(), .owners = {}});
    std::optional<AccessibleApplication> listed;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& application : unwatched.runningApplications())
                if (application.processId == prompt->pid()) listed = application;
            return listed.has_value();
        },
        bexil::testing::scaled(std::chrono::seconds(10))));
    // Without an owners entry there is no identifier to report, and windows() answers nothing at
    // all rather than an empty list.
    EXPECT_FALSE(listed->bundleIdentifier);
    EXPECT_FALSE(unwatched.windows(prompt->pid()));
}

TEST_P(AtspiDesktopTest, ClickingWhereNoButtonIsPressesNothing) {
    auto prompt = showPrompt({"--caption", "Stay", "--message", "Nothing here", "--buttons", "OK"});
    AtspiAccessibilityTree tree(watching("com.apple.coreservices.uiagent"));
    // The windows are read first, so the false below means that no button lies at the point and
    // not that the tree had yet to see the prompt.
    ASSERT_TRUE(windowsOnceRead(tree, prompt->pid()));
    // The press's own outcome says so, not only the prompt's silence.
    EXPECT_EQ(clickOutcome(tree, {-500, -500}), false);
    // Here the full wait is the passing case, so the limit is kept short.
    EXPECT_FALSE(prompt->waitForLine("pressed", bexil::testing::scaled(std::chrono::milliseconds(500))));
}

TEST(AtspiAccessibilityBusTest, ABusThatGoesMakesTheTreeUntrustedAndOneThatComesBackIsFoundAgain) {
    std::string whyNot;
    auto desktop = AccessibilityDesktop::start(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    // The short retry lets the tree find the returned bus well within the time limit at the end.
    AtspiAccessibilityTree tree({.getenv = desktop->getenv(), .lookupRetry = std::chrono::milliseconds(100)});
    ASSERT_TRUE(eventually(
        [&] {
            tree.runningApplications();
            return tree.isTrusted() && tree.unavailableReason().empty();
        },
        bexil::testing::scaled(std::chrono::seconds(10))));
    desktop->stopAccessibilityBus();
    ASSERT_TRUE(becomesUntrusted(tree));
    // After a working bus is lost, the expected reason is that there is none, not that a known one
    // is silent.
    EXPECT_EQ(tree.unavailableReason(), kNoBus);
    EXPECT_TRUE(tree.runningApplications().empty());

    desktop->startAccessibilityBus(whyNot);
    // Only isTrusted() is asked here, without runningApplications(), so that call alone has to be
    // enough for the new bus to be noticed.
    EXPECT_TRUE(eventually([&] { return tree.isTrusted(); }, bexil::testing::scaled(std::chrono::seconds(10))))
        << whyNot;
}

}  // namespace
}  // namespace bexil
