/*
 * Tests the updater from version comparison and feed parsing up to the replacement of an installed
 * bundle. The fixtures run a local backend that serves the feed, the package and its signature,
 * and a checker that fetches from it and posts its results to the Qt event loop, so tests wait by
 * pumping that loop. A check must have found an update before an install can begin. The install
 * tests use real archives, real signatures and short-lived child processes.
 */
#include "app/desktop/UpdateChecker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/desktop/LoopbackFetch.hpp"
#include "app/desktop/OffscreenApp.hpp"
#include "shared/util/ShellQuoting.hpp"
#include "support/MemoryUserDefaults.hpp"
#include "platform/SimpleSpawn.hpp"
#include "support/TempFolder.hpp"
#include "support/standin/StandinBackend.hpp"

namespace bexil::desktop {
namespace {

namespace fs = std::filesystem;

// Missing parts count as zero, so 1.2 equals 1.2.0. Parts that are no number are dropped: 2.0-beta
// becomes 2 and beats 1.9, while 1..3 becomes 1.3. A part too large for an integer is dropped too.
// If either side has no part left the answer is false, which is why 1.0 is not newer than beta.
TEST(UpdateVersions, ComparesDottedIntegersAndDropsPartsThatAreNoNumbers) {
    struct Case {
        const char* remote;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.2.1", "1.2", true},
        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},
        {"2.0", "2.0", false},
        {"2.0-beta", "1.9", true},
        {"1.0-beta", "1.0", false},
        {"V2.0", "1.0", false},
        {"", "1.0", false},
        {"beta", "0.0.0", false},
        {"1.0", "beta", false},
        {"0.0.1", "0.0.0", true},
        {"01.002", "1.2", false},
        {"1..3", "1.2", true},
        {"+2", "1", true},
        {"-1", "0", false},
        {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateChecker::isNewer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
}

// The scheme and the host must match exactly, even in letter case. Both version and downloadURL
// are required, and version has to be a JSON string: the number 1.2 is refused.
TEST(UpdateFeed, AcceptsOnlyAnHttpsDownloadOnTheMakersHost) {
    struct Case {
        const char* body;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"version":"1.2","downloadURL":"https://bexil.dev/d/Bexil.tar.gz","releaseNotes":"fixes"})", true},
        {R"({"version":"1.2","downloadURL":"http://bexil.dev/d/Bexil.tar.gz"})", false},
        {R"({"version":"1.2","downloadURL":"https://evil.example/d/Bexil.tar.gz"})", false},
        {R"({"version":"1.2","downloadURL":"https://BEXIL.dev/d/Bexil.tar.gz"})", false},
        {R"({"version":"1.2","downloadURL":"//bexil.dev/d"})", false},
        {R"({"version":"1.2","downloadURL":"not a url"})", false},
        {R"({"version":1.2,"downloadURL":"https://bexil.dev/d"})", false},
        {R"({"downloadURL":"https://bexil.dev/d"})", false},
        {R"(["version"])", false},
        {"{", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateChecker::parseFeed(c.body, "bexil.dev").has_value(), c.accepted) << c.body;
    auto update = UpdateChecker::parseFeed(R"({"version":"1.2","downloadURL":"https://bexil.dev/d","releaseNotes":7})",
                                           "bexil.dev");
    ASSERT_TRUE(update);
    // Release notes are optional, so notes of the wrong type are dropped and the update itself is
    // kept.
    EXPECT_FALSE(update->releaseNotes);
}

// The maker's signing key, made for the test.
struct SigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};

    std::string publicPem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* data = nullptr;
        auto size = BIO_get_mem_data(bio.get(), &data);
        // The memory buffer belongs to the BIO and has no terminating null, so it is copied by
        // length before the BIO is freed.
        return std::string(data, static_cast<std::size_t>(size));
    }
    std::string sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
        std::size_t size = 0;
        // The first call has no output buffer and only asks for the largest possible size.
        EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
        std::string signature(size, '\0');
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // An ECDSA signature in DER form varies in length, so the string is cut to what was really
        // written.
        signature.resize(size);
        return signature;
    }
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Read in binary, as packages pass through here too. A file that cannot be opened gives an
    // empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

struct UpdateFixture : ::testing::Test {
    void SetUp() override {
        testing::offscreenApp();
        backend.start();
        // Built after the backend has started, because it needs the port.
        feed = boost::urls::url("http://127.0.0.1:" + std::to_string(backend.port()) + "/api/latest-version");
    }
    void TearDown() override { backend.stop(); }

    std::unique_ptr<UpdateChecker> make(std::string version = "1.0.0", UpdatePackage::Setup install = {}) {
        UpdateChecker::Config config{feed, version, std::move(install)};
        auto checker = std::make_unique<UpdateChecker>(
            config, defaults, loopback.fetch(),
            [this](std::chrono::seconds interval, std::function<void()>) { repeats.push_back(interval); }, qtUiPost());
        return checker;
    }
    void serveFeed(const std::string& body, int status = 200) {
        backend.servePage("/api/latest-version", status, body);
    }
    std::string downloadUrl(const std::string& path) {
        // The scheme is https because the parser accepts nothing else, and the host is that of the
        // feed.
        return "https://127.0.0.1:" + std::to_string(backend.port()) + path;
    }
    CheckOutcome runCheck(UpdateChecker& checker, bool force) {
        std::optional<CheckOutcome> outcome;
        // The outcome arrives through the event loop, so the wait below has to pump it. On a
        // timeout the test is marked failed and skipped is returned.
        checker.check(force, [&](CheckOutcome o) { outcome = o; });
        EXPECT_TRUE(testing::waitUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(CheckOutcome::skipped);
    }

    testing::StandinBackend backend;
    testing::LoopbackFetch loopback;
    // Shared by all checkers of one test, which is how a dismissal passes from one checker to the
    // next.
    MemoryUserDefaults defaults;
    boost::urls::url feed;
    std::vector<std::chrono::seconds> repeats;
};

TEST_F(UpdateFixture, ChecksTheFeedAndKeepsTheLastGoodAnswerWhenACheckFails) {
    auto checker = make();
    serveFeed(R"({"version":"1.1.0","downloadURL":")" + downloadUrl("/d/Bexil.tar.gz") + R"(","releaseNotes":"n"})");
    EXPECT_EQ(runCheck(*checker, false), CheckOutcome::updateAvailable);
    ASSERT_TRUE(checker->availableUpdate());
    EXPECT_EQ(checker->availableUpdate()->releaseNotes, "n");
    EXPECT_TRUE(checker->hasUpdate());

    struct Failing {
        std::string body;
        int status;
    };
    // In turn: broken JSON, a foreign host, a plain http download, and a valid body under an error
    // status.
    const Failing failing[] = {
        {"{not json", 200},
        {R"({"version":"1.2.0","downloadURL":"https://bexil.dev/d/Bexil.tar.gz"})", 200},
        {R"({"version":"1.2.0","downloadURL":"http://127.0.0.1/d/Bexil.tar.gz"})", 200},
        {R"({"version":"1.2.0","downloadURL":")" + downloadUrl("/d") + "\"}", 500},
    };
    for (const auto& f : failing) {
        serveFeed(f.body, f.status);
        EXPECT_EQ(runCheck(*checker, false), CheckOutcome::failed) << f.body;
        // A failed check must not take away the update already found.
        EXPECT_EQ(checker->availableUpdate()->version, "1.1.0");
    }
    serveFeed(R"({"version":"1.0.0","downloadURL":")" + downloadUrl("/d") + "\"}");
    EXPECT_EQ(runCheck(*checker, false), CheckOutcome::upToDate);
    // Unlike a failure, a good answer with no newer version clears the earlier update.
    EXPECT_FALSE(checker->availableUpdate());
    EXPECT_FALSE(checker->isChecking());
}

TEST_F(UpdateFixture, ADismissalLastsUntilAForcedCheck) {
    serveFeed(R"({"version":"1.2","downloadURL":")" + downloadUrl("/d") + "\"}");
    {
        auto checker = make();
        runCheck(*checker, false);
        checker->dismissUpdate();
        EXPECT_FALSE(checker->hasUpdate());
    }
    auto checker = make();
    // The new checker finds the dismissal in the shared defaults before it has made any check.
    EXPECT_EQ(checker->dismissedVersion(), "1.2");
    runCheck(*checker, false);
    EXPECT_FALSE(checker->hasUpdate());
    // 1.2.0 is another version text than the dismissed 1.2.
    serveFeed(R"({"version":"1.2.0","downloadURL":")" + downloadUrl("/d") + "\"}");
    runCheck(*checker, false);
    EXPECT_TRUE(checker->hasUpdate());
    checker->dismissUpdate();
    checker->check(true);
    // Checked without pumping the loop: a forced check forgets the dismissal as soon as it is
    // called. The update from the earlier check is still held, so it shows again at once.
    EXPECT_EQ(checker->dismissedVersion(), "");
    EXPECT_TRUE(checker->hasUpdate());
    // A check while one runs changes nothing, forced or not.
    checker->dismissUpdate();
    std::optional<CheckOutcome> second;
    checker->check(true, [&](CheckOutcome o) { second = o; });
    // The refused check reports on the spot, before the running one has finished.
    EXPECT_EQ(second, CheckOutcome::skipped);
    EXPECT_EQ(checker->dismissedVersion(), "1.2.0");
    // Lets the running check end before the checker and the backend go away.
    testing::waitUntil([&] { return !checker->isChecking(); });
}

TEST_F(UpdateFixture, StartsOnceWithAnHourlyCheck) {
    serveFeed(R"({"version":"1.0.0","downloadURL":")" + downloadUrl("/d") + "\"}");
    auto checker = make();
    checker->start();
    checker->start();
    // The second start must add neither another timer nor another request.
    EXPECT_EQ(repeats, std::vector<std::chrono::seconds>{std::chrono::seconds(3600)});
    EXPECT_TRUE(testing::waitUntil([&] { return !checker->isChecking(); }));
    EXPECT_EQ(loopback.requests, 1);
}

TEST_F(UpdateFixture, WithoutABundleVersionAnyPositiveReleaseIsNewer) {
    auto checker = make(std::string());
    UpdateChecker::Config config{feed, std::nullopt, {}};
    UpdateChecker unversioned(
        config, defaults, loopback.fetch(), [](auto, auto) {}, qtUiPost());
    // A missing bundle version is treated as 0.0.0, so the offered 0.1 counts as newer.
    EXPECT_EQ(unversioned.currentVersion(), "0.0.0");
    serveFeed(R"({"version":"0.1","downloadURL":")" + downloadUrl("/d") + "\"}");
    EXPECT_EQ(runCheck(unversioned, false), CheckOutcome::updateAvailable);
}

struct InstallFixture : UpdateFixture {
    testing::TempFolder folder;
    SigningKey maker;
    fs::path apps;
    fs::path app;

