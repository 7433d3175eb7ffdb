#include "daemon/mobile/XcodeBuildRunner.hpp"

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "daemon/mobile/BuildLogParser.hpp"
#include "daemon/mobile/PropertyListReader.hpp"
#include "daemon/core/ChildRunner.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::mobile {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 21> kSchemeFilter = {"Pods-",
                                                            "EX",
                                                            "RCT",
                                                            "React-",
                                                            "React_",
                                                            "RN",
                                                            "FB",
                                                            "FBLazyVector",
                                                            "RealmSwift",
                                                            "Boost",
                                                            "boost",
                                                            "Folly",
                                                            "Yoga",
                                                            "glog",
                                                            "DoubleConversion",
                                                            "RCTRequired",
                                                            "RCTTypeSafety",
                                                            "Hermes",
                                                            "hermes",
                                                            "Flipper",
                                                            "flipper"};

bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Entry names of a folder in listing order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Seeded once per process start, so the same path keeps its folder for the
// run of the daemon and, as a rule, gets another after a restart.
std::uint64_t processSeed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return seed;
}

std::int64_t seededHash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ processSeed();
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // A final mix spreads the seed over every bit.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::int64_t>(h);
}

std::string hexMagnitude(std::int64_t value) {
    auto magnitude = value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[magnitude & 0xF]);
        magnitude >>= 4;
    } while (magnitude);
    return out;
}

// The first lines of the build's standard error that name an error, found
// as the text comes: nothing else of it is kept, however much it says.
class ErrorLines {
public:
    void append(std::string_view chunk) {
        while (!chunk.empty() && kept_.size() < kMaxLines) {
            auto end = chunk.find('\n');
            take(chunk.substr(0, end));
            if (end == std::string_view::npos) return;
            finishLine();
            chunk.remove_prefix(end + 1);
        }
    }

    // Up to five lines, one a line.
    std::string text() {
        finishLine();
        std::string out;
        for (const auto& line : kept_) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        return out;
    }

private:
    static constexpr std::size_t kMaxLines = 5;
    // A longer line is judged by its head.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    void take(std::string_view part) {
        if (line_.size() < kMaxLineBytes) line_.append(part.substr(0, kMaxLineBytes - line_.size()));
    }

    void finishLine() {
        // Only valid text goes into the phone's packet.
        if (kept_.size() < kMaxLines && contains(line_, "error:") && isValidUtf8(line_)) kept_.push_back(line_);
        line_.clear();
    }

    std::string line_;
    std::vector<std::string> kept_;
};

using Wake = asio::experimental::channel<void(boost::system::error_code)>;

// The pipes of one build, filled on the build's strand.
struct BuildPipes {
    explicit BuildPipes(asio::any_io_executor strand) : wake(std::move(strand), 1) {}
    // Each chunk with its receipt, let go once parsed: the build's pipe is
    // read only as fast as its progress is reported.
    std::deque<std::pair<std::string, SendReceipt>> chunks;
    ErrorLines errors;
    std::optional<ExitStatus> status;
    Wake wake;
    void notify() { wake.try_send(boost::system::error_code{}); }
};

}  // namespace

XcodeBuildRunner::BuildError XcodeBuildRunner::BuildError::noProjectFound(const std::string& path) {
    return {Kind::noProjectFound, "No .xcodeproj or .xcworkspace found in " + path};
}

XcodeBuildRunner::BuildError XcodeBuildRunner::BuildError::buildFailed(const std::string& message) {
    return {Kind::buildFailed, message};
}

XcodeBuildRunner::XcodeBuildRunner(const MobileTools& tools)
    : launcher_(tools.launcher),
      xcrun_(tools.tools.xcrun),
      environment_(tools.host.variables),
      cacheFolder_(tools.buildCacheFolder),
      executor_(tools.actorExecutor) {}

std::string XcodeBuildRunner::derivedDataPath(const std::string& workspacePath) const {
    return cacheFolder_ + "/BexilHotReload-DerivedData-" + hexMagnitude(seededHash(workspacePath));
}

std::optional<std::string> XcodeBuildRunner::findProject(const std::string& folder) {
    auto names = listFolder(folder);
    if (!names) return std::nullopt;
    for (const auto& name : *names)
        if (endsWith(name, ".xcworkspace") && !contains(name, "project.xcworkspace")) return folder + "/" + name;
    for (const auto& name : *names)
        if (endsWith(name, ".xcodeproj")) return folder + "/" + name;
    return std::nullopt;
}

