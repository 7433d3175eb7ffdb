#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/HostEnvironment.hpp"
#include "support/fake-agents/FakeAgent.hpp"

namespace bexil::testing {

// A temporary HOME into which tests install fake programs at the paths the
// code under test looks at. Removed, with every fake it started ended, when
// the test finishes.
class FakeAgentHome {
public:
    FakeAgentHome();
    ~FakeAgentHome();
    FakeAgentHome(const FakeAgentHome&) = delete;
    FakeAgentHome& operator=(const FakeAgentHome&) = delete;

    // The folder, with symbolic links resolved.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Installs the fake at `relativePath` under the home (or at an absolute
    // path inside it), with `scenario` beside it.
    FakeAgent install(const std::string& relativePath, const boost::json::value& scenario);
    // Replaces the scenario of an installed fake.
    static void setScenario(const FakeAgent& fake, const boost::json::value& scenario);

    std::filesystem::path makeFolder(const std::string& relativePath) const;
    // A symbolic link at `relativePath` pointing to `target`.
    std::filesystem::path link(const std::string& relativePath, const std::filesystem::path& target) const;

    // A daemon environment for tests: HOME is this folder, PATH the system
    // folders (where python3 lives), plus `extra`.
    HostEnvironment environment(const std::map<std::string, std::string>& extra = {}) const;

    // The fake program's source.
    static std::filesystem::path fakeScript();

private:
    std::filesystem::path path_;
    std::vector<FakeAgent> installed_;
};

}  // namespace bexil::testing
