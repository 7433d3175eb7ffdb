// Every window in every state under the fonts a Linux desktop may hand it:
// the system's sans and monospace families chosen through fontconfig, as
// a user's desktop chooses them, once as DejaVu and once as Noto. No text
// is cut off and no two texts are drawn over each other.
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/desktop/MenuBarModel.hpp"
#include "app/desktop/MenuBarPanel.hpp"
#include "app/desktop/OnboardingModel.hpp"
#include "app/desktop/OnboardingWindow.hpp"
#include "app/desktop/RecordingControls.hpp"
#include "app/desktop/SettingsModel.hpp"
#include "app/desktop/SettingsWindow.hpp"
#include "app/desktop/Style.hpp"
#include "app/windowed/TextFit.hpp"
#include "support/MemoryUserDefaults.hpp"
#include "support/TempFolder.hpp"
#include "support/XvfbDisplay.hpp"

namespace bexil::desktop {
namespace {

namespace fs = std::filesystem;
using Step = OnboardingModel::OnboardingStep;
using Sub = OnboardingModel::PermissionSubStep;
using testing::SetPermissions;
using testing::shown;

// One family pair and the name that marks its pictures. `sans` and `mono` are written into the
// fontconfig aliases and later compared with the families Qt resolved, so they must be spelled
// exactly as the fonts report themselves.
struct FontSet {
    const char* name;
    const char* sans;
    const char* mono;
};
// These objects are template arguments by reference, so they need static storage. Each one yields
// its own fixture class with its own copy of the static members.
constexpr FontSet kDejaVu{"dejavu", "DejaVu Sans", "DejaVu Sans Mono"};
constexpr FontSet kNoto{"noto", "Noto Sans", "Noto Sans Mono"};

// One X server and one application per font set. Fontconfig reads its
// configuration once per process: each set's tests run in a process of
// their own (as ctest runs every test), a set another suite of the process
// already settled is skipped.
template <const FontSet& kSet>
class TextFitOnXvfb : public ::testing::Test {
protected:
    // The order matters: the font configuration is written and announced before anything asks for
    // a font, and the X server runs before the QApplication connects to it. A set that cannot be
    // used leaves its reason in `whyNot_`, which SetUp turns into a skip.
    static void SetUpTestSuite() {
        folder_ = new testing::TempFolder;
        auto config = *folder_ / "fonts.conf";
        // The set's families first, then the system's own configuration.
        std::ofstream out(config);
        out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
        // Both the fontconfig spellings and the capitalised names are aliased, so a request under
        // either reaches the set's family. The strong binding makes that family outrank a better
        // language match.
        for (auto [generic, family] :
             {std::pair{"monospace", kSet.mono}, std::pair{"Monospace", kSet.mono}, std::pair{"sans-serif", kSet.sans},
              std::pair{"Sans Serif", kSet.sans}, std::pair{"sans", kSet.sans}})
            out << "<alias binding=\"strong\"><family>" << generic << "</family><prefer><family>" << family
                << "</family></prefer></alias>\n";
        // This configuration lists no font directories of its own; they come from the included
        // one. Since it follows the aliases, the system's own preferences line up behind the set's
        // families.
        out << "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n</fontconfig>\n";
        // Closing flushes the text to disk. The stream lives until the end of the function, so
        // without this fontconfig could read a partial file.
        out.close();
        ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
        // Drops any configuration loaded earlier and reads FONTCONFIG_FILE anew, so it has to
        // follow the setenv.
        FcInitReinitialize();
        // The pointer is released into a static and deleted in TearDownTestSuite. On null the
        // suite goes no further, and `qt_` stays null as well.
        display_ = testing::XvfbDisplay::start(whyNot_).release();
        if (!display_) return;
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QApplication keeps a reference to `argc` and the `argv` pointers for its whole life,
        // which outlasts this function; hence the statics.
        static int argc = 1;
        static char name[] = "bexil-desktop";
        static char* argv[] = {name, nullptr};
        qt_ = new QApplication(argc, argv);
        // QFontInfo tells the family really used, where QFont would only repeat the one requested.
        // An uninstalled family therefore shows up here as a different name.
        auto mono = QFontInfo(Style::mono(12, QFont::Normal)).family().toStdString();
        auto sans = QFontInfo(QApplication::font()).family().toStdString();
        if (mono != kSet.mono || sans != kSet.sans)
            whyNot_ = std::string("the windows draw in ") + mono + " and " + sans + ", not in " + kSet.mono + " and " +
                      kSet.sans + " (installed? another set settled first?)";
    }
    // The application goes before the X server it is connected to, and the folder with its
    // fonts.conf goes last.
    static void TearDownTestSuite() {
        delete qt_;
        qt_ = nullptr;
        delete display_;
        display_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!display_ || !whyNot_.empty()) GTEST_SKIP() << whyNot_;
    }

