// Prints the build configuration as the program sees it, one "name=value"
// line per argument, in the order asked. The configuration tests run a copy
// of it inside a test bundle: a temp folder with its own Info.plist.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/MainBundle.hpp"
#include "shared/protocol/BexilConfig.hpp"

namespace {

void print(std::string_view name, std::string_view value) {
    std::printf("%.*s=%.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
                value.data());
    // Each line must be out before a later read may end the process.
    std::fflush(stdout);
}

// Many threads ask for every value at the same moment; all must see the one
// stored value.
void race() {
    constexpr int kThreads = 16;
    std::vector<const void*> seen(kThreads * 3);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&seen, i] {
            seen[i * 3] = &bexil::BexilConfig::supabaseURL();
            seen[i * 3 + 1] = &bexil::BexilConfig::supabaseAnonKey();
            seen[i * 3 + 2] = &bexil::BexilConfig::relayURL();
        });
    }
    for (auto& t : threads) t.join();
    bool same = true;
    for (int i = 1; i < kThreads; ++i)
        for (int k = 0; k < 3; ++k) same = same && seen[i * 3 + k] == seen[k];
    print("race", same ? "same" : "different");
}

}  // namespace

int main(int argc, char** argv) {
    using bexil::BexilConfig;
    BexilConfig::setInfoSource([] { return bexil::MainBundle::infoDictionary(); });
    for (int i = 1; i < argc; ++i) {
        std::string_view what = argv[i];
        if (what == "url") {
            print(what, BexilConfig::supabaseURL().buffer());
        } else if (what == "key") {
            print(what, BexilConfig::supabaseAnonKey());
        } else if (what == "relay") {
            print(what, BexilConfig::relayURL());
        } else if (what == "port") {
            print(what, std::to_string(BexilConfig::lanPort()));
        } else if (what == "local") {
            print(what, BexilConfig::localRelayURL());
        } else if (what == "bundle") {
            auto path = bexil::MainBundle::bundlePath();
            print(what, path ? path->string() : "");
        } else if (what == "remove-plist") {
            // Values already read must outlive a change to the file.
            auto path = bexil::MainBundle::bundlePath();
            std::error_code ec;
            if (path) std::filesystem::remove(*path / "Info.plist", ec);
            print(what, ec ? "failed" : "done");
        } else if (what == "race") {
            race();
        } else {
            std::fprintf(stderr, "unknown request: %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
