#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/util/Uuid.hpp"
#include "support/HeadlessDaemon.hpp"

namespace bexil::testing {

// A throwaway account with a password that sudo asks for; made only as
// root, removed again whatever the test does.
class SudoUser {
public:
    SudoUser() : name_("bexilsudo" + std::to_string(::getpid())), password_("canary-" + newUuidText()) {
        if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/sudo") ||
            !std::filesystem::exists("/usr/sbin/useradd") || !std::filesystem::exists("/usr/bin/setpriv"))
            return;
        if (std::system(("/usr/sbin/useradd -M -U -s /usr/sbin/nologin " + name_ + " 2>/dev/null").c_str()) != 0)
            return;
        made_ = true;
        struct passwd* entry = ::getpwnam(name_.c_str());
        if (!entry) return;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        // The password goes through chpasswd's input, never a command line.
        FILE* chpasswd = ::popen("/usr/sbin/chpasswd", "w");
        if (!chpasswd) return;
        std::fprintf(chpasswd, "%s:%s\n", name_.c_str(), password_.c_str());
        if (::pclose(chpasswd) != 0) return;
        sudoers_ = "/etc/sudoers.d/" + name_;
        std::ofstream(sudoers_) << "Defaults:" << name_ << " lecture=never\n" << name_ << " ALL=(ALL) ALL\n";
        ::chmod(sudoers_.c_str(), 0440);
        ready_ = true;
    }
    ~SudoUser() {
        if (!sudoers_.empty()) std::filesystem::remove(sudoers_);
        if (made_) std::system(("/usr/sbin/userdel " + name_ + " 2>/dev/null").c_str());
    }

    bool ready() const { return ready_; }
    const std::string& password() const { return password_; }
    HeadlessDaemon::Options::User user() const { return {uid_, gid_}; }

private:
    std::string name_;
    std::string password_;
    std::string sudoers_;
    unsigned uid_ = 0;
    unsigned gid_ = 0;
    bool made_ = false;
    bool ready_ = false;
};

}  // namespace bexil::testing
