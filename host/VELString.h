// The host framework's strings: VELString (8-bit text) and VELUnicodeString
// (Unicode text whose 8-bit form is UTF-8 and whose wide form is UTF-16), and
// the 1-based value list VELListValVELUnicodeString.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/VELMMediaExport.h"

class VELUnicodeString;

class VELM_EXPORT VELString {
  public:
    VELString();
    VELString(const char* text);  // NOLINT: implicit by design, like the host's
    VELString(const VELString& other);
    explicit VELString(const VELUnicodeString& text);
    ~VELString();

    VELString& operator=(const VELString& other);
    VELString& operator=(const char* text);

    operator const char*() const { return _text.c_str(); }
    const char* CastToCharPtr() const { return _text.c_str(); }
    int length() const { return static_cast<int>(_text.size()); }
    // True while the string has never been given a value.
    int IsNull() const { return _null ? 1 : 0; }

    bool operator==(const VELString& other) const { return _text == other._text; }
    bool operator!=(const VELString& other) const { return _text != other._text; }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

  private:
    std::string _text;
    bool _null;
};

VELM_EXPORT std::ostream& operator<<(std::ostream& out, const VELString& text);

class VELM_EXPORT VELUnicodeString {
  public:
    VELUnicodeString();
    VELUnicodeString(const char* text);  // NOLINT: implicit by design
    // The first `bytes` bytes of the text (fewer when it ends earlier).
    VELUnicodeString(const char* text, int bytes);
    VELUnicodeString(const VELUnicodeString& other);
    explicit VELUnicodeString(const VELString& text);
    ~VELUnicodeString();

    VELUnicodeString& operator=(const VELUnicodeString& other);
    VELUnicodeString& operator=(const char* text);

    bool operator==(const VELUnicodeString& other) const { return _utf8 == other._utf8; }
    bool operator!=(const VELUnicodeString& other) const { return _utf8 != other._utf8; }
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }

    VELUnicodeString operator+(const VELUnicodeString& other) const;
    VELUnicodeString operator+(const char* text) const;
    VELUnicodeString& operator+=(const VELUnicodeString& other);
    VELUnicodeString& operator+=(const char* text);
    VELUnicodeString& Append(const VELUnicodeString& other);
    VELUnicodeString& Append(const char* text);

    // The integer formatted by a printf-style format with one integer
    // conversion ("%d", "%03d", "%.2d").
    VELUnicodeString& BuildFromNum(int value, const char* format);
    // From UTF-16 text, up to its terminating zero. Unpaired surrogates
    // become U+FFFD.
    VELUnicodeString& BuildFromWChar(const char16_t* text);
    VELUnicodeString& BuildFromBSTR(const char16_t* text);

    operator const char*() const { return _utf8.c_str(); }
    const char* CastToCharPtr() const { return _utf8.c_str(); }
    // Byte length of the 8-bit (UTF-8) form.
    int length() const { return static_cast<int>(_utf8.size()); }

    // The UTF-16 form, zero-terminated; valid until the string changes.
    const char16_t* ConvertToUCChar() const;
    // Writes the UTF-16 form and a terminating zero into the buffer, which
    // holds at least GetLengthInChar() + 1 units. Returns the buffer.
    char16_t* ConvertToWChar(char16_t* buffer) const;
    // Length of the UTF-16 form in 16-bit units: a character outside the
    // basic plane counts twice (it takes a surrogate pair).
    int GetLengthInChar() const;

    const std::string& str() const { return _utf8; }

  private:
    std::string _utf8;
    mutable std::u16string _utf16;  // cache for ConvertToUCChar
};

VELM_EXPORT std::ostream& operator<<(std::ostream& out, const VELUnicodeString& text);

class VELM_EXPORT VELListValVELUnicodeString {
  public:
    VELListValVELUnicodeString();
    VELListValVELUnicodeString(const VELListValVELUnicodeString& other);
    ~VELListValVELUnicodeString();
    VELListValVELUnicodeString& operator=(const VELListValVELUnicodeString& other);

    // Appends a copy; returns the new size.
    int Append(const VELUnicodeString& value);
    int Size() const { return static_cast<int>(_values.size()); }
    // Indexed from 1 to Size(). An index outside the list gives an empty
    // string that is not part of the list.
    VELUnicodeString& operator[](int index);
    const VELUnicodeString& operator[](int index) const;

  private:
    std::vector<VELUnicodeString> _values;
    mutable VELUnicodeString _outside;
};
