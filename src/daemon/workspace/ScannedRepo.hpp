#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace bexil::workspace {

// One git repository the scanner found.
struct ScannedRepo {
    std::string name;
    std::string path;
    std::optional<std::string> remoteUrl;
    std::optional<std::string> currentBranch;
    std::optional<std::string> stack;

    // Absent values are left out, never written as null.
    boost::json::object toJson() const;
    // "name" and "path" are required; throws DecodingError otherwise.
    static ScannedRepo fromJson(const boost::json::value& value);
    // A scan result as the text of a JSON array.
    static std::string encodeList(const std::vector<ScannedRepo>& repos);

    bool operator==(const ScannedRepo&) const = default;
};

}  // namespace bexil::workspace