    void SetUp() override {
        UpdateFixture::SetUp();
        // The space, the quotes and the dollar sign are part of the folder's name. The install
        // script has to carry them through the shell unchanged.
        apps = folder / "My 'Apps' $HOME";
        app = apps / "Bexil.app";
        fs::create_directories(app);
        std::ofstream(app / "bexil") << "old program\n";
        fs::permissions(app / "bexil", fs::perms::owner_all);
    }

    // A package holding Bexil.app of that version whose program leaves a
    // mark beside the bundle; `padding` bytes of noise make it large.
    std::string makePackage(const std::string& version = "2.0", std::size_t padding = 0) {
        auto source = folder / "source";
        // Clears what an earlier call left, so an old noise file does not end up in the next
        // package.
        fs::remove_all(source);
        fs::create_directories(source / "Bexil.app");
        if (padding > 0) {
            std::string noise(padding, '\0');
            std::uint32_t state = 12345;
            // A generator with a fixed seed gives the same bytes on every run, and gzip cannot
            // shrink them much. The unsigned state wraps around, and its top byte is used.
            for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
            std::ofstream(source / "Bexil.app" / "noise.bin", std::ios::binary) << noise;
        }
        std::ofstream(source / "Bexil.app" / "bexil")
            << "#!/bin/sh\necho started > \"$(dirname \"$0\")/../started-marker\"\n";
        fs::permissions(source / "Bexil.app" / "bexil", fs::perms::owner_all);
        std::ofstream(source / "Bexil.app" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleShortVersionString</key><string>" << version << "</string></dict></plist>\n";
        auto tarball = folder / "package.tar.gz";
        fs::remove(tarball);
        // Changing to the source folder first makes Bexil.app the top entry of the archive.
        EXPECT_EQ(waitForExit(spawnArgv({"/bin/tar", "-czf", tarball.string(), "-C", source.string(), "Bexil.app"})),
                  0);
        return readFile(tarball);
    }

    // Serves the package with its signature under the same address plus .sig, announces version
    // 2.0 and returns a 1.0 checker that has already found it. The signature is served as given,
    // so a test can pass a wrong one. The pid is that of the program the installer waits for.
    std::unique_ptr<UpdateChecker> offer(const std::string& package, const std::string& signature, int pid) {
        backend.servePage("/d/Bexil.tar.gz", 200, package, "application/gzip");
        backend.servePage("/d/Bexil.tar.gz.sig", 200, signature, "application/octet-stream");
        serveFeed(R"({"version":"2.0","downloadURL":")" + downloadUrl("/d/Bexil.tar.gz") + "\"}");
        UpdatePackage::Setup setup;
        setup.appPath = app;
        setup.tempFolder = folder.path();
        setup.publicKeyPem = maker.publicPem();
        setup.processId = pid;
        auto checker = make("1.0", setup);
        runCheck(*checker, false);
        return checker;
    }

