/*
 * Checks that binary and XML property lists give their text entries by key and that broken ones
 * are refused. The binary samples are made at run time, so the tests need /usr/bin/python3.
 */
#include "daemon/mobile/PropertyListReader.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/TempFolder.hpp"

namespace bexil::mobile::testing {
namespace {

// A binary property list written by Python's plistlib.
std::string binaryPlist(const std::string& pythonDict) {
    bexil::testing::TempFolder temp("bexil-plist");
    auto file = (temp / "Info.plist").string();
    // The expression stands inside single quotes for the shell, so it may hold double quotes but
    // no single ones. The file path is not quoted and must be free of spaces.
    auto command = "/usr/bin/python3 -c 'import plistlib,sys; plistlib.dump(" + pythonDict +
                   ", open(sys.argv[1], \"wb\"), fmt=plistlib.FMT_BINARY)' " + file;
    // An ASSERT would not compile here, as it returns no value from a function that must return a
    // string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PropertyListReader, ReadsTextEntriesOfBinaryLists) {
    // In the raw string the escapes reach Python unread. The emoji lies beyond 16 bits and is
    // stored as a surrogate pair, which the reader must join.
    auto bytes = binaryPlist(
        R"({"CFBundleIdentifier": "com.example.app", "Name": "Caf\u00e9 \U0001F600", "Version": 3, "List": [1, 2]})");
    auto plist = readPropertyList(bytes);
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->text("CFBundleIdentifier"), std::optional<std::string_view>("com.example.app"));
    EXPECT_EQ(plist->text("Name"), std::optional<std::string_view>("Caf\u00e9 \U0001F600"));
    EXPECT_TRUE(plist->contains("Version"));
    // A number is present but is not given as text.
    EXPECT_EQ(plist->text("Version"), std::nullopt);
}

TEST(PropertyListReader, ReadsXmlLists) {
    auto plist = readPropertyList(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.xml</string></dict></plist>)");
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->text("CFBundleIdentifier"), std::optional<std::string_view>("com.example.xml"));
}

TEST(PropertyListReader, RefusesMalformedBinaryListsWithoutReadingOutOfBounds) {
    auto good = binaryPlist(R"({"CFBundleIdentifier": "com.example.app"})");
    // A well-formed list is still refused when its top object is an array.
    EXPECT_FALSE(readPropertyList(binaryPlist("[1, 2]")));
    // The trailer is found from the end of the data, so one missing byte shifts all of its fields.
    EXPECT_FALSE(readPropertyList(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(readPropertyList("bplist00"));
    // Every single-byte corruption either parses or is refused; none crashes.
    for (std::size_t i = 8; i < good.size(); ++i) {
        // The damage starts at byte 8, just after the "bplist00" header, so the data is still
        // taken for a binary list.
        for (unsigned char v : {0x00, 0x0F, 0x7F, 0xFF}) {
            auto bad = good;
            bad[i] = static_cast<char>(v);
            (void)readPropertyList(bad);
        }
    }
}

}  // namespace
}  // namespace bexil::mobile::testing