    // processEvents does not deliver deferred deletions, so they are sent explicitly. A deletion
    // or a layout can post further events, hence several rounds and a last pass for what the final
    // deletions posted.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QApplication::processEvents();
    }
    static void showOnScreen(QWidget& window) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
        settle();
    }
    // The texts cut off or drawn over each other in the window as shown,
    // after saving its picture under the set's name.
    static std::vector<std::string> faults(QWidget& window, const std::string& name) {
        // Settling first makes the picture and the measurements describe the same state of the
        // window.
        settle();
        auto image = window.screen()->grabWindow(window.winId()).toImage();
        auto shots = fs::path(BEXIL_BINARY_DIR) / "screenshots";
        fs::create_directories(shots);
        // The set's name in the file name keeps the two suites from overwriting each other's
        // pictures, as in fit-onboarding-login-dejavu.png.
        image.save(QString::fromStdString((shots / (name + "-" + kSet.name + ".png")).string()));
        auto found = testing::clippedTexts(window);
        // Cut and overlapping texts share one list, so an empty list means the window passes on
        // both counts.
        for (auto& overlap : testing::overlappingTexts(window)) found.push_back(overlap);
        return found;
    }

    void everyWindowFits();

    static inline testing::TempFolder* folder_ = nullptr;
    static inline testing::XvfbDisplay* display_ = nullptr;
    static inline QApplication* qt_ = nullptr;
    static inline std::string whyNot_;
};

// The model comes last: members are built in order and destroyed in reverse, so what it is given
// exists before it and outlives it. The scan only stores its callback in `pendingScan`, which lets
// the test decide when a scan ends and with what. The lambda captures `this`, so an instance must
// stay where it was built.
struct OnboardingParts {
    testing::RecordingAccount account;
    testing::RecordingDaemon daemon;
    SetPermissions probe;
    MemoryUserDefaults defaults;
    std::function<void(std::vector<AgentScanResult>)> pendingScan;
    OnboardingModel model{account, daemon, probe, defaults, [this](auto done) { pendingScan = std::move(done); }};
};

const std::string kLongSignInError =
    "Sign-in failed: the backend could not be reached (connection refused while connecting to "
    "127.0.0.1:54321). Check the network connection and try again in a moment.";

// Every engine type the detector knows but the custom one, each with a
// version and a long path.
std::vector<AgentScanResult> eightAgents() {
    // The row check in everyWindowFits counts on exactly these eight entries.
    std::vector<AgentScanResult> results;
    for (auto type : {AIEngineType::claude, AIEngineType::gemini, AIEngineType::codex, AIEngineType::aider,
                      AIEngineType::cursor, AIEngineType::windsurf, AIEngineType::amp, AIEngineType::cline})
        results.push_back(
            {type, "1.2.3 (" + std::string(displayName(type)) + ")",
             "/home/someone/.local/share/pnpm/global/5/node_modules/.bin/" + std::string(rawValue(type))});
    return results;
}