    std::vector<fs::path> workFolders() {
        std::vector<fs::path> found;
        for (auto& e : fs::directory_iterator(folder.path()))
            if (e.path().filename().string().starts_with("bexil-update-")) found.push_back(e.path());
        return found;
    }
};

TEST_F(InstallFixture, InstallsASignedPackageAfterTheProgramQuitsAndStartsTheNewOne) {
    auto package = makePackage();
    int running = spawnArgv({"/bin/sleep", "0.5"});
    // A child that has ended keeps its pid until someone waits for it. Without this thread the
    // program would still seem to exist after its half second.
    std::thread reaper([running] { waitForExit(running); });
    auto checker = offer(package, maker.sign(package), running);
    int willTerminate = 0, terminated = 0;
    checker->onWillTerminate = [&] { ++willTerminate; };
    checker->terminate = [&] { ++terminated; };
    checker->downloadAndInstall();
    // A second request during an install is ignored; the count of one below depends on it.
    checker->downloadAndInstall();
    EXPECT_TRUE(testing::waitUntil([&] {
        // Failure ends the wait too, so the test stops early and prints the reason.
        return terminated > 0 || checker->updateState().kind == UpdateState::Kind::failed;
    })) << checker->updateState().message;
    EXPECT_EQ(willTerminate, 1);
    EXPECT_EQ(checker->updateState().kind, UpdateState::Kind::installing);
    auto work = workFolders();
    ASSERT_EQ(work.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(work.front().c_str(), &info), 0);
    // The work folder is open to its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The marker proves that the new program was started, and from its final place.
    EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(apps / "started-marker"); }));
    reaper.join();
    EXPECT_NE(readFile(app / "bexil"), "old program\n");
    EXPECT_FALSE(fs::exists(fs::path(app.string() + ".update-backup")));
    // The folder may go only after the new program has started, so this has to be waited for.
    EXPECT_TRUE(testing::waitUntil([&] { return workFolders().empty(); }));
}

