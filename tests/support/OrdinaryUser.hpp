#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bexil::testing {

// A throwaway account, made only as root and removed whatever the test
// does; `prefix()` runs a program as it.
class OrdinaryUser {
public:
    explicit OrdinaryUser(const std::string& stem = "bexiluser") : name_(stem + std::to_string(::getpid())) {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/useradd") ||
            !std::filesystem::exists("/usr/bin/setpriv"))
            return;
        made_ = std::system(("/usr/sbin/useradd -M -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) == 0;
    }
    ~OrdinaryUser() {
        if (made_) std::system(("/usr/sbin/userdel " + name_ + " 2>/dev/null").c_str());
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

    bool ready() const { return made_; }
    const std::string& name() const { return name_; }
    std::vector<std::string> prefix() const {
        return {"/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_, "--clear-groups"};
    }
    std::string shellPrefix() const {
        std::string text;
        for (const auto& p : prefix()) text += p + " ";
        return text;
    }

private:
    std::string name_;
    bool made_ = false;
};

}  // namespace bexil::testing
