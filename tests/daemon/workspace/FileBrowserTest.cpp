#include "daemon/workspace/FileBrowser.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "AwaitReply.hpp"
#include "support/RunAwaitable.hpp"
#include "support/TempFolder.hpp"
#include "support/Eventually.hpp"

namespace bexil::workspace {
namespace {

namespace fs = std::filesystem;

class BrowserTest : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& content) {
        auto p = root() / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    fs::path root() const { return temp_.path(); }
    WSPacket tree() {
        WSPacket request(WSAction::fileTree, WSPacket::Payload{{"path", root().string()}}, std::string("T1"));
        return testing::awaitOn(io_, browser_.fileTree(root().string(), request));
    }
    WSPacket read(const std::string& file) {
        WSPacket request(WSAction::fileRead, WSPacket::Payload{{"path", root().string()}, {"file", file}},
                         std::string("F1"));
        return testing::awaitOn(io_, browser_.fileRead(root().string(), request));
    }
    std::string value(const WSPacket& reply, const std::string& key) {
        auto v = reply.value(key);
        return v ? std::string(*v) : std::string("<absent>");
    }

    bexil::testing::TempFolder temp_{"bexil-files"};
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    std::vector<std::string> logged_;
    FileBrowser browser_{pool_.get_executor(), [this](std::string line) { logged_.push_back(std::move(line)); }};
};

TEST_F(BrowserTest, TreeListsEachFolderBeforeItsFirstFile) {
    write("a/b/c.txt", "");
    write("a/d.txt", "");
    write("a/node_modules/x.js", "");
    write(".git/config", "");
    write("build", "a file named build");
    write(".env", "");
    fs::create_directories(root() / "empty");
    fs::create_symlink("/etc", root() / "link");
    auto reply = tree();
    EXPECT_EQ(value(reply, "success"), "true");
    EXPECT_EQ(reply.id(), "T1");
    auto parsed = boost::json::parse(value(reply, "tree"));
    auto& entries = parsed.as_array();
    std::vector<std::string> seen;
    for (auto& e : entries) {
        auto& o = e.as_object();
        std::string line = std::string(o.at("type").as_string()) + " " + std::string(o.at("path").as_string()) + " " +
                           std::to_string(o.at("depth").as_int64()) + " " + std::string(o.at("name").as_string());
        if (auto ext = o.if_contains("ext")) line += " ." + std::string(ext->as_string());
        seen.push_back(line);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"file .env 0 .env .", "dir a 0 a", "dir a/b 1 b", "file a/b/c.txt 2 c.txt .txt",
                                        "file a/d.txt 1 d.txt .txt", "file link 0 link ."}));
    EXPECT_EQ(logged_.front(), "fileTree: scanning " + root().string());
    EXPECT_EQ(logged_[1], "fileTree: found 4 files");
    EXPECT_EQ(logged_[2],
              "fileTree: found 6 entries, json size=" + std::to_string(value(reply, "tree").size()) + " bytes");
}

TEST_F(BrowserTest, TreeOfSkippedFoldersOnlyIsEmpty) {
    write("node_modules/a.js", "");
    write(".git/HEAD", "");
    EXPECT_EQ(value(tree(), "tree"), "[]");
    EXPECT_EQ(FileBrowser::collectWorkspaceFilesNow((root() / "missing").string()).files, std::vector<std::string>{});
}

TEST_F(BrowserTest, TreeTooLargeForAPacketIsCutAndSaysSo) {
    std::string longName(200, 'n');
    for (int i = 0; i < 6000; ++i) write("d/" + longName + std::to_string(i), "");
    auto reply = tree();
    EXPECT_EQ(value(reply, "truncated"), "true");
    EXPECT_LE(reply.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes));
    EXPECT_FALSE(boost::json::parse(value(reply, "tree")).as_array().empty());
}

