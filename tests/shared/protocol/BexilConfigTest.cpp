// The configuration is read from the Info.plist of the running program's own
// bundle and a bad build ends the process, so every case runs a copy of a
// small probe program in a test bundle: a temp folder holding the copy and
// an Info.plist written for the case.
#include "shared/protocol/BexilConfig.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace bexil {
namespace {

namespace fs = std::filesystem;

const std::string kURLFatal =
    "BEXIL_SUPABASE_URL not set. Copy Bexil.xcconfig.template to Bexil.xcconfig and fill in your values.";
const std::string kKeyFatal =
    "BEXIL_SUPABASE_ANON_KEY not set. Copy Bexil.xcconfig.template to Bexil.xcconfig and fill in your values.";

struct ProbeResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temp folder holding a copy of the probe; removed with the object.
class TestBundle {
public:
    explicit TestBundle(bool withProbe = true) {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("bexil-bundle-" + std::to_string(random()) + std::to_string(::getpid()));
        fs::create_directories(dir_);
        if (withProbe) fs::copy_file(BEXIL_CONFIG_PROBE, executable());
    }
    ~TestBundle() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    TestBundle(const TestBundle&) = delete;
    TestBundle& operator=(const TestBundle&) = delete;

    fs::path dir() const { return dir_; }
    fs::path executable() const { return dir_ / "bexil"; }

    // An Info.plist whose top-level dictionary holds `entries` (XML).
    void writeInfoPlist(const std::string& entries) const { writeRaw(plistWith(entries)); }

    void writeRaw(const std::string& text) const {
        std::ofstream(dir_ / "Info.plist", std::ios::binary | std::ios::trunc) << text;
    }

    void removeInfoPlist() const { fs::remove(dir_ / "Info.plist"); }

    static std::string plistWith(const std::string& entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>com.bexil.macos</string>\n" +
               entries + "</dict>\n</plist>\n";
    }