TEST_F(InstallFixture, RefusesATamperedPackageAndLeavesNothingBehind) {
    auto package = makePackage();
    auto signature = maker.sign(package);
    package[package.size() / 2] ^= 0x01;
    auto checker = offer(package, signature, 1);
    int terminated = 0;
    checker->terminate = [&] { ++terminated; };
    checker->downloadAndInstall();
    EXPECT_TRUE(testing::waitUntil([&] { return checker->updateState().kind == UpdateState::Kind::failed; }));
    EXPECT_EQ(checker->updateState().message, "Update failed signature verification");
    // The running program is not asked to quit for an update that was refused.
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_EQ(readFile(app / "bexil"), "old program\n");

    // Another key's signature is refused the same way; a retry starts from failed.
    SigningKey stranger;
    auto good = makePackage();
    backend.servePage("/d/Bexil.tar.gz", 200, good, "application/gzip");
    backend.servePage("/d/Bexil.tar.gz.sig", 200, stranger.sign(good), "application/octet-stream");
    // The feed is not checked again: the update found before is still on offer, now with a
    // different package behind it.
    checker->downloadAndInstall();
    // The state is already failed from the first attempt, so it cannot show that the second is
    // over. The count does: one feed request, then a package and a signature for each of the two
    // attempts make five.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return checker->updateState().kind == UpdateState::Kind::failed && loopback.requests >= 5; }));
    EXPECT_EQ(checker->updateState().message, "Update failed signature verification");
}

TEST_F(InstallFixture, RefusesASignedPackageThatIsNotNewerThanTheRunningVersion) {
    // The feed offers 2.0, but the signed package holds an older or the same bundle.
    for (const char* version : {"0.9", "1.0", "1.0.0", "beta"}) {
        auto package = makePackage(version);
        auto checker = offer(package, maker.sign(package), 1);
        int terminated = 0;
        checker->terminate = [&] { ++terminated; };
        checker->downloadAndInstall();
        EXPECT_TRUE(testing::waitUntil([&] { return checker->updateState().kind == UpdateState::Kind::failed; }));
        EXPECT_EQ(checker->updateState().message, "The update is not newer than the installed version") << version;
        EXPECT_EQ(terminated, 0);
        EXPECT_TRUE(workFolders().empty());
        EXPECT_EQ(readFile(app / "bexil"), "old program\n");
    }
}