// The walk goes no deeper than a tree is read: what lies below is left out
// and the answer says so, while everything above it is listed.
TEST_F(BrowserTest, ATreeDeeperThanTheWalkGoesIsCutAndSaysSo) {
    std::string deep;
    for (std::size_t level = 0; level <= FileBrowser::kMaxTreeDepth + 4; ++level) deep += "l/";
    write(deep + "bottom.txt", "");
    write("top.txt", "");
    auto reply = tree();
    EXPECT_EQ(value(reply, "truncated"), "true");
    auto text = value(reply, "tree");
    EXPECT_NE(text.find("top.txt"), std::string::npos);
    EXPECT_EQ(text.find("bottom.txt"), std::string::npos);
}

TEST_F(BrowserTest, ReadAnswersTextAndRefusesEverythingElse) {
    write("src/main.swift", "print(1)\n");
    write("pic.png", std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    auto ok = read("src/main.swift");
    EXPECT_EQ(ok.payload(),
              (WSPacket::Payload{
                  {"content", "print(1)\n"}, {"language", "swift"}, {"file", "src/main.swift"}, {"success", "true"}}));
    struct Case {
        std::string file, error;
    } cases[] = {{"pic.png", "Binary or unreadable file"},
                 {".", "Binary or unreadable file"},
                 {"fifo", "Binary or unreadable file"},
                 {"missing.txt", "File not found"},
                 {"../x", "Invalid path"},
                 {"/etc/passwd", "Invalid path"}};
    for (const auto& c : cases) {
        auto reply = read(c.file);
        EXPECT_EQ(reply.payload(), (WSPacket::Payload{{"success", "false"}, {"error", c.error}})) << c.file;
    }
}

TEST_F(BrowserTest, ReadReturnsTheFirstCharactersOfALongFile) {
    write("long.txt", std::string(600'000, 'a'));
    auto ascii = read("long.txt");
    EXPECT_EQ(value(ascii, "content").size(), FileBrowser::kReadCharacters);
    EXPECT_EQ(value(ascii, "truncated"), "<absent>");

    std::string wide;
    for (int i = 0; i < 600'000; ++i) wide += "\xE2\x82\xAC";
    write("wide.txt", wide);
    auto euros = read("wide.txt");
    EXPECT_EQ(value(euros, "truncated"), "true");
    EXPECT_EQ(value(euros, "content").size() % 3, 0u);
    EXPECT_LE(euros.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes));
}

TEST_F(BrowserTest, ReadOfAHugeFileTakesOnlyItsHead) {
    {
        std::ofstream big(root() / "big.log", std::ios::binary);
        big.seekp(1LL << 30);
        big.put('\n');
    }
    // A sparse gigabyte of zero bytes: valid UTF-8, read only as far as a reply goes.
    auto started = std::chrono::steady_clock::now();
    auto reply = read("big.log");
    EXPECT_LT(std::chrono::steady_clock::now() - started, bexil::testing::scaled(std::chrono::seconds(5)));
    EXPECT_EQ(value(reply, "success"), "true");
    EXPECT_LE(reply.encode().size(), static_cast<std::size_t>(WSPacket::kMaxBytes));
}

TEST(FileBrowserNames, LanguagesAndExtensions) {
    struct Case {
        std::string path, extension, language;
    } cases[] = {
        {"Dockerfile", "", "text"},
        {"x.Dockerfile", "Dockerfile", "dockerfile"},
        {"A.SWIFT", "SWIFT", "swift"},
        {"a/b.tar.gz", "gz", "text"},
        {".gitignore", "", "text"},
        {"dir.d/file", "", "text"},
        {"a.", "", "text"},
        {"q.tsx", "tsx", "typescript"},
        {"h.hpp", "hpp", "cpp"},
        {"s.yml", "yml", "yaml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileBrowser::pathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(FileBrowser::languageForExtension(FileBrowser::pathExtension(c.path)), c.language) << c.path;
    }
}

}  // namespace
}  // namespace bexil::workspace
