/*
 * Holds the text as bytes, UTF-8 by convention, and converts to and from UTF-16 only when a caller
 * asks for the wide form. Wide output goes through DecodeUtf8 and Utf8ToUtf16; wide input comes
 * back through Utf16ToUtf8 and AppendUtf8. The two directions share one escape scheme for bytes
 * that are not valid UTF-8, so they must be changed together. Null text is accepted throughout and
 * counts as empty. The list at the end keeps its strings in a vector and translates 1-based
 * indexes.
 */
#include "host/VELString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A byte that starts no valid UTF-8 sequence stands in UTF-16 as a lone low
// surrogate U+DC80 .. U+DCFF, which no valid text holds, and turns back into
// that byte: a file name of any bytes goes to the system exactly as given.
constexpr char32_t kEscapedByte = 0xDC00;

// For bytes 0x80 to 0xFF only: 0xFF becomes U+DCFF. ASCII bytes are decoded before an escape can
// arise, which keeps the results inside the range that Utf16ToUtf8 recognises.
char32_t EscapedByte(unsigned char byte) {
    return kEscapedByte + byte;
}

// Decodes one UTF-8 sequence at s[i]; a byte that starts no valid sequence is
// escaped (above) and consumed alone, so any byte string converts.
char32_t DecodeUtf8(const std::string& s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this sequence length; anything below it is an overlong
    // form.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return EscapedByte(byte(i++));
    }
    if (i + extra >= s.size())  // sequence cut by the end of the text
        return EscapedByte(byte(i++));
    // i stays on the lead until the whole sequence has passed, so a failure here escapes the lead
    // alone and the following bytes are decoded afresh.
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80)
            return EscapedByte(byte(i++));
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejecting overlong forms keeps the round trip exact: C0 80 would otherwise decode to zero
    // and end the wide text early. Encoded surrogates are refused too, since ED B2 80 would give
    // U+DC80 and come back as the single byte 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return EscapedByte(byte(i++));
    i += extra + 1;
    return cp;
}

// Expects a code point up to 0x10FFFF; the surrogate cases are settled by Utf16ToUtf8 before it
// calls this.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    // An upper bound: no sequence yields more units than it has bytes (four bytes give two units),
    // so the appends need no further allocation.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = DecodeUtf8(s, i);
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
            // ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (!text)
        return out;
    for (size_t i = 0; text[i]; ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Reading one unit ahead stays within the text, because the current unit is not zero
            // and so at worst the next is the terminator.
            char32_t low = text[i + 1];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half, which would otherwise be taken as a lone surrogate on the
                // next pass.
                ++i;
                continue;
            }
            unit = 0xFFFD;
        } else if (unit >= EscapedByte(0x80) && unit <= EscapedByte(0xFF)) {
            out += static_cast<char>(unit - kEscapedByte);
            continue;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        AppendUtf8(out, unit);
    }
    return out;
}

}  // namespace

// ---- VELString ----

VELString::VELString() : _null(true) {}
// Null text gives an empty string that still counts as given a value: IsNull() is 0, unlike after
// the default constructor.
VELString::VELString(const char* text) : _text(text ? text : ""), _null(false) {}
// Copies the null flag along with the text, as does the copy assignment.
VELString::VELString(const VELString& other) = default;
VELString::VELString(const VELUnicodeString& text) : _text(text.str()), _null(false) {}
VELString::~VELString() = default;

VELString& VELString::operator=(const VELString& other) = default;

VELString& VELString::operator=(const char* text) {
    _text = text ? text : "";
    _null = false;
    return *this;
}

// Compares the text only, so a string whose IsNull() is 1 equals both "" and a null pointer.
bool VELString::operator==(const char* text) const {
    return _text == (text ? text : "");
}

std::ostream& operator<<(std::ostream& out, const VELString& text) {
    return out << text.CastToCharPtr();
}

// ---- VELUnicodeString ----

VELUnicodeString::VELUnicodeString() = default;
VELUnicodeString::VELUnicodeString(const char* text) : _utf8(text ? text : "") {}

// strnlen stops at a zero byte or after `bytes` bytes, whichever is first, so the text need not be
// terminated. A count below 1 gives an empty string.
VELUnicodeString::VELUnicodeString(const char* text, int bytes) {
    if (text && bytes > 0)
        _utf8.assign(text, strnlen(text, static_cast<size_t>(bytes)));
}

