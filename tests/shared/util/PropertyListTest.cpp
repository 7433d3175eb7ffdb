/*
 * Feeds XML property lists to parsePropertyList and looks at the dictionary it returns, or at the
 * empty result it gives for text it refuses. The plist helper wraps entries in a header and root,
 * so a case can show just its entries. On the result, contains tells whether a key is present, and
 * text gives its value when that value is a string.
 */
#include "shared/util/PropertyList.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string plist(const std::string& dictBody) { return kHead + "<dict>\n" + dictBody + "</dict>\n</plist>\n"; }

TEST(PropertyListTest, ReadsTextEntriesAndMarksOtherTypesAsNotText) {
    auto dict = parsePropertyList(plist(R"(
	<key>Name</key>
	<string>Bexil</string>
	<key>Empty</key>
	<string></string>
	<key>SelfClosed</key>
	<string/>
	<key>Spaces</key>
	<string>  two  words  </string>
	<key>Port</key>
	<integer>8642</integer>
	<key>Ratio</key>
	<real>1.5</real>
	<key>On</key>
	<true/>
	<key>Off</key>
	<false/>
	<key>When</key>
	<date>2026-01-31T09:15:02Z</date>
	<key>Blob</key>
	<data>AAEC</data>
	<key>List</key>
	<array><string>a</string><dict><key>x</key><string>y</string></dict><array/></array>
	<key>Nested</key>
	<dict><key>Inner</key><string>hidden</string></dict>
	<!-- a comment between entries -->
	<key>Last</key><string>end</string>
)"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->text("Name"), "Bexil");
    EXPECT_EQ(dict->text("Empty"), "");
    EXPECT_EQ(dict->text("SelfClosed"), "");
    EXPECT_EQ(dict->text("Spaces"), "  two  words  ");
    EXPECT_EQ(dict->text("Last"), "end");
    // These keys are kept although their values are not strings: contains is true while text has
    // no value. A caller can so tell a wrong type from a missing key.
    for (const char* key : {"Port", "Ratio", "On", "Off", "When", "Blob", "List", "Nested"}) {
        EXPECT_TRUE(dict->contains(key)) << key;
        EXPECT_FALSE(dict->text(key)) << key;
    }
    EXPECT_FALSE(dict->contains("Inner"));
    EXPECT_FALSE(dict->text("Missing"));
    // Four text entries, eight of other types and Last make 13; x and Inner inside the containers
    // are not counted.
    EXPECT_EQ(dict->entries.size(), 13u);
}

TEST(PropertyListTest, DecodesEntitiesCharacterReferencesAndCdata) {
    auto dict =
        parsePropertyList(plist("<key>a&amp;b</key><string>&lt;tag&gt; &quot;q&quot; &apos;s&apos; &amp;amp;</string>\n"
                                "<key>num</key><string>&#65;&#x42;&#x1F600;&#233;</string>\n"
                                "<key>cdata</key><string>x<![CDATA[<&>]]>y</string>\n"
                                "<key>lines</key><string>one\r\ntwo\rthree\n</string>\n"
                                "<key>url</key><string>https://h.example/?a=1&amp;b=2</string>\n"));
    ASSERT_TRUE(dict);
    // Decoding is a single pass: the source &amp;amp; yields &amp; and is not decoded again to a
    // bare ampersand.
    EXPECT_EQ(dict->text("a&b"), "<tag> \"q\" 's' &amp;");
    // 65 and hex 42 are A and B; U+1F600 takes four UTF-8 bytes and 233, which is U+00E9, takes
    // two.
    EXPECT_EQ(dict->text("num"), "AB\xF0\x9F\x98\x80\xC3\xA9");
    EXPECT_EQ(dict->text("cdata"), "x<&>y");
    // CR LF and a lone CR each become one LF, as XML line-end handling asks.
    EXPECT_EQ(dict->text("lines"), "one\ntwo\nthree\n");
    EXPECT_EQ(dict->text("url"), "https://h.example/?a=1&b=2");
}

TEST(PropertyListTest, LaterDuplicateKeyWins) {
    auto dict =
        parsePropertyList(plist("<key>k</key><string>first</string><key>k</key><integer>2</integer>"
                                "<key>j</key><true/><key>j</key><string>text</string>"));
    ASSERT_TRUE(dict);
    // The later entry replaces the type as well as the value: k ends as an integer, so its earlier
    // text is gone.
    EXPECT_FALSE(dict->text("k"));
    EXPECT_EQ(dict->text("j"), "text");
}

TEST(PropertyListTest, AcceptsMinimalFormsAround) {
    EXPECT_TRUE(parsePropertyList("<dict/>"));
    EXPECT_TRUE(parsePropertyList("<plist><dict></dict></plist>"));
    EXPECT_TRUE(parsePropertyList("\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><plist version='1.0'><dict/></plist>"));
    // The quoted > inside the entity declaration must not end the DOCTYPE, and white space is
    // allowed before a tag's closing bracket.
    auto dict = parsePropertyList(
        "<!DOCTYPE plist [ <!ENTITY x \"y>\"> ]>\n<plist>\n<dict ><key >k</key ><string\n>v</string>"
        "</dict>\n</plist>\n<!-- trailing -->\n");
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->text("k"), "v");
}

TEST(PropertyListTest, RefusesWhatIsNotAPropertyListWithADictionary) {
    // The surrogate D800 and 110000, one past the last code point, are refused as character
    // references just like 0.
    const std::vector<std::string> cases = {
        "",
        "not xml",
        kHead + "<array><string>a</string></array></plist>",
        kHead + "<string>a</string></plist>",
        kHead + "<dict><key>k</key><string>v</string></dict>",   // no </plist>
        plist("<key>k</key><string>v</string>").substr(0, 120),  // cut short
        plist("<key>k</key>"),                                   // key without value
        plist("<string>v</string>"),                             // value without key
        plist("<key>k</key><string>v</strin>"),                  // mismatched end tag
        plist("<key>k</key><string>a<b/>c</string>"),            // element inside text
        plist("<key>k</key><unknown>v</unknown>"),
        plist("<key>k</key><string>&nbsp;</string>"),  // unknown entity
        plist("<key>k</key><string>&amp</string>"),    // unterminated entity
        plist("<key>k</key><string>&#0;</string>"),    // not an XML character
        plist("<key>k</key><string>&#xD800;</string>"),
        plist("<key>k</key><string>&#x110000;</string>"),
        plist("<key>k</key><string>&#xZZ;</string>"),
        plist("<key>k</key><array><string>a</string>"),  // unclosed array
        plist("<key>k</key><string><![CDATA[open</string>"),
        plist("<key>k</key><string>v</string>") + "<dict/>",  // a second root
        plist("<key>k</key><string>v</string><!-- open"),
        "<plist><dict></dict></plist>junk",
        "<plist/>",
        "<dict x=1/>",
    };
    for (const auto& text : cases) EXPECT_FALSE(parsePropertyList(text)) << text;
}

TEST(PropertyListTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    // A reader that called itself once per level would need 100000 nested calls here.
    EXPECT_FALSE(parsePropertyList(plist("<key>k</key>" + deep)));
    std::string fine = "<key>k</key>";
    for (int i = 0; i < 50; ++i) fine += "<array>";
    for (int i = 0; i < 50; ++i) fine += "</array>";
    // Fifty balanced levels are accepted, and the key after them shows that reading resumes at the
    // right place.
    auto dict = parsePropertyList(plist(fine + "<key>after</key><string>x</string>"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->text("after"), "x");
}

}  // namespace
}  // namespace bexil
