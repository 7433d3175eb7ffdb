#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/util/Uuid.hpp"
#include "support/HeadlessDaemon.hpp"
#include "support/OrdinaryUser.hpp"

namespace bexil::testing {

// A throwaway account with a password that sudo asks for; made only as
// root, removed again with its sudo rule whatever the test does.
class SudoUser {
public:
    SudoUser() : password_("canary-" + newUuidText()) {
        if (!account_.ready() || !std::filesystem::exists("/usr/bin/sudo")) return;
        // The password goes through chpasswd's input, never a command line.
        FILE* chpasswd = ::popen("/usr/sbin/chpasswd", "w");
        if (!chpasswd) return;
        std::fprintf(chpasswd, "%s:%s\n", account_.name().c_str(), password_.c_str());
        if (::pclose(chpasswd) != 0) return;
        sudoers_ = "/etc/sudoers.d/" + account_.name();
        std::ofstream(sudoers_) << "Defaults:" << account_.name() << " lecture=never\n"
                                << account_.name() << " ALL=(ALL) ALL\n";
        ::chmod(sudoers_.c_str(), 0440);
        ready_ = true;
    }
    ~SudoUser() {
        if (!sudoers_.empty()) std::filesystem::remove(sudoers_);
    }
    SudoUser(const SudoUser&) = delete;
    SudoUser& operator=(const SudoUser&) = delete;

    bool ready() const { return ready_; }
    const std::string& password() const { return password_; }
    HeadlessDaemon::Options::User user() const { return {account_.uid(), account_.gid()}; }

private:
    OrdinaryUser account_{"bexilsudo"};
    std::string password_;
    std::string sudoers_;
    bool ready_ = false;
};

}  // namespace bexil::testing
