#include "daemon/workspace/RepoAnalyzer.hpp"

#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "daemon/workspace/TextFileReader.hpp"
#include "shared/util/Json.hpp"

namespace bexil::workspace {
namespace fs = std::filesystem;

namespace {

// Manifests are small; a larger file is no manifest worth reading.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::optional<boost::json::object> readJsonObject(const std::string& path) {
    auto text = RepoAnalyzer::readTextFile(path);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.as_object();
}

struct Classification {
    std::string language, framework, stack;
    std::optional<std::string> command;
};

void apply(RepoAnalysis& a, std::optional<std::string> language, std::optional<std::string> framework,
           std::optional<std::string> stack, std::optional<std::string> command) {
    a.language = std::move(language);
    a.framework = std::move(framework);
    a.stack = std::move(stack);
    a.suggestedCommand = std::move(command);
}

bool packageJsonRule(const std::string& root, RepoAnalysis& a) {
    auto pkg = readJsonObject(root + "/package.json");
    if (!pkg) return false;
    std::set<std::string> deps;
    for (auto key : {"dependencies", "devDependencies"}) {
        auto it = pkg->find(key);
        if (it != pkg->end() && it->value().is_object())
            for (const auto& entry : it->value().as_object()) deps.insert(std::string(entry.key()));
    }
    auto has = [&](const char* name) { return deps.count(name) > 0; };
    std::optional<std::string> framework;
    std::string stack = "web";
    struct Row {
        bool match;
        const char *framework, *stack;
    };
    const Row rows[] = {
        {has("expo"), "Expo", "mobile"},
        {has("react-native"), "React Native", "mobile"},
        {has("next"), "Next.js", "web"},
        {has("nuxt"), "Nuxt", "web"},
        {has("@remix-run/react") || has("@remix-run/node"), "Remix", "web"},
        {has("@sveltejs/kit"), "SvelteKit", "web"},
        {has("astro"), "Astro", "web"},
        {has("react") && has("vite"), "React + Vite", "web"},
        {has("react"), "React", "web"},
        {has("vue"), "Vue", "web"},
        {has("svelte"), "Svelte", "web"},
        {has("express"), "Express", "backend"},
        {has("fastify"), "Fastify", "backend"},
        {has("koa"), "Koa", "backend"},
        {has("hono"), "Hono", "backend"},
    };
    for (const auto& row : rows) {
        if (!row.match) continue;
        framework = row.framework;
        stack = row.stack;
        break;
    }
    std::string pm = RepoAnalyzer::detectPackageManager(root);
    if (auto it = pkg->find("scripts"); it != pkg->end()) {
        if (auto map = json::stringMapOf(it->value()))
            a.scripts = std::map<std::string, std::string>(map->begin(), map->end());
    }
    std::optional<std::string> command;
    bool npm = pm == "npm";
    if (a.scripts && a.scripts->count("dev"))
        command = pm + " run dev";
    else if (a.scripts && a.scripts->count("start"))
        command = npm ? "npm start" : pm + " run start";
    // npx runs only what the project has installed: a missing package is
    // an error, never a download.
    else if (framework == "Expo")
        command = npm ? "npx --no-install expo start" : pm + " expo start";
    else if (framework == "React Native")
        command = npm ? "npx --no-install react-native start" : pm + " react-native start";
    apply(a, exists(root + "/tsconfig.json") ? "TypeScript" : "JavaScript", framework, stack, command);
    return true;
}

std::optional<std::string> firstFound(const std::optional<std::string>& text,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
    if (!text) return std::nullopt;
    for (const auto& [part, name] : table)
        if (contains(*text, part)) return std::string(name);
    return std::nullopt;
}

}  // namespace

RepoAnalyzer::RepoAnalyzer(TildeExpander expand) : expand_(std::move(expand)) {}

std::optional<std::string> RepoAnalyzer::readTextFile(const std::string& path) {
    auto head = TextFileReader::read(path, kMaxManifestBytes, false);
    if (head.status != TextFileHead::Status::text || !head.complete) return std::nullopt;
    return std::move(head.text);
}

std::string RepoAnalyzer::detectPackageManager(const std::string& folder) {
    if (exists(folder + "/bun.lockb") || exists(folder + "/bun.lock")) return "bun";
    if (exists(folder + "/pnpm-lock.yaml")) return "pnpm";
    if (exists(folder + "/yarn.lock")) return "yarn";
    return "npm";
}

