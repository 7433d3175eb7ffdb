#include "platform/UrlSchemeRegistration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/SimpleSpawn.hpp"
#include "platform/XdgDataHome.hpp"

namespace bexil {
namespace fs = std::filesystem;

namespace {

// A path as one quoted argument of an Exec key: the quoting rules of the
// desktop entry format, then its string escapes.
std::string quoteExecArgument(const std::string& path) {
    if (path.find_first_of("\n\r") != std::string::npos)
        throw std::invalid_argument("The program path cannot be written into a desktop entry.");
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

void writeFileAtomically(const fs::path& path, const std::string& text) {
    auto temp = path;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw std::runtime_error("The desktop entry could not be written: " + std::string(std::strerror(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error("The desktop entry could not be written.");
    }
}

// True when `path` is a regular file (not a link) holding exactly `text`.
bool holdsText(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    bool same =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) == text.size();
    if (same) {
        std::string held(text.size(), '\0');
        std::size_t got = 0;
        while (got < held.size()) {
            auto n = ::read(fd, held.data() + got, held.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        same = got == held.size() && held == text;
    }
    ::close(fd);
    return same;
}

}  // namespace

std::string urlHandlerDesktopEntry(const fs::path& executable, std::string_view scheme) {
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Bexil\n";
    entry += "Exec=" + quoteExecArgument(executable.string()) + " %u\n";
    entry += "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
    entry += "NoDisplay=true\n";
    entry += "Terminal=false\n";
    return entry;
}

UrlSchemeRegistration installUrlSchemeHandler(const fs::path& applicationsFolder, const fs::path& executable,
                                              std::string_view scheme, std::optional<fs::path> xdgMime) {
    fs::create_directories(applicationsFolder);
    UrlSchemeRegistration result;
    result.desktopFile = applicationsFolder / std::string(kUrlHandlerDesktopFile);
    // Every start installs the entry; an unchanged one is left alone, as its
    // flush to disk would hold up the start for nothing.
    auto entry = urlHandlerDesktopEntry(executable, scheme);
    if (!holdsText(result.desktopFile, entry)) writeFileAtomically(result.desktopFile, entry);
    if (xdgMime) {
        try {
            int pid = spawnArgv({xdgMime->string(), "default", std::string(kUrlHandlerDesktopFile),
                                 "x-scheme-handler/" + std::string(scheme)});
            result.registeredWithXdgMime = waitForExit(pid) == 0;
        } catch (const std::system_error&) {
            result.registeredWithXdgMime = false;
        }
    }
    return result;
}

std::optional<fs::path> defaultApplicationsFolder(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto data = xdgDataHome(getenv);
    if (!data) return std::nullopt;
    return *data / "applications";
}

}  // namespace bexil