TEST_F(InstallFixture, ShowsTheDownloadProgressAsTheBytesArrive) {
    // Incompressible, so the package is as large as its noise.
    auto package = makePackage("2.0", 4 * 1024 * 1024);
    // The installer waits for this program to quit, then ends: none is left
    // waiting behind the test.
    int running = spawnArgv({"/bin/sleep", "0.5"});
    std::thread reaper([running] { waitForExit(running); });
    auto checker = offer(package, maker.sign(package), running);
    std::vector<double> shown;
    auto subscription = checker->changes().subscribe([&] {
        // Changes in other states are left out, as only the download has a progress to record.
        if (checker->updateState().kind == UpdateState::Kind::downloading)
            shown.push_back(checker->updateState().progress);
    });
    bool terminated = false;
    checker->terminate = [&] { terminated = true; };
    checker->downloadAndInstall();
    EXPECT_TRUE(testing::waitUntil([&] { return terminated; }));
    // A thread that is still joinable when it is destroyed ends the whole process.
    reaper.join();
    EXPECT_TRUE(testing::waitUntil([&] { return workFolders().empty(); }));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    auto between = std::count_if(shown.begin(), shown.end(), [](double p) { return p > 0 && p < 1; });
    // At least two values strictly between 0 and 1 show that progress follows the bytes and does
    // not jump from start to end.
    EXPECT_GE(between, 2) << "progress seen: " << shown.size();
    EXPECT_EQ(shown.back(), 1.0);
}

TEST_F(InstallFixture, ReportsAMissingPackageAndAnUnwritableFolder) {
    auto checker = offer("", "", 1);
    // Takes the place of the empty package that offer put at this address.
    backend.servePage("/d/Bexil.tar.gz", 404, "{}");
    checker->downloadAndInstall();
    EXPECT_TRUE(testing::waitUntil([&] { return checker->updateState().kind == UpdateState::Kind::failed; }));
    EXPECT_EQ(checker->updateState().message, "Failed to download the update");

    // Root may write whatever the permission bits say, so the rest would not hold there.
    if (::geteuid() == 0) return;
    fs::permissions(apps, fs::perms::owner_read | fs::perms::owner_exec);
    int before = loopback.requests;
    checker->downloadAndInstall();
    // No waiting is needed: the folder is tested before the call returns and before any request is
    // sent, as the unchanged count confirms.
    EXPECT_EQ(checker->updateState().message,
              "No write permission to " + apps.string() + ". Try moving Bexil to ~/Applications.");
    EXPECT_EQ(loopback.requests, before);
    // Write permission is given back so that the temporary folder can be removed.
    fs::permissions(apps, fs::perms::owner_all);
}

TEST(UpdatePackageScript, QuotesEveryPathAndRestoresTheOldProgramWhenTheCopyFails) {
    // A quote inside the text closes the quoted part, adds an escaped quote and opens a new part.
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
    testing::TempFolder folder;
    // If the shell expanded this name it would run the touch command inside it.
    auto app = folder / "A $(touch pwned) 'b'.app";
    fs::create_directories(app);
    std::ofstream(app / "bexil") << "#!/bin/sh\necho old > \"$(dirname \"$0\")/../restarted\"\n";
    fs::permissions(app / "bexil", fs::perms::owner_all);
    auto work = folder / "work";
    fs::create_directories(work);
    // The new bundle is not there, so the copy fails.
    auto newApp = work / "Bexil.app";
    auto script = folder / "install.sh";
    std::ofstream(script) << UpdatePackage::installerScript(999999, app, newApp, work);
    // The script ends with status 0 even though the copy failed, because it has put the old
    // program back.
    EXPECT_EQ(waitForExit(spawnArgv({"/bin/bash", script.string()})), 0);
    // The old program writes this file when it is started again, which happens apart from the
    // script's own end.
    EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(folder / "restarted"); }));
    EXPECT_NE(readFile(app / "bexil").find("echo old"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(app.string() + ".update-backup")));
    // The work folder is removed after a failed copy as well.
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

}  // namespace
}  // namespace bexil::desktop
