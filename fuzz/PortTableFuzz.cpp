// What the daemon reads to find who listens where: lsof's -F field output
// (the fallback scan, the working folders, the workspace PIDs), lsof's and
// ps's tables in the dev-tools replies, and the /proc tree (net/tcp,
// net/tcp6, a process's fd links, comm and cwd). The first byte picks the
// reader; the rest is cut at "|||".
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "FuzzInput.hpp"
#include "daemon/terminal/DevToolsReaders.hpp"
#include "daemon/terminal/DevToolsReplies.hpp"
#include "daemon/terminal/ListeningPortScanner.hpp"
#include "platform/linux/ProcListeningSocketTable.hpp"

using namespace bexil;
using namespace bexil::terminal;
using bexil::fuzz::piece;
using bexil::fuzz::require;
namespace fs = std::filesystem;

namespace {

void lsofFields(std::string_view output) {
    std::string text(output);
    for (const auto& port : ListeningPortScanner::parseListeners(text)) {
        require(port.port >= 1024 && port.port <= 65534);
    }
    ListeningPortScanner::parseWorkingDirectories(text);
    workspacePidsFromLsof(output, normalisedWorkspacePath("~/work", "/home/someone"));
    workspacePidsFromLsof(output, "/");
}

void toolTables(std::string_view output, std::string_view pid) {
    WSPacket request(WSAction::portsList, WSPacket::Payload{{"path", "/tmp"}});
    ToolOutput tool{std::nullopt, std::string(output)};
    std::set<std::string> pids{std::string(pid)};
    portsListReply(request, tool, std::nullopt);
    portsListReply(request, tool, pids);
    processListReply(request, tool, std::nullopt);
    processListReply(request, tool, pids);
    parseKillablePid(pid);
    processNameFromCommand(output);
    for (std::size_t fields : {1, 2, 11}) splitFields(output, fields);
}

const fs::path& scratchProc() {
    static const fs::path root = [] {
        auto path = bexil::fuzz::scratchFolder("proc");
        fs::create_directories(path / "net");
        fs::create_directories(path / "4242" / "fd");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratchProc(), ec);
        });
        return path;
    }();
    return root;
}

void relink(const fs::path& link, std::string_view target) {
    std::error_code ec;
    fs::remove(link, ec);
    // A link's text holds no NUL and fits a path.
    if (target.empty() || target.find('\0') != std::string_view::npos || target.size() > 1000) return;
    fs::create_symlink(fs::path(std::string(target)), link, ec);
}

void procTree(const std::vector<std::string_view>& pieces) {
    const auto& root = scratchProc();
    bexil::fuzz::putFile(root / "net" / "tcp", piece(pieces, 0));
    bexil::fuzz::putFile(root / "net" / "tcp6", piece(pieces, 1), pieces.size() > 1);
    bexil::fuzz::putFile(root / "4242" / "comm", piece(pieces, 2), pieces.size() > 2);
    relink(root / "4242" / "fd" / "3", piece(pieces, 3));
    relink(root / "4242" / "cwd", piece(pieces, 4));
    ProcListeningSocketTable table(root);
    if (auto sockets = table.listeningTcpSockets()) ListeningPortScanner::fromSocketTable(*sockets);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bexil::fuzz::FuzzInput input(data, size);
    auto selector = input.selector();
    auto pieces = input.pieces();
    switch (selector % 3) {
    case 0: lsofFields(input.rest()); break;
    case 1: toolTables(piece(pieces, 0), piece(pieces, 1)); break;
    default: procTree(pieces); break;
    }
    return 0;
}