    // Runs `program` (the copy by default) with `args`, this process's
    // environment plus `extraEnv`, and no core file when it aborts.
    ProbeResult run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    std::optional<fs::path> program = std::nullopt) const {
        fs::path exe = program.value_or(executable());
        std::string exeText = exe.string();
        std::vector<std::string> argStore{exeText};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
        envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string outPath = (dir_ / "stdout.txt").string();
        std::string errPath = (dir_ / "stderr.txt").string();

        pid_t pid = ::fork();
        if (pid == 0) {
            rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0) ::_exit(126);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(exeText.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ProbeResult result;
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return result;
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

private:
    fs::path dir_;
};

std::string stringEntry(const std::string& key, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

const std::string kGoodURL = stringEntry("BEXIL_SUPABASE_URL", "https://abc.supabase.co");
const std::string kGoodKey = stringEntry("BEXIL_SUPABASE_ANON_KEY", "anon-key");

struct Case {
    const char* name;
    std::optional<std::string> entries;  // nothing: no Info.plist at all
    std::vector<std::string> ask;
    std::string out;    // the lines printed
    std::string fatal;  // the fatal message, or empty when the run succeeds
};

TEST(BexilConfigTest, ReadsInfoPlistOfItsOwnBundleOrStopsWithTheFixMessage) {
    const std::vector<Case> cases = {
        {"all values",
         kGoodURL + kGoodKey + stringEntry("BEXIL_RELAY_URL", "wss://relay.example.com/ws"),
         {"url", "key", "relay", "port", "local"},
         "url=https://abc.supabase.co\nkey=anon-key\nrelay=wss://relay.example.com/ws\nport=8642\n"
         "local=ws://localhost:8080/ws\n",
         ""},
        {"relay absent", kGoodURL + kGoodKey, {"relay"}, "relay=wss://relay.bexil.dev/ws\n", ""},
        {"relay empty", stringEntry("BEXIL_RELAY_URL", ""), {"relay"}, "relay=\n", ""},
        {"relay self-closing string", "\t<key>BEXIL_RELAY_URL</key>\n\t<string/>\n", {"relay"}, "relay=\n", ""},
        {"relay a number",
         "\t<key>BEXIL_RELAY_URL</key>\n\t<integer>8080</integer>\n",
         {"relay"},
         "relay=wss://relay.bexil.dev/ws\n",
         ""},
        {"relay no URL taken unchanged",
         stringEntry("BEXIL_RELAY_URL", " not a url "),
         {"relay"},
         "relay= not a url \n",
         ""},
        {"url without scheme",
         stringEntry("BEXIL_SUPABASE_URL", "abc.supabase.co/path"),
         {"url"},
         "url=abc.supabase.co/path\n",
         ""},
        {"url with entities",
         stringEntry("BEXIL_SUPABASE_URL", "https://h.example/?a=1&amp;b=2"),
         {"url"},
         "url=https://h.example/?a=1&b=2\n",
         ""},
        {"key of blanks", stringEntry("BEXIL_SUPABASE_ANON_KEY", "   "), {"key"}, "key=   \n", ""},
        {"url missing", kGoodKey, {"key", "url"}, "key=anon-key\n", kURLFatal},
        {"url empty", stringEntry("BEXIL_SUPABASE_URL", "") + kGoodKey, {"url"}, "", kURLFatal},
        {"url not text", "\t<key>BEXIL_SUPABASE_URL</key>\n\t<true/>\n", {"url"}, "", kURLFatal},
        {"url unparsable", stringEntry("BEXIL_SUPABASE_URL", "https://abc.supabase.co/a b"), {"url"}, "", kURLFatal},
        {"url bad escape", stringEntry("BEXIL_SUPABASE_URL", "https://abc.supabase.co/%zz"), {"url"}, "", kURLFatal},
        {"key missing", kGoodURL, {"url", "key"}, "url=https://abc.supabase.co\n", kKeyFatal},
        {"key empty", kGoodURL + stringEntry("BEXIL_SUPABASE_ANON_KEY", ""), {"key"}, "", kKeyFatal},
        {"key not text",
         "\t<key>BEXIL_SUPABASE_ANON_KEY</key>\n\t<array><string>k</string></array>\n",
         {"key"},
         "",
         kKeyFatal},
        {"no Info.plist: relay first, then the url stops",
         std::nullopt,
         {"relay", "port", "url"},
         "relay=wss://relay.bexil.dev/ws\nport=8642\n",
         kURLFatal},
        {"no Info.plist: the key stops", std::nullopt, {"key"}, "", kKeyFatal},
    };

    TestBundle bundle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entries)
            bundle.writeInfoPlist(*c.entries);
        else
            bundle.removeInfoPlist();
        auto result = bundle.run(c.ask);
        EXPECT_EQ(result.out, c.out);
        if (c.fatal.empty()) {
            EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
        } else {
            EXPECT_FALSE(result.exited);
            EXPECT_EQ(result.signal, SIGABRT);
            EXPECT_NE(result.err.find(c.fatal + "\n"), std::string::npos) << result.err;
        }
    }
}

TEST(BexilConfigTest, TakesNothingFromTheEnvironmentOrAMalformedInfoPlist) {
    TestBundle bundle;
    const std::vector<std::string> env = {"BEXIL_SUPABASE_URL=https://env.example", "BEXIL_SUPABASE_ANON_KEY=env-key",
                                          "BEXIL_RELAY_URL=wss://env.example/ws"};
    bundle.removeInfoPlist();
    auto none = bundle.run({"relay", "url"}, env);
    EXPECT_EQ(none.out, "relay=wss://relay.bexil.dev/ws\n");
    EXPECT_NE(none.err.find(kURLFatal), std::string::npos) << none.err;

    // A file cut short is no property list: nothing in it counts.
    auto full = TestBundle::plistWith(kGoodURL + kGoodKey + stringEntry("BEXIL_RELAY_URL", "wss://r.example/ws"));
    bundle.writeRaw(full.substr(0, full.size() - 10));
    auto cut = bundle.run({"relay", "key"}, env);
    EXPECT_EQ(cut.out, "relay=wss://relay.bexil.dev/ws\n");
    EXPECT_NE(cut.err.find(kKeyFatal), std::string::npos) << cut.err;
}

TEST(BexilConfigTest, ValuesAreReadOnceAndSharedAcrossThreads) {
    TestBundle bundle;
    bundle.writeInfoPlist(kGoodURL + kGoodKey);
    auto result = bundle.run({"race", "url", "remove-plist", "url", "key", "relay"});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(result.out,
              "race=same\nurl=https://abc.supabase.co\nremove-plist=done\nurl=https://abc.supabase.co\n"
              "key=anon-key\nrelay=wss://relay.bexil.dev/ws\n");
}

TEST(BexilConfigTest, TheBundleIsTheFolderOfTheRealExecutable) {
    TestBundle bundle;
    bundle.writeInfoPlist(kGoodURL + kGoodKey);
    // Started through a link in another folder, the program still reads the
    // Info.plist beside its real file.
    TestBundle other(false);
    fs::path link = other.dir() / "link-to-bexil";
    fs::create_symlink(bundle.executable(), link);
    auto result = other.run({"bundle", "url"}, {}, link);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
    EXPECT_EQ(result.out, "bundle=" + fs::canonical(bundle.dir()).string() + "\nurl=https://abc.supabase.co\n");
}

TEST(BexilConfigTest, ConstantsNeedNoInfoPlist) {
    static_assert(BexilConfig::lanPort() == 8642);
    EXPECT_EQ(BexilConfig::localRelayURL(), "ws://localhost:8080/ws");
    EXPECT_EQ(BexilConfig::kProductionRelayURL, "wss://relay.bexil.dev/ws");
}

}  // namespace
}  // namespace bexil
