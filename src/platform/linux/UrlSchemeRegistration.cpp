#include "platform/UrlSchemeRegistration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/XdgDataHome.hpp"

namespace bexil {
namespace fs = std::filesystem;

namespace {

// A path as one argument of an Exec key, then the string escapes of the
// desktop entry format. The path goes bare unless it holds a reserved
// character: xdg-open's generic mode (no desktop named) reads the first word
// of the line as the program, quotes and all.
std::string execArgument(const std::string& path) {
    if (path.find_first_of("\n\r") != std::string::npos)
        throw std::invalid_argument("The program path cannot be written into a desktop entry.");
    constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
    std::string argument;
    if (path.find_first_of(kReserved) == std::string::npos) {
        argument = path;
    } else {
        argument = "\"";
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') argument.push_back('\\');
            argument.push_back(c);
        }
        argument.push_back('"');
    }
    std::string out;
    for (char c : argument) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

void writeFileAtomically(const fs::path& path, const std::string& text, const char* what) {
    auto temp = path;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::runtime_error(std::string(what) + " could not be written: " + std::strerror(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error(std::string(what) + " could not be written.");
    }
}

// The whole text of the regular file at `path`, following a link only
// when `followLink`; nothing when there is no such file or it cannot be read.
std::optional<std::string> readRegularFile(const fs::path& path, bool followLink) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        text.emplace();
        char buffer[4096];
        for (;;) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) text.reset();
            if (n <= 0) break;
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

// Writes `text` to `path` unless the file there (not a link when
// `followLink` is false) already holds it: a flush to disk of an unchanged
// file would hold up the start for nothing.
void writeIfChanged(const fs::path& path, const std::string& text, bool followLink, const char* what) {
    if (readRegularFile(path, followLink) != text) writeFileAtomically(path, text, what);
}

}  // namespace

std::string withDefaultApplication(std::string_view mimeApps, std::string_view mimeType, std::string_view desktopFile) {
    const std::string association = std::string(mimeType) + "=" + std::string(desktopFile);
    const std::string prefix = std::string(mimeType) + "=";
    std::string out;
    bool inDefault = false, added = false, found = false;
    // Blank lines are held back, so a line added at a section's end comes
    // before the blank lines that part it from the next section.
    std::size_t blanks = 0;
    auto print = [&](std::string_view line) {
        out.append(line);
        out.push_back('\n');
    };
    std::size_t start = 0;
    while (start < mimeApps.size()) {
        std::size_t end = mimeApps.find('\n', start);
        if (end == std::string_view::npos) end = mimeApps.size();
        std::string_view line = mimeApps.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("[Default Applications]")) {
            inDefault = found = true;
        } else if (line.starts_with("[")) {
            if (!added && inDefault) {
                print(association);
                added = true;
            }
            inDefault = false;
        } else if (line.empty()) {
            ++blanks;
            continue;
        } else if (inDefault && !added && line.starts_with(prefix)) {
            line = association;
            added = true;
        }
        for (; blanks > 0; --blanks) print("");
        print(line);
    }
    if (!added) {
        if (!found) {
            print("");
            print("[Default Applications]");
        }
        print(association);
    }
    for (; blanks > 0; --blanks) print("");
    return out;
}

std::string urlHandlerDesktopEntry(const fs::path& executable, std::string_view scheme) {
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Bexil\n";
    entry += "Exec=" + execArgument(executable.string()) + " %u\n";
    entry += "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
    entry += "NoDisplay=true\n";
    entry += "Terminal=false\n";
    return entry;
}

UrlSchemeRegistration installUrlSchemeHandler(const fs::path& applicationsFolder, const fs::path& executable,
                                              std::string_view scheme, std::optional<fs::path> mimeAppsList) {
    fs::create_directories(applicationsFolder);
    UrlSchemeRegistration result;
    result.desktopFile = applicationsFolder / std::string(kUrlHandlerDesktopFile);
    writeIfChanged(result.desktopFile, urlHandlerDesktopEntry(executable, scheme), false, "The desktop entry");
    if (mimeAppsList) {
        try {
            // The user's own file, possibly a link into their dotfiles: read
            // through the link, and replaced (as xdg-mime does) only when
            // the association is not there yet.
            auto held = readRegularFile(*mimeAppsList, true);
            auto text = withDefaultApplication(held.value_or(""), "x-scheme-handler/" + std::string(scheme),
                                               kUrlHandlerDesktopFile);
            if (held != text) {
                fs::create_directories(mimeAppsList->parent_path());
                writeFileAtomically(*mimeAppsList, text, "The default-application list");
            }
            result.registeredAsDefault = true;
        } catch (const std::exception&) {
            result.registeredAsDefault = false;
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

std::optional<fs::path> defaultMimeAppsList(const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto config = xdgConfigHome(getenv);
    if (!config) return std::nullopt;
    return *config / "mimeapps.list";
}

}  // namespace bexil