std::optional<std::string> XcodeBuildRunner::findApp(const std::string& derivedData, const std::string& configuration,
                                                     const std::string& scheme) {
    auto products = derivedData + "/Build/Products/" + configuration + "-iphonesimulator";
    if (auto names = listFolder(products)) {
        for (const auto& name : *names)
            if (name == scheme + ".app") return products + "/" + name;
        for (const auto& name : *names)
            if (endsWith(name, ".app")) return products + "/" + name;
    }
    auto root = derivedData + "/Build";
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> remembered;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto relative = it->path().lexically_relative(root).string();
        if (!endsWith(relative, ".app") || contains(relative, ".app/")) continue;
        auto candidate = root + "/" + relative;
        if (relative == scheme + ".app" || endsWith(relative, "/" + scheme + ".app")) return candidate;
        if (!remembered) remembered = candidate;
    }
    return remembered;
}

std::optional<std::string> XcodeBuildRunner::readBundleId(const std::string& appPath) {
    std::ifstream in(appPath + "/Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = readPropertyList(bytes);
    if (!plist) return std::nullopt;
    auto id = plist->text("CFBundleIdentifier");
    if (!id) return std::nullopt;
    return std::string(*id);
}

std::vector<std::string> XcodeBuildRunner::filterSchemes(const std::vector<std::string>& schemes) {
    std::vector<std::string> kept;
    for (const auto& name : schemes) {
        if (endsWith(name, "Tests") || endsWith(name, "UITests")) continue;
        bool dependency = false;
        for (auto prefix : kSchemeFilter) dependency = dependency || name.starts_with(prefix);
        if (!dependency) kept.push_back(name);
    }
    return kept;
}

std::vector<std::string> XcodeBuildRunner::schemesOfListing(std::string_view listingJson) {
    boost::system::error_code ec;
    auto root = boost::json::parse(listingJson, ec);
    if (ec || !root.is_object()) return {};
    auto schemesIn = [&](std::string_view key) -> std::optional<std::vector<std::string>> {
        const auto* member = root.get_object().if_contains(key);
        if (!member || !member->is_object()) return std::nullopt;
        const auto* schemes = member->get_object().if_contains("schemes");
        if (!schemes || !schemes->is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& s : schemes->get_array()) {
            if (!s.is_string()) return std::nullopt;
            out.emplace_back(s.get_string());
        }
        return out;
    };
    if (auto list = schemesIn("project")) return *list;
    if (auto list = schemesIn("workspace")) return *list;
    return {};
}

asio::awaitable<std::vector<std::string>> XcodeBuildRunner::schemesOf(std::string container, std::string folder) const {
    ProcessCommand cmd;
    cmd.executable = xcrun_;
    cmd.arguments = {"xcodebuild", "-list", endsWith(container, ".xcworkspace") ? "-workspace" : "-project", container,
                     "-json"};
    cmd.environment = environment_;
    cmd.workingDirectory = folder;
    cmd.stdinMode = StdioMode::null;
    ChildRunResult result;
    try {
        auto run = runChild(launcher_, std::move(cmd));
        result = co_await std::move(run);
    } catch (const LaunchError&) {
        co_return std::vector<std::string>{};
    }
    co_return schemesOfListing(result.output);
}

asio::awaitable<std::vector<std::string>> XcodeBuildRunner::listSchemes(std::string folder) const {
    auto names = listFolder(folder);
    if (!names || names->empty()) co_return std::vector<std::string>{};
    std::optional<std::string> project, workspace;
    for (const auto& name : *names) {
        if (!project && endsWith(name, ".xcodeproj")) project = folder + "/" + name;
        if (!workspace && endsWith(name, ".xcworkspace") && !contains(name, "project.xcworkspace"))
            workspace = folder + "/" + name;
    }
    if (project) {
        auto listing = schemesOf(*project, folder);
        auto filtered = filterSchemes(co_await std::move(listing));
        if (!filtered.empty()) co_return filtered;
    }
    if (workspace) {
        auto listing = schemesOf(*workspace, folder);
        auto all = co_await std::move(listing);
        auto filtered = filterSchemes(all);
        co_return filtered.empty() ? all : filtered;
    }
    co_return std::vector<std::string>{};
}

asio::awaitable<BuildResult> XcodeBuildRunner::build(std::string workspacePath, std::string scheme,
                                                     std::string configuration, std::string simulatorUDID,
                                                     ProgressCallback progress) const {
    auto derivedData = derivedDataPath(workspacePath);
    auto project = findProject(workspacePath);
    if (!project) throw BuildError::noProjectFound(workspacePath);
    // Without our private folder the products would land in a shared place.
    if (cacheFolder_.empty()) throw BuildError::buildFailed("No private folder for the build products");

    ProcessCommand cmd;
    cmd.executable = xcrun_;
    cmd.arguments = {"xcodebuild",
                     "build",
                     endsWith(*project, ".xcworkspace") ? "-workspace" : "-project",
                     *project,
                     "-scheme",
                     scheme,
                     "-configuration",
                     configuration,
                     "-destination",
                     "platform=iOS Simulator,id=" + simulatorUDID,
                     "-derivedDataPath",
                     derivedData,
                     "EMIT_FRONTEND_COMMAND_LINES=YES"};
    cmd.environment = environment_;
    cmd.workingDirectory = workspacePath;
    cmd.stdinMode = StdioMode::null;

    // The pipes are read on a strand of their own; standard error is read
    // for its error lines as it comes, standard output as fast as its
    // reports go out.
    auto strand = asio::make_strand(executor_);
    auto pipes = std::make_shared<BuildPipes>(strand);
    ProcessHandlers handlers;
    handlers.onStdout = [pipes](std::string_view chunk, SendReceipt receipt) {
        pipes->chunks.emplace_back(std::string(chunk), std::move(receipt));
        pipes->notify();
    };
    handlers.onStderr = [pipes](std::string_view chunk, SendReceipt receipt) {
        letGo(receipt, Unpaced::stderrTail);
        pipes->errors.append(chunk);
    };
    handlers.onExit = [pipes](const ExitStatus& status) {
        pipes->status = status;
        pipes->notify();
    };
    auto body = [this, pipes, strand, command = std::move(cmd), handlers = std::move(handlers),
                 progress = std::move(progress)]() mutable -> asio::awaitable<ExitStatus> {
        auto child = launcher_.launch(command, strand, std::move(handlers));
        BuildLogParser parser;
        std::vector<BuildProgress> reports;
        for (;;) {
            while (!pipes->chunks.empty()) {
                auto [chunk, receipt] = std::move(pipes->chunks.front());
                pipes->chunks.pop_front();
                if (!isValidUtf8(chunk)) continue;
                reports.clear();
                parser.parseChunk(chunk, reports);
                for (auto& r : reports) {
                    auto call = progress(std::move(r.output), std::move(r.phase), r.percent);
                    co_await std::move(call);
                }
            }
            if (pipes->status) break;
            auto wait = pipes->wake.async_receive(asio::use_awaitable);
            co_await std::move(wait);
        }
        co_return *pipes->status;
    };
    auto run = runOn(strand, std::move(body));
    ExitStatus status = co_await std::move(run);

    if (!(status.exited && status.code == 0)) {
        auto errors = pipes->errors.text();
        if (errors.empty()) errors = "Build failed with exit code " + std::to_string(status.terminationStatus());
        throw BuildError::buildFailed(errors);
    }
    auto app = findApp(derivedData, configuration, scheme);
    if (!app) {
        auto products = derivedData + "/Build/Products/" + configuration + "-iphonesimulator";
        std::string found;
        if (auto names = listFolder(products)) {
            for (const auto& name : *names) found += (found.empty() ? "" : ", ") + name;
        }
        if (found.empty()) found = "<empty>";
        throw BuildError::buildFailed("Build succeeded but no .app was produced.\n  Looked in: " + products +
                                      "\n  Found: " + found + "\n  Scheme '" + scheme +
                                      "' may not produce an app target — try a different scheme.");
    }
    auto bundleId = readBundleId(*app);
    if (!bundleId)
        throw BuildError::buildFailed("Found app at " + *app +
                                      " but could not read CFBundleIdentifier from its Info.plist");
    co_return BuildResult{*app, *bundleId, derivedData, true};
}

}  // namespace bexil::mobile
