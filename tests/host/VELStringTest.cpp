#include "host/VELString.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VELString, NullUntilGivenAValue) {
    VELString never;
    EXPECT_TRUE(never.IsNull());
    EXPECT_EQ(never.length(), 0);
    // An empty string counts as a value, so only the default-constructed object is null.
    VELString empty("");
    EXPECT_FALSE(empty.IsNull());
    VELString assigned;
    assigned = "x";
    EXPECT_FALSE(assigned.IsNull());
    EXPECT_STREQ(assigned.CastToCharPtr(), "x");
}

TEST(VELUnicodeString, PrefixConstructorStopsAtByteCountOrEnd) {
    EXPECT_EQ(VELUnicodeString("take.avi", 4), "take");
    EXPECT_EQ(VELUnicodeString("ab", 10), "ab");
    EXPECT_EQ(VELUnicodeString("ab", 0), "");
}

TEST(VELUnicodeString, BuildFromNumFormats) {
    struct Case {
        int value;
        const char* format;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0, "%03d", "000"}, {7, "%.2d", "07"}, {123, "%.2d", "123"}, {-4, "%d", "-4"}};
    for (const Case& c : cases) {
        VELUnicodeString s;
        s.BuildFromNum(c.value, c.format);
        EXPECT_EQ(s, c.expected) << c.format << " " << c.value;
    }
}

TEST(VELUnicodeString, Utf16RoundTripOutsideTheBasicPlane) {
    // "a", e-acute, euro sign, U+1F600 (a surrogate pair in UTF-16).
    const char* utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    VELUnicodeString s(utf8);
    // Bytes: 1 + 2 + 3 + 4 = 10. UTF-16 units: 1 + 1 + 1 + 2 = 5, so the buffer needs six places
    // with the terminator.
    EXPECT_EQ(s.length(), 10);
    ASSERT_EQ(s.GetLengthInChar(), 5);
    char16_t buffer[6];
    s.ConvertToWChar(buffer);
    const char16_t expected[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer[i], expected[i]) << i;
    VELUnicodeString back;
    back.BuildFromWChar(buffer);
    EXPECT_EQ(back, utf8);
    EXPECT_EQ(std::u16string(s.ConvertToUCChar()), std::u16string(expected));
}

// Bytes that are no UTF-8 go through UTF-16 and back unchanged (as lone
// surrogates U+DC80 .. U+DCFF); other lone surrogates become U+FFFD.
TEST(VELUnicodeString, MalformedUtf8KeepsItsBytesAndLoneSurrogatesBecomeReplacement) {
    struct Case {
        const char* bytes;
        std::u16string wide;
    };
    const Case cases[] = {
        {"\xE2\x82", {0xDCE2, 0xDC82}},                         // a sequence cut short
        {"x\xff.avi", {u'x', 0xDCFF, u'.', u'a', u'v', u'i'}},  // no lead byte
        {"\xC3(", {0xDCC3, u'('}},                              // no continuation
        {"\xC0\x80", {0xDCC0, 0xDC80}},                         // overlong
        {"\xED\xB2\x80", {0xDCED, 0xDCB2, 0xDC80}},             // an encoded surrogate
        {"\xC3\xA9\xFE", {0x00E9, 0xDCFE}},                     // valid, then not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        VELUnicodeString text(c.bytes);
        EXPECT_EQ(std::u16string(text.ConvertToUCChar()), c.wide);
        EXPECT_EQ(text.GetLengthInChar(), static_cast<int>(c.wide.size()));
        VELUnicodeString back;
        back.BuildFromWChar(c.wide.c_str());
        EXPECT_EQ(back, c.bytes);
    }
    const char16_t lone[] = {0xD800, u'x', 0xDC7F, 0};
    VELUnicodeString s;
    s.BuildFromWChar(lone);
    EXPECT_EQ(s, "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(VELListValVELUnicodeString, IndexedFromOne) {
    VELListValVELUnicodeString list;
    EXPECT_EQ(list.Size(), 0);
    list.Append("Generic AVI");
    list.Append("Still Image Capture");
    ASSERT_EQ(list.Size(), 2);
    EXPECT_EQ(list[1], "Generic AVI");
    EXPECT_EQ(list[2], "Still Image Capture");
    // Indexes just outside 1..Size() read as an empty string.
    EXPECT_EQ(list[0], "");
    EXPECT_EQ(list[3], "");
    VELListValVELUnicodeString copy(list);
    // Changing the source after the copy shows that the copy holds its own items.
    list[1] = "changed";
    EXPECT_EQ(copy[1], "Generic AVI");
    EXPECT_EQ(copy.Size(), 2);
}
