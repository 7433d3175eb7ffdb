/*
 * Answers file tree and file read requests for a workspace folder. For a tree, the folder is
 * walked on the blocking executor, the relative paths are sorted, and buildTree writes them as
 * JSON text that has to fit in one packet. For a read, the requested path is resolved against the
 * root, the file is read on the blocking executor, and its text is cut first by characters and
 * then to the packet's size. Failures come back as ordinary packets carrying the request's id.
 */
#include "daemon/workspace/FileBrowser.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "daemon/workspace/ReplyBudget.hpp"
#include "daemon/workspace/ReplyText.hpp"
#include "daemon/workspace/TextFileReader.hpp"
#include "daemon/workspace/WorkspacePaths.hpp"
#include "platform/FolderFiles.hpp"
#include "shared/util/UnicodeText.hpp"
#include "shared/util/RunOn.hpp"

namespace bexil::workspace {
namespace asio = boost::asio;

namespace {

// Names are compared whole and with case: "build" is skipped, "Build" and "builds" are not. The
// array size is written out, so it has to change with the list; one too large would add empty
// names.
constexpr std::array<std::string_view, 15> kSkippedNames = {
    ".git",        "node_modules", ".next", "build", ".build",  ".expo", "__pycache__", ".swiftpm",
    "DerivedData", ".cache",       "dist",  "Pods",  ".gradle", "venv",  ".venv"};

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would count as
        // below 0x20 and index kHex with a negative number.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// Appends one tree entry as a JSON object. The file a.ts in src gives
// {"name":"a.ts","path":"src/a.ts","type":"file","ext":"ts","depth":1}; a folder gets no "ext",
// even with a dot in its name.
void appendEntry(std::string& out, std::string_view name, std::string_view path, bool isFolder, std::size_t depth) {
    out += "{\"name\":";
    appendJsonString(out, name);
    out += ",\"path\":";
    appendJsonString(out, path);
    if (isFolder) {
        out += ",\"type\":\"dir\"";
    } else {
        out += ",\"type\":\"file\",\"ext\":";
        appendJsonString(out, FileBrowser::pathExtension(path));
    }
    out += ",\"depth\":";
    out += std::to_string(depth);
    out.push_back('}');
}

}  // namespace

FileBrowser::FileBrowser(asio::any_io_executor blocking, LogCallback log)
    : blocking_(std::move(blocking)), log_(std::move(log)) {}

// Falls back to "text" for an extension without a row. The "dockerfile" row matches
// "app.dockerfile"; a file named just "Dockerfile" has no extension and ends up as "text".
std::string FileBrowser::languageForExtension(std::string_view extension) {
    struct Row {
        std::string_view extension, language;
    };
    static constexpr Row kTable[] = {
        {"swift", "swift"},
        {"js", "javascript"},
        {"jsx", "javascript"},
        {"ts", "typescript"},
        {"tsx", "typescript"},
        {"py", "python"},
        {"rb", "ruby"},
        {"go", "go"},
        {"rs", "rust"},
        {"java", "java"},
        {"kt", "kotlin"},
        {"c", "c"},
        {"h", "c"},
        {"cpp", "cpp"},
        {"cc", "cpp"},
        {"cxx", "cpp"},
        {"hpp", "cpp"},
        {"cs", "csharp"},
        {"json", "json"},
        {"yaml", "yaml"},
        {"yml", "yaml"},
        {"toml", "toml"},
        {"xml", "xml"},
        {"plist", "xml"},
        {"html", "html"},
        {"htm", "html"},
        {"css", "css"},
        {"scss", "scss"},
        {"sass", "scss"},
        {"md", "markdown"},
        {"markdown", "markdown"},
        {"sh", "bash"},
        {"bash", "bash"},
        {"zsh", "bash"},
        {"sql", "sql"},
        {"dockerfile", "dockerfile"},
        {"graphql", "graphql"},
        {"gql", "graphql"},
    };
    std::string lower = lowercased(extension);
    for (const auto& row : kTable)
        if (row.extension == lower) return std::string(row.language);
    return "text";
}

std::string FileBrowser::pathExtension(std::string_view path) {
    // The folders are cut off first so that a dot in one of them does not count: "v1.2/README" has
    // no extension, while "archive.tar.gz" has "gz".
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return std::string(name.substr(dot + 1));
}

bool FileBrowser::isSkippedName(std::string_view name) {
    return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

FolderListing FileBrowser::collectWorkspaceFilesNow(const std::string& root) {
    auto listing = listFilesBelow(
        root, [](std::string_view name) { return isSkippedName(name); },
        FolderWalkLimits{kMaxTreeEntries, kMaxTreeDepth});
    // buildTree relies on this order: it keeps the files below one folder together, so a folder's
    // entry is followed by its contents. Strings compare as unsigned bytes, which for UTF-8 is
    // code point order.
    std::sort(listing.files.begin(), listing.files.end());
    return listing;
}

asio::awaitable<FolderListing> FileBrowser::collectWorkspaceFiles(std::string root) {
    auto walking = runOn(blocking_, [root] { return collectWorkspaceFilesNow(root); });
    auto files = co_await std::move(walking);
    co_return files;
}

// Goes through the files in order, adding the folders on a path that are not listed yet and then
// the file. Stops at the first entry that does not fit, so the result is a prefix of the full list
// and still a complete JSON array.
FileBrowser::Tree FileBrowser::buildTree(const std::vector<std::string>& files, std::size_t maxEncodedBytes) {
    Tree tree;
    tree.json = "[";
    std::size_t used = encodedStringSize("[]");
    // Holds views into the strings of `files`, which stay unchanged while this runs.
    std::unordered_set<std::string_view> listed;
    std::string entry;
    auto add = [&](std::string_view name, std::string_view path, bool isFolder, std::size_t depth) {
        entry.clear();
        appendEntry(entry, name, path, isFolder, depth);
        // Sizes are those of the text once it is a string value in the packet. The two quotes
        // around that value were counted with "[]", so they come off here, and a comma is added
        // after the first entry: an encoded size of 62 costs 60 for the first entry and 61 for a
        // later one.
        std::size_t size = encodedStringSize(entry) - 2 + (tree.entries ? 1 : 0);
        // Refused before anything is appended, so the JSON written so far needs just its closing
        // bracket.
        if (used + size > maxEncodedBytes) return false;
        if (tree.entries) tree.json.push_back(',');
        tree.json += entry;
        used += size;
        ++tree.entries;
        return true;
    };
    for (const auto& file : files) {
        std::string_view path = file;
        std::size_t start = 0, depth = 0;
        bool fits = true;
        // "src/ui/a.ts" gives the folder "src" at depth 0, then "ui" with the path "src/ui" at
        // depth 1, and leaves "a.ts" at depth 2 for the file entry.
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
            std::string_view prefix = path.substr(0, slash);
            // Folders are known by their whole path, so "a/x" and "b/x" are both listed. One
            // already listed is passed over without calling add.
            if (listed.insert(prefix).second && !(fits = add(path.substr(start, slash - start), prefix, true, depth)))
                break;
            start = slash + 1;
            ++depth;
        }
        // A folder that still fitted stays in the tree even when its first file does not.
        if (!fits || !add(path.substr(start), path, false, depth)) {
            tree.cut = true;
            break;
        }
    }
    tree.json.push_back(']');
    return tree;
}

asio::awaitable<WSPacket> FileBrowser::fileTree(std::string root, WSPacket request) {
    constexpr auto action = WSAction::fileTreeResult;
    log_("fileTree: scanning " + root);
    auto collecting = collectWorkspaceFiles(root);
    FolderListing listing = co_await std::move(collecting);
    const auto& files = listing.files;
    log_("fileTree: found " + std::to_string(files.size()) + " files");
    // Room for "truncated" is set aside before it is known whether the mark is needed, so adding
    // it later cannot push the packet over its limit.
    std::size_t room = ReplyBudget::payloadRoom(action, request.id()) - ReplyBudget::entrySize("success", "true") -
                       ReplyBudget::entrySize("truncated", "true") - ReplyBudget::entrySize("tree", "");
    // The size taken off for an empty "tree" already holds the value's two quotes, and buildTree
    // counts them again; the 2 gives them back.
    Tree tree = buildTree(files, room + 2);
    log_("fileTree: found " + std::to_string(tree.entries) + " entries, json size=" + std::to_string(tree.json.size()) +
         " bytes");
    WSPacket::Payload payload{{"tree", std::move(tree.json)}, {"success", "true"}};
    // Marks a list shortened by either bound: the walk's limits or the packet's size.
    if (tree.cut || listing.cut) payload["truncated"] = "true";
    co_return WSPacket(action, std::move(payload), request.id());
}

asio::awaitable<WSPacket> FileBrowser::fileRead(std::string root, WSPacket request) {
    constexpr auto action = WSAction::fileReadResult;
    // A request without "file" is treated as one for the empty path.
    std::string file(request.value("file").value_or(""));
    auto resolved = resolvePathInWorkspace(root, file);
    if (!resolved) co_return readFailure(request, "Invalid path");
    std::string target = *resolved;
    // The read starts from the root with its links resolved, and takes in no more than a packet's
    // worth of bytes.
    auto reading = runOn(blocking_, [base = resolveSymlinks(root), target] {
        return TextFileReader::readBeneath(base, target, static_cast<std::size_t>(WSPacket::kMaxBytes), false);
    });
    TextFileHead head = co_await std::move(reading);
    if (head.status == TextFileHead::Status::notFound) co_return readFailure(request, "File not found");
    // A link put in place since the path was checked.
    if (head.status == TextFileHead::Status::linked) co_return readFailure(request, "Invalid path");
    if (head.status == TextFileHead::Status::notText) co_return readFailure(request, "Binary or unreadable file");
    // Only the character limit applies here; the limit in bytes is left to ReplyBudget::fit, which
    // is told to shorten "content".
    auto cut = cutText(head.text, kReadCharacters, std::numeric_limits<std::size_t>::max());
    // The language follows the path as requested, not the file it resolves to.
    WSPacket::Payload payload{{"content", std::string(cut.text)},
                              {"language", languageForExtension(pathExtension(file))},
                              {"file", file},
                              {"success", "true"}};
    co_return ReplyBudget::fit(action, request.id(), std::move(payload), {"content"});
}

WSPacket FileBrowser::treeOutsideWorkspace(const WSPacket& request) {
    // The tree is an empty array rather than an empty string, so it still parses as JSON.
    return WSPacket(WSAction::fileTreeResult, WSPacket::Payload{{"error", "Path not in workspace"}, {"tree", "[]"}},
                    request.id());
}

WSPacket FileBrowser::readFailure(const WSPacket& request, std::string error) {
    return ReplyBudget::fit(WSAction::fileReadResult, request.id(),
                            WSPacket::Payload{{"success", "false"}, {"error", std::move(error)}});
}

}  // namespace bexil::workspace
