#include "support/fake-agents/FakeAgentHome.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace bexil::testing {

namespace fs = std::filesystem;

FakeAgentHome::FakeAgentHome() {
    std::string pattern = (fs::temp_directory_path() / "bexil-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary HOME");
    path_ = fs::canonical(pattern);
}

FakeAgentHome::~FakeAgentHome() {
    for (auto& fake : installed_) fake.killSurvivors();
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path FakeAgentHome::fakeScript() { return fs::path(BEXIL_SOURCE_DIR) / "tests/support/fake-agents/fake_agent.py"; }

FakeAgent FakeAgentHome::install(const std::string& relativePath, const boost::json::value& scenario) {
    fs::path target = fs::path(relativePath).is_absolute() ? fs::path(relativePath) : path_ / relativePath;
    fs::create_directories(target.parent_path());
    fs::copy_file(fakeScript(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    FakeAgent fake(target);
    setScenario(fake, scenario);
    installed_.push_back(fake);
    return fake;
}

void FakeAgentHome::setScenario(const FakeAgent& fake, const boost::json::value& scenario) {
    std::ofstream out(fake.path().string() + ".scenario.json", std::ios::trunc);
    out << boost::json::serialize(scenario);
}

fs::path FakeAgentHome::makeFolder(const std::string& relativePath) const {
    auto p = path_ / relativePath;
    fs::create_directories(p);
    return p;
}

fs::path FakeAgentHome::link(const std::string& relativePath, const fs::path& target) const {
    auto p = path_ / relativePath;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
}

HostEnvironment FakeAgentHome::environment(const std::map<std::string, std::string>& extra) const {
    HostEnvironment host;
    host.homeDirectory = path_.string();
    host.variables = {{"HOME", path_.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    for (auto& [k, v] : extra) host.variables[k] = v;
    return host;
}

}  // namespace bexil::testing