template <const FontSet& kSet>
void TextFitOnXvfb<kSet>::everyWindowFits() {
    // Comparing with an empty list instead of asking empty() makes a failure print the offending
    // texts and their sizes.
    const std::vector<std::string> none;
    // The onboarding, step by step.
    {
        OnboardingParts parts;
        auto& model = parts.model;
        // A fixed clock keeps the windows independent of the real time. The pairing handed over
        // further down carries a time 300 seconds after this one.
        OnboardingWindow window(model, [] { return Timestamp(std::chrono::seconds(1'800'000'000)); });
        showOnScreen(window);
        EXPECT_EQ(faults(window, "fit-onboarding-login"), none);
        // The fields are written straight into the model, and the window learns of them through
        // changed(). The differing passwords and the long error put the form under load at once.
        model.showEmailForm = true;
        model.isSignUp = true;
        model.password = "a";
        model.confirmPassword = "b";
        parts.account.error = kLongSignInError;
        model.changed();
        EXPECT_EQ(faults(window, "fit-onboarding-sign-up-error"), none);
        parts.account.error.reset();
        parts.account.setAuthenticated(true);
        for (auto [sub, name] :
             {std::pair{Sub::screenRecording, "screen-recording"}, std::pair{Sub::accessibility, "accessibility"},
              std::pair{Sub::automation, "automation"}}) {
            // The sub-step is set by hand, so each card is pictured without granting the
            // permissions before it.
            model.permissionSubStep = sub;
            model.changed();
            EXPECT_EQ(faults(window, std::string("permission-card-") + name), none);
        }
        parts.probe.screen = parts.probe.input = parts.probe.browser = parts.probe.disk = true;
        // The tick makes the model read the probe again; with all four capabilities granted it
        // moves on to the agents.
        model.permissionPollTick();
        settle();
        // Fatal, because the next line calls `pendingScan`, which is empty until the agents step
        // has started a scan.
        ASSERT_EQ(model.step(), Step::agents);
        parts.pendingScan({});
        EXPECT_EQ(faults(window, "fit-onboarding-no-agents"), none);
        model.startAgentScan();
        // Three kinds of row: version and path both known, the version missing, and the path
        // missing.
        parts.pendingScan({{AIEngineType::claude, "2.0.14 (Claude Code)", "/home/someone/.local/bin/claude"},
                           {AIEngineType::gemini, std::nullopt, "/usr/bin/gemini"},
                           {AIEngineType::codex, "codex-cli 0.46.0", std::nullopt}});
        EXPECT_EQ(faults(window, "fit-onboarding-agents"), none);
        model.startAgentScan();
        parts.pendingScan(eightAgents());
        EXPECT_EQ(faults(window, "agents-step-eight-agents"), none);
        // The list scrolls within its bound, and its last row can be
        // brought into view.
        auto* list = window.findChild<QScrollArea*>("agentList");
        ASSERT_TRUE(list);
        EXPECT_LE(list->height(), 208);
        auto rows = list->widget()->findChildren<QWidget*>("agentRow");
        // Checked before back() is used, which needs a list that is not empty.
        ASSERT_EQ(rows.size(), 8);
        list->ensureWidgetVisible(rows.back(), 0, 0);
        settle();
        // Measured in the viewport's coordinates, the row has to lie wholly inside: a row 40 high
        // in a viewport 208 high may start at 168 at the lowest.
        auto last = rows.back()->mapTo(list->viewport(), QPoint(0, 0));
        EXPECT_GE(last.y(), 0);
        EXPECT_LE(last.y() + rows.back()->height(), list->viewport()->height());
        EXPECT_EQ(faults(window, "agents-step-eight-agents-scrolled"), none);

        QTest::mouseClick(shown<QPushButton>(window, "agentsContinue"), Qt::LeftButton);
        settle();
        parts.daemon.registerMachine(*parseUuid("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"));
        ASSERT_EQ(parts.daemon.pairing->creationCount, 1);
        // The backend held this callback since the machine was registered; calling it delivers the
        // pairing, and the ready page can draw it.
        parts.daemon.pairing->creations.front()(
            CreatedPairing{"bexil://pair?m=3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4&t=tok", "tok", "abcdefghijkl",
                           Timestamp(std::chrono::seconds(1'800'000'300))});
        EXPECT_EQ(faults(window, "fit-onboarding-ready"), none);
        EXPECT_NE(shown<QPushButton>(window, "minimize"), nullptr);
    }
    // The tray panel, signed out and signed in with an update offered.
    {
        testing::RecordingAccount account;
        testing::RecordingDaemon daemon;
        MemoryUserDefaults defaults;
        UpdateChecker::Config config{boost::urls::url("https://updates.test/api/latest-version"), "1.0.0", {}};
        // The request is answered locally with release 9.0.0 against the running 1.0.0, and the
        // repeat timer is ignored, so one check decides the outcome.
        UpdateChecker updates(
            config, defaults,
            [](HttpRequest, std::function<void(std::optional<HttpResponse>)> done) {
                HttpResponse answer;
                answer.status = 200;
                answer.body =
                    R"({"version":"9.0.0","downloadURL":"https://updates.test/d/Bexil.tar.gz","releaseNotes":"Faster pairing and a steadier screen stream on slow networks"})";
                // The answer is posted to the event loop and arrives after the request has
                // returned. `done` and `answer` are captured by value because the locals are gone
                // by then.
                qtUiPost()([done, answer] { done(answer); });
            },
            [](auto, auto) {}, qtUiPost());
        MenuBarModel model(account, daemon, updates, WindowShell{[] {}, [] {}, [] {}, [] {}});
        MenuBarPanel panel(model);
        showOnScreen(panel);
        EXPECT_EQ(faults(panel, "fit-menubar-signed-out"), none);
        account.setAuthenticated(true);
        // The panel was already on screen when the account signed in, so its appearance is
        // reported by hand to start the check.
        model.appear();
        ASSERT_TRUE(QTest::qWaitFor([&] { return updates.hasUpdate(); }, 10000));
        EXPECT_EQ(faults(panel, "fit-menubar-update"), none);
    }
    // The settings window's pages.
    {
        testing::RecordingAccount account;
        testing::RecordingDaemon daemon;
        SettingsModel model(account, daemon, 8642);
        // A long address and a long deletion error make the account page as crowded as the test
        // needs it.
        account.mail = "a.rather.long.address@example.com";
        account.setAuthenticated(true);
        SettingsWindow window(model);
        showOnScreen(window);
        model.deleteError = "Failed to delete account: the backend refused the request";
        model.changed();
        EXPECT_EQ(faults(window, "fit-settings-account"), none);
        window.setCurrentIndex(1);
        EXPECT_EQ(faults(window, "fit-settings-connection"), none);
        // Back to the account page before signing out, since the sign-up form is measured there.
        window.setCurrentIndex(0);
        account.setAuthenticated(false);
        model.showEmailForm = true;
        model.isSignUp = true;
        account.error = kLongSignInError;
        model.changed();
        EXPECT_EQ(faults(window, "fit-settings-sign-up-error"), none);
    }
}

using TextFitUnderDejaVu = TextFitOnXvfb<kDejaVu>;
using TextFitUnderNoto = TextFitOnXvfb<kNoto>;

// Run both suites in separate processes: in a shared one, the suite whose fonts do not take effect
// is skipped instead of measured.
TEST_F(TextFitUnderDejaVu, EveryTextFitsAndNoneOverlapsAnotherInAnyWindow) { everyWindowFits(); }

TEST_F(TextFitUnderNoto, EveryTextFitsAndNoneOverlapsAnotherInAnyWindow) { everyWindowFits(); }

}  // namespace
}  // namespace bexil::desktop
