#include "shared/protocol/BexilConfig.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>

namespace bexil {
namespace {

constexpr std::string_view kSupabaseURLKey = "BEXIL_SUPABASE_URL";
constexpr std::string_view kSupabaseAnonKeyKey = "BEXIL_SUPABASE_ANON_KEY";
constexpr std::string_view kRelayURLKey = "BEXIL_RELAY_URL";

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

BexilConfig::InfoSource& infoSource() {
    static BexilConfig::InfoSource source;
    return source;
}

// The dictionary, read once on first use through the program's source.
const std::optional<PropertyListDictionary>& infoDictionary() {
    static const std::optional<PropertyListDictionary> info = []() -> std::optional<PropertyListDictionary> {
        std::lock_guard lock(sourceMutex());
        if (!infoSource()) return std::nullopt;
        return infoSource()();
    }();
    return info;
}

// The text under `key` in the main bundle's information dictionary; nothing
// when there is no dictionary, no such entry, or the entry is not text.
std::optional<std::string> infoText(std::string_view key) {
    const auto& info = infoDictionary();
    if (!info) return std::nullopt;
    auto text = info->text(key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// A misbuilt application cannot reach its backend at all: say how to fix
// the build and end at once, with no retry and no fallback.
[[noreturn]] void stopMissing(std::string_view key) {
    std::string report = "Fatal error: ";
    report += key;
    report += " not set. Copy Bexil.xcconfig.template to Bexil.xcconfig and fill in your values.\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void BexilConfig::setInfoSource(InfoSource source) {
    std::lock_guard lock(sourceMutex());
    infoSource() = std::move(source);
}

const boost::urls::url& BexilConfig::supabaseURL() {
    static const boost::urls::url value = [] {
        auto text = infoText(kSupabaseURLKey).value_or("");
        if (text.empty()) stopMissing(kSupabaseURLKey);
        auto parsed = boost::urls::parse_uri_reference(text);
        if (!parsed) stopMissing(kSupabaseURLKey);
        return boost::urls::url(*parsed);
    }();
    return value;
}

const std::string& BexilConfig::supabaseAnonKey() {
    static const std::string value = [] {
        auto text = infoText(kSupabaseAnonKeyKey).value_or("");
        if (text.empty()) stopMissing(kSupabaseAnonKeyKey);
        return text;
    }();
    return value;
}

const std::string& BexilConfig::relayURL() {
    static const std::string value = infoText(kRelayURLKey).value_or(std::string(kProductionRelayURL));
    return value;
}

}  // namespace bexil
