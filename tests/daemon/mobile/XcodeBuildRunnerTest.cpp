#include "daemon/mobile/XcodeBuildRunner.hpp"

#include <unistd.h>

#include "MobileFixture.hpp"
#include "daemon/mobile/BuildLogParser.hpp"
#include "support/ProcessTable.hpp"

namespace bexil::mobile::testing {
namespace {

namespace fs = std::filesystem;

class XcodeBuildRunnerTest : public MobileFixture {
protected:
    XcodeBuildRunnerTest() { fs::create_directories(project() / "App.xcodeproj"); }
    fs::path project() const { return temp_ / "project"; }

    struct Outcome {
        std::optional<BuildResult> result;
        std::string error;
        std::vector<BuildProgress> reports;
    };
    Outcome build(const std::string& scheme = "App") {
        Outcome o;
        XcodeBuildRunner runner(tools());
        auto progress = [&o](std::string output, std::string phase, int percent) -> boost::asio::awaitable<void> {
            o.reports.push_back({output, phase, percent});
            co_return;
        };
        try {
            o.result = run(runner.build(project().string(), scheme, "Debug", "SIM-1", progress));
        } catch (const std::exception& e) {
            o.error = e.what();
        }
        return o;
    }
};

TEST_F(XcodeBuildRunnerTest, BuildsWithTheArgumentsAndFindsTheAppInBothPlistForms) {
    for (std::string form : {"xml", "binary"}) {
        scenario({{"builds", boost::json::array{boost::json::object{
                                 {"stdout", boost::json::array{"CompileSwift normal x86_64 /p/Views/Home.swift",
                                                               "Ld /p/App normal", "** BUILD SUCCEEDED **"}},
                                 {"plist", form},
                                 {"bundle_id", "com.example.app-" + form}}}}});
        auto o = build();
        ASSERT_TRUE(o.result) << o.error;
        EXPECT_EQ(o.result->appBundleId, "com.example.app-" + form);
        EXPECT_EQ(o.result->appBundlePath, o.result->derivedDataPath + "/Build/Products/Debug-iphonesimulator/App.app");
        EXPECT_TRUE(o.result->derivedDataPath.starts_with(cache().string() + "/BexilHotReload-DerivedData-"));
        ASSERT_EQ(o.reports.size(), 4u);
        EXPECT_EQ(o.reports[0], (BuildProgress{"Compiling Home.swift", "compiling", 0}));
        EXPECT_EQ(o.reports[1].percent, 4);
        EXPECT_EQ(o.reports[3], (BuildProgress{"** BUILD SUCCEEDED **", "complete", 100}));
    }
    auto args = xcrunArgs().back();
    auto dd = XcodeBuildRunner(tools()).derivedDataPath(project().string());
    EXPECT_EQ(args, (std::vector<std::string>{"xcodebuild", "build", "-project", (project() / "App.xcodeproj").string(),
                                              "-scheme", "App", "-configuration", "Debug", "-destination",
                                              "platform=iOS Simulator,id=SIM-1", "-derivedDataPath", dd,
                                              "EMIT_FRONTEND_COMMAND_LINES=YES"}));
    EXPECT_EQ(std::string(calls().back().at("cwd").as_string()), project().string());
}

TEST_F(XcodeBuildRunnerTest, AFailedBuildCarriesTheFirstFiveErrorLines) {
    boost::json::array errors;
    for (int i = 1; i <= 7; ++i) errors.push_back(boost::json::value("f.swift:" + std::to_string(i) + ": error: bad"));
    errors.insert(errors.begin(), boost::json::value("note: unrelated"));
    scenario({{"builds", boost::json::array{boost::json::object{{"stderr", errors}, {"status", 65}}}}});
    EXPECT_EQ(build().error,
              "f.swift:1: error: bad\nf.swift:2: error: bad\nf.swift:3: error: bad\nf.swift:4: error: bad\nf.swift:5: "
              "error: bad");
    scenario({{"builds", boost::json::array{boost::json::object{{"status", 65}}}}});
    EXPECT_EQ(build().error, "Build failed with exit code 65");
}

TEST_F(XcodeBuildRunnerTest, AnErrorLinePastAFloodOfOtherOutputIsFoundAndTheFloodIsNotKept) {
    constexpr std::int64_t kFlood = 64 * 1024 * 1024;
    scenario({{"builds", boost::json::array{boost::json::object{
                             {"stderr_bytes", kFlood},
                             {"stderr_after", boost::json::array{"g.swift:9: error: late", "note: after"}},
                             {"status", 65}}}}});
    const auto before = bexil::testing::residentBytes(::getpid());
    EXPECT_EQ(build().error, "g.swift:9: error: late");
    EXPECT_LT(bexil::testing::peakResidentBytes(::getpid()) - before, kFlood / 2);
}

TEST_F(XcodeBuildRunnerTest, ExplainsAMissingAppOrBundleIdentifier) {
    scenario({{"builds", boost::json::array{boost::json::object{{"plist", "none"}}}}});
    auto dd = XcodeBuildRunner(tools()).derivedDataPath(project().string());
    EXPECT_EQ(build().error, "Build succeeded but no .app was produced.\n  Looked in: " + dd +
                                 "/Build/Products/Debug-iphonesimulator\n  Found: <empty>\n  Scheme 'App' may not "
                                 "produce an app target — try a different scheme.");
    auto app = dd + "/Build/Products/Debug-iphonesimulator/App.app";
    fs::create_directories(app);
    std::ofstream(app + "/Info.plist") << "not a plist";
    EXPECT_EQ(build().error, "Found app at " + app + " but could not read CFBundleIdentifier from its Info.plist");

    fs::remove_all(temp_ / "project");
    fs::create_directories(temp_ / "project");
    EXPECT_EQ(build().error, "No .xcodeproj or .xcworkspace found in " + project().string());

    // Without our private folder nothing is built at all.
    fs::create_directories(project() / "App.xcodeproj");
    auto noCache = tools();
    noCache.buildCacheFolder.clear();
    auto callsBefore = xcrunArgs().size();
    try {
        run(XcodeBuildRunner(noCache).build(
            project().string(), "App", "Debug", "SIM-1",
            [](std::string, std::string, int) -> boost::asio::awaitable<void> { co_return; }));
        ADD_FAILURE() << "built without a private folder";
    } catch (const XcodeBuildRunner::BuildError& e) {
        EXPECT_STREQ(e.what(), "No private folder for the build products");
    }
    EXPECT_EQ(xcrunArgs().size(), callsBefore) << "xcodebuild ran";
}

TEST_F(XcodeBuildRunnerTest, OutputLargerThanAPipeOnBothStreamsDoesNotStall) {
    scenario(
        {{"builds", boost::json::array{boost::json::object{{"stdout_bytes", 3'000'000},
                                                           {"stderr_bytes", 3'000'000},
                                                           {"stdout", boost::json::array{"** BUILD SUCCEEDED **"}}}}}});
    auto o = build();
    EXPECT_TRUE(o.result) << o.error;
}

TEST_F(XcodeBuildRunnerTest, ListsAppSchemesOfTheProjectBeforeTheWorkspace) {
    fs::create_directories(project() / "App.xcworkspace");
    scenario(
        {{"schemes",
          R"({"project":{"schemes":["RNDemo","EXDevMenu","FBReactNativeSpec","Pods-MyApp","MyAppTests","Example","MyApp"]}})"}});
    XcodeBuildRunner runner(tools());
    EXPECT_EQ(run(runner.listSchemes(project().string())), (std::vector<std::string>{"Example", "MyApp"}));
    EXPECT_EQ(xcrunArgs().back(), (std::vector<std::string>{"xcodebuild", "-list", "-project",
                                                            (project() / "App.xcodeproj").string(), "-json"}));
    // Every scheme dropped: the workspace's unfiltered list.
    scenario({{"schemes", R"({"workspace":{"schemes":["Pods-A","RNB"]}})"}});
    EXPECT_EQ(run(runner.listSchemes(project().string())), (std::vector<std::string>{"Pods-A", "RNB"}));
    fs::remove_all(project() / "App.xcworkspace");
    EXPECT_TRUE(run(runner.listSchemes(project().string())).empty());
}

TEST_F(XcodeBuildRunnerTest, FindsTheWorkspaceButNotTheProjectsOwn) {
    EXPECT_EQ(XcodeBuildRunner::findProject(project().string()), (project() / "App.xcodeproj").string());
    fs::create_directories(project() / "project.xcworkspace");
    fs::create_directories(project() / "myproject.xcworkspace");
    EXPECT_EQ(XcodeBuildRunner::findProject(project().string()), (project() / "App.xcodeproj").string());
    fs::create_directories(project() / "MyProject.xcworkspace");
    EXPECT_EQ(XcodeBuildRunner::findProject(project().string()), (project() / "MyProject.xcworkspace").string());
}

TEST_F(XcodeBuildRunnerTest, FindsAnAppOutsideTheProductsFolderByScheme) {
    auto dd = (temp_ / "dd").string();
    fs::create_directories(dd + "/Build/Intermediates/Other.app/Nested.app");
    fs::create_directories(dd + "/Build/Intermediates/x/App.app");
    EXPECT_EQ(XcodeBuildRunner::findApp(dd, "Debug", "App"), dd + "/Build/Intermediates/x/App.app");
    // No app of the scheme: the first bundle found, never one nested in another.
    fs::remove_all(dd + "/Build/Intermediates/x");
    EXPECT_EQ(XcodeBuildRunner::findApp(dd, "Debug", "Nope"), dd + "/Build/Intermediates/Other.app");
}

TEST_F(XcodeBuildRunnerTest, DerivedDataFolderIsFixedPerPathInOneRun) {
    XcodeBuildRunner a(tools()), b(tools());
    EXPECT_EQ(a.derivedDataPath("/p/App"), b.derivedDataPath("/p/App"));
    EXPECT_NE(a.derivedDataPath("/p/App"), a.derivedDataPath("/p/App2"));
}

TEST(BuildLogParser, ClassifiesLinesAndFixesTheEstimate) {
    BuildLogParser parser;
    std::vector<BuildProgress> r;
    parser.parseChunk("  warning: early\n\nswift-frontend -c a\nswift-frontend -c b\nswift-frontend -c c\n", r);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (BuildProgress{"warning: early", "preparing", 5}));
    for (int i = 0; i < 27; ++i) parser.parseLine("swift-frontend x", r);
    parser.parseLine("\tx.swift:1: error: oops", r);
    EXPECT_EQ(r.back(), (BuildProgress{"x.swift:1: error: oops", "compiling", 80}));
    parser.parseLine("CodeSign /p/App.app", r);
    EXPECT_EQ(r.back().percent, 95);
    parser.parseLine("** BUILD FAILED **", r);
    EXPECT_EQ(r.back(), (BuildProgress{"** BUILD FAILED **", "error", 5}));
    r.clear();
    // A line cut across two chunks is two pieces.
    parser.parseChunk("Compile", r);
    parser.parseChunk("Swift normal /a/B.swift\n", r);
    EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace bexil::mobile::testing