// Leaves the UTF-16 cache behind; ConvertToUCChar fills it anew for the copy.
VELUnicodeString::VELUnicodeString(const VELUnicodeString& other) : _utf8(other._utf8) {}
VELUnicodeString::VELUnicodeString(const VELString& text) : _utf8(text.CastToCharPtr()) {}
VELUnicodeString::~VELUnicodeString() = default;

VELUnicodeString& VELUnicodeString::operator=(const VELUnicodeString& other) {
    _utf8 = other._utf8;
    return *this;
}

VELUnicodeString& VELUnicodeString::operator=(const char* text) {
    _utf8 = text ? text : "";
    return *this;
}

bool VELUnicodeString::operator==(const char* text) const {
    return _utf8 == (text ? text : "");
}

VELUnicodeString VELUnicodeString::operator+(const VELUnicodeString& other) const {
    VELUnicodeString result(*this);
    result._utf8 += other._utf8;
    return result;
}

VELUnicodeString VELUnicodeString::operator+(const char* text) const {
    VELUnicodeString result(*this);
    if (text)
        result._utf8 += text;
    return result;
}

VELUnicodeString& VELUnicodeString::operator+=(const VELUnicodeString& other) {
    _utf8 += other._utf8;
    return *this;
}

VELUnicodeString& VELUnicodeString::operator+=(const char* text) {
    if (text)
        _utf8 += text;
    return *this;
}

VELUnicodeString& VELUnicodeString::Append(const VELUnicodeString& other) {
    return *this += other;
}
VELUnicodeString& VELUnicodeString::Append(const char* text) {
    return *this += text;
}

VELUnicodeString& VELUnicodeString::BuildFromNum(int value, const char* format) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, format ? format : "%d", value);
    // snprintf returns the length the full result would have had, so it is capped at the 63
    // characters that fit: "%100d" returns 100 but 63 are kept. A negative return, an error, gives
    // an empty string.
    _utf8.assign(buffer, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
    return *this;
}

VELUnicodeString& VELUnicodeString::BuildFromWChar(const char16_t* text) {
    _utf8 = Utf16ToUtf8(text);
    return *this;
}

VELUnicodeString& VELUnicodeString::BuildFromBSTR(const char16_t* text) {
    return BuildFromWChar(text);
}

const char16_t* VELUnicodeString::ConvertToUCChar() const {
    // Rebuilt on every call, since changes to _utf8 do not touch the cache. A pointer from an
    // earlier call should therefore not be kept across a new one.
    _utf16 = Utf8ToUtf16(_utf8);
    return _utf16.c_str();
}

char16_t* VELUnicodeString::ConvertToWChar(char16_t* buffer) const {
    if (!buffer)
        return nullptr;
    std::u16string wide = Utf8ToUtf16(_utf8);
    // The extra unit copies the terminating zero that c_str() guarantees.
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return buffer;
}

// Runs the full conversion to count, so a loop should keep the result. "a" followed by U+1F600
// gives 3.
int VELUnicodeString::GetLengthInChar() const {
    return static_cast<int>(Utf8ToUtf16(_utf8).size());
}

std::ostream& operator<<(std::ostream& out, const VELUnicodeString& text) {
    return out << text.CastToCharPtr();
}

// ---- VELListValVELUnicodeString ----

VELListValVELUnicodeString::VELListValVELUnicodeString() = default;
VELListValVELUnicodeString::VELListValVELUnicodeString(const VELListValVELUnicodeString& other)
    : _values(other._values) {}
VELListValVELUnicodeString::~VELListValVELUnicodeString() = default;

VELListValVELUnicodeString& VELListValVELUnicodeString::operator=(
    const VELListValVELUnicodeString& other) {
    _values = other._values;
    return *this;
}

// Growth can move the elements, so references obtained from operator[] do not outlast an append.
int VELListValVELUnicodeString::Append(const VELUnicodeString& value) {
    _values.push_back(value);
    return Size();
}

VELUnicodeString& VELListValVELUnicodeString::operator[](int index) {
    if (index < 1 || index > Size()) {
        // Cleared on each such access, so text written through an earlier out-of-range reference
        // does not show up here. These references all share the one object.
        _outside = VELUnicodeString();
        return _outside;
    }
    return _values[static_cast<size_t>(index - 1)];
}

const VELUnicodeString& VELListValVELUnicodeString::operator[](int index) const {
    if (index < 1 || index > Size()) {
        _outside = VELUnicodeString();
        return _outside;
    }
    return _values[static_cast<size_t>(index - 1)];
}
