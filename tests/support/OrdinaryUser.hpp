#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bexil::testing {

// A throwaway account, made only as root and removed whatever the test
// does, with whatever still runs as it; `prefix()` runs a program as it.
class OrdinaryUser {
public:
    explicit OrdinaryUser(const std::string& stem = "bexiluser") : name_(stem + std::to_string(::getpid())) {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/useradd") ||
            !std::filesystem::exists("/usr/bin/setpriv"))
            return;
        made_ = std::system(("/usr/sbin/useradd -M -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) == 0;
        if (auto* entry = made_ ? ::getpwnam(name_.c_str()) : nullptr) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }
    ~OrdinaryUser() {
        if (!made_) return;
        // A process of the test's may still run as the account, or wait to
        // be reaped: userdel refuses the account then unless forced, and a
        // later account given the same uid would inherit what runs on.
        std::system(("/usr/bin/pkill -KILL -U " + name_ + " 2>/dev/null").c_str());
        std::system(("/usr/sbin/userdel -f " + name_ + " 2>/dev/null").c_str());
    }
    OrdinaryUser(const OrdinaryUser&) = delete;
    OrdinaryUser& operator=(const OrdinaryUser&) = delete;

    bool ready() const { return made_ && uid_ != 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // In a child: becomes the account for good.
    bool become() const { return ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0; }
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
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace bexil::testing