std::string RepoAnalyzer::shellEscapePath(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-';
        if (!plain) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string RepoAnalyzer::escapeForDoubleQuotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

RepoAnalysis RepoAnalyzer::analyze(std::string_view path, bool detectSubProjects) const {
    std::string root = expand_(path);
    RepoAnalysis a;
    a.projectName = lastComponent(root);
    auto at = [&](const char* name) { return exists(root + "/" + name); };
    auto read = [&](const char* name) { return readTextFile(root + "/" + name); };
    a.hasClaudeMd = at("CLAUDE.md");
    a.hasCursorRules = at(".cursorrules");

    if (packageJsonRule(root, a)) {
    } else if (at("pyproject.toml") || at("requirements.txt")) {
        auto text = read("pyproject.toml");
        auto framework = firstFound(text, {{"fastapi", "FastAPI"}, {"django", "Django"}, {"flask", "Flask"}});
        std::optional<std::string> command;
        if (framework == "FastAPI") command = "uvicorn main:app --reload";
        if (framework == "Django") command = "python manage.py runserver";
        if (framework == "Flask") command = "flask run";
        apply(a, "Python", framework, "backend", command);
    } else if (at("Cargo.toml")) {
        apply(a, "Rust", firstFound(read("Cargo.toml"), {{"actix", "Actix"}, {"axum", "Axum"}, {"rocket", "Rocket"}}),
              "backend", "cargo run");
    } else if (at("go.mod")) {
        apply(a, "Go", firstFound(read("go.mod"), {{"gin-gonic", "Gin"}, {"gofiber", "Fiber"}, {"echo", "Echo"}}),
              "backend", "go run .");
    } else if (at("Package.swift")) {
        if (!at("Sources")) {
            apply(a, "Swift", std::nullopt, "mobile", std::nullopt);
        } else {
            auto text = read("Package.swift");
            bool vapor = text && contains(*text, "Vapor");
            apply(a, "Swift", vapor ? std::optional<std::string>("Vapor") : std::nullopt,
                  at("ios") ? "mobile" : "backend", vapor ? std::optional<std::string>("swift run") : std::nullopt);
        }
    } else if (auto names = listNames(root); [&] {
                   for (const auto& n : names)
                       if (n.ends_with(".xcworkspace") || n.ends_with(".xcodeproj")) return true;
                   return false;
               }()) {
        std::optional<std::string> entry;
        for (const auto& n : names)
            if (!entry && n.ends_with(".xcworkspace")) entry = n;
        bool workspace = entry.has_value();
        for (const auto& n : names)
            if (!entry && n.ends_with(".xcodeproj")) entry = n;
        std::string scheme = entry->substr(0, entry->rfind('.'));
        std::string tail = "\" -destination 'platform=iOS Simulator,name=iPhone 15' build";
        std::string command = workspace ? "xcodebuild -workspace \"" + escapeForDoubleQuotes(*entry) + "\" -scheme \"" +
                                              escapeForDoubleQuotes(scheme) + tail
                                        : "xcodebuild -scheme \"" + escapeForDoubleQuotes(scheme) + tail;
        apply(a, "Swift", "SwiftUI/UIKit", "mobile", command);
    } else if (at("pubspec.yaml")) {
        apply(a, "Dart", "Flutter", "mobile", "flutter run");
    } else if (at("build.gradle.kts") || at("settings.gradle.kts") || at("build.gradle") || at("settings.gradle")) {
        bool kotlinScript = at("build.gradle.kts") || at("settings.gradle.kts");
        auto build = read("build.gradle");
        if (!build) build = read("build.gradle.kts");
        auto app = read("app/build.gradle");
        if (!app) app = read("app/build.gradle.kts");
        std::string joined = build.value_or("") + "\n" + app.value_or("");
        bool android = contains(joined, "com.android.application") || contains(joined, "com.android.library") ||
                       at("app/src/main/AndroidManifest.xml");
        std::string language = kotlinScript || contains(joined, "kotlin") ? "Kotlin" : "Java";
        std::string launcher = at("gradlew") ? "./gradlew" : "gradle";
        if (android)
            apply(a, language, "Android", "mobile", launcher + " installDebug");
        else
            apply(a, language, "Gradle", "backend", launcher + " run");
    } else {
        bool fsharp = false, csharp = false;
        for (const auto& n : names) {
            fsharp = fsharp || n.ends_with(".fsproj");
            csharp = csharp || n.ends_with(".sln") || n.ends_with(".csproj");
        }
        if (fsharp || csharp) apply(a, fsharp ? "F#" : "C#", ".NET", "fullstack", "dotnet run");
    }

    if (!a.suggestedCommand) {
        if (at("Makefile"))
            a.suggestedCommand = "make";
        else if (at("Justfile") || at("justfile"))
            a.suggestedCommand = "just";
    }
    if (detectSubProjects) detectMonorepo(root, a);
    return a;
}

}  // namespace bexil::workspace
