/*
 * Turns file names, which may be arbitrary bytes, into text for JSON documents and for terminals.
 * Both conversions walk the bytes with the same decoding step, which moves the pointer past
 * whatever it read; the span from the saved start to the pointer is then either one character or a
 * broken sequence. JSON text puts one mark in place of a broken span, while terminal text spells
 * it out byte by byte.
 */
#include "Escaping.h"

#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
}

namespace velmtool {

namespace {

// The character at *p, stepping past it; false (stepping past what was
// read) when the bytes there are no character. libavutil's decoder, with
// the flags ffprobe's writers use, so that a name is judged as ffprobe
// judges it.
bool NextCharacter(const uint8_t** p, const uint8_t* end, int32_t* code) {
    return av_utf8_decode(code, p, end, 0) >= 0;
}

const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

Json JsonText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    const uint8_t* p = Bytes(bytes);
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        const uint8_t* start = p;
        int32_t code = 0;
        // A valid character is copied as its own bytes, control characters included; escaping
        // those is left to the JSON writer.
        if (NextCharacter(&p, end, &code))
            text.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
        else
            text += "\xEF\xBF\xBD";
    }
    return Json(text);
}

std::string DumpJson(const Json& document) {
    // With its default error handling dump throws on a string that is not valid UTF-8, so names
    // have to enter the document through JsonText.
    return document.dump(2);
}

std::string EscapedText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const uint8_t* p = Bytes(text);
    const uint8_t* end = p + text.size();
    while (p < end) {
        const uint8_t* start = p;
        int32_t code = 0;
        const bool character = NextCharacter(&p, end, &code);
        // U+0080 to U+009F are valid UTF-8 but still control characters: U+0085, bytes C2 85, is
        // held back here and comes out as \302\205.
        if (character && code != '\\' && code >= 0x20 && code != 0x7F &&
            !(code >= 0x80 && code < 0xA0)) {
            out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
            continue;
        }
        const char* named = nullptr;
        if (character) {
            switch (code) {
                case '\\':
                    named = "\\\\";
                    break;
                case '\a':
                    named = "\\a";
                    break;
                case '\b':
                    named = "\\b";
                    break;
                case '\f':
                    named = "\\f";
                    break;
                case '\n':
                    named = "\\n";
                    break;
                case '\r':
                    named = "\\r";
                    break;
                case '\t':
                    named = "\\t";
                    break;
                case '\v':
                    named = "\\v";
                    break;
                default:
                    break;
            }
        }
        if (named) {
            out += named;
            continue;
        }
        // The digits are padded to three, so ESC gives \033 and a digit following it in the name
        // cannot be taken for part of the escape.
        for (; start < p; ++start) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", *start);
            out += escape;
        }
    }
    return out;
}

std::string ShownText(const std::string& text, std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1 ? EscapedText(text) : text;
}

}  // namespace velmtool
