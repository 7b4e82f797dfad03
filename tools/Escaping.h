// Names as the program prints them. A file name is bytes: it need not be
// UTF-8 and may hold control characters. JSON gets valid UTF-8 as ffprobe
// writes it: each sequence that is no UTF-8 character becomes U+FFFD (the
// replacement character) and control characters are \u escapes. A terminal
// gets no control character from a name: those print as ls -b prints them.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace velmtool {

// The program's JSON documents keep their fields in the order written.
using Json = nlohmann::ordered_json;

// The text as a JSON string value: every sequence that is no UTF-8
// character (a lone byte, an overlong form, a surrogate, a noncharacter,
// beyond U+10FFFF) replaced by U+FFFD, as ffprobe replaces it.
Json JsonText(const std::string& bytes);
// The document as text, two blanks an indent, as ffprobe's JSON is laid out.
std::string DumpJson(const Json& document);

// The text with every control character (C0, DEL, C1), every sequence that
// is no UTF-8 character and the backslash written as ls -b writes them:
// \n, \t and the like, else \ and three octal digits a byte; \\.
std::string EscapedText(const std::string& text);
// EscapedText when the stream is a terminal, else the text as it is (as ls
// does: a pipe gets the name's own bytes).
std::string ShownText(const std::string& text, std::FILE* stream);

}  // namespace velmtool
