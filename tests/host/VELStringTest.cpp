/*
 * Checks the string classes by value: null versus empty, building from a byte prefix or a number,
 * conversion between UTF-8 and UTF-16, and a list whose first item has index 1. The tests share no
 * objects, so their order doesn't matter. The conversion tests rest on length() counting UTF-8
 * bytes while GetLengthInChar() counts UTF-16 units.
 */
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

TEST(VELUnicodeString, MalformedUtf8AndLoneSurrogatesBecomeReplacement) {
    VELUnicodeString cut("\xE2\x82");  // a sequence cut short
    // The two leftover bytes count as two units, not as one broken character.
    EXPECT_EQ(cut.GetLengthInChar(), 2);
    EXPECT_EQ(cut.ConvertToUCChar()[0], 0xFFFD);
    const char16_t lone[] = {0xD800, u'x', 0};
    VELUnicodeString s;
    s.BuildFromWChar(lone);
    // EF BF BD is U+FFFD in UTF-8; the x after the lone surrogate must survive.
    EXPECT_EQ(s, "\xEF\xBF\xBDx");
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
