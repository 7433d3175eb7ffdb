#include "daemon/workspace/ScannedRepo.hpp"

#include "shared/util/Json.hpp"

namespace bexil::workspace {

boost::json::object ScannedRepo::toJson() const {
    boost::json::object obj;
    obj["name"] = name;
    obj["path"] = path;
    json::putOptional(obj, "remoteUrl", remoteUrl);
    json::putOptional(obj, "currentBranch", currentBranch);
    json::putOptional(obj, "stack", stack);
    return obj;
}

ScannedRepo ScannedRepo::fromJson(const boost::json::value& value) {
    const auto& obj = json::requireObject(value, "ScannedRepo");
    ScannedRepo repo;
    repo.name = json::requireString(obj, "name");
    repo.path = json::requireString(obj, "path");
    repo.remoteUrl = json::optionalString(obj, "remoteUrl");
    repo.currentBranch = json::optionalString(obj, "currentBranch");
    repo.stack = json::optionalString(obj, "stack");
    return repo;
}

std::string ScannedRepo::encodeList(const std::vector<ScannedRepo>& repos) {
    boost::json::array array;
    for (const auto& repo : repos) array.emplace_back(repo.toJson());
    return json::toText(array);
}

}  // namespace bexil::workspace
