// velmmedia info: what the movie services report about movie files.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"

namespace velmtool {

namespace {

const char kUsage[] = "velmmedia info FILE... [--json] [--format F]";

const char kHelp[] =
    "usage: velmmedia info FILE... [--json] [--format F]\n"
    "\n"
    "Opens each movie through the movie services and prints one line for it:\n"
    "width x height (as shown: turned as the movie's display matrix says,\n"
    "unless VELM_AUTOROTATE=0), its rotation, frames per second, the frames\n"
    "that can be read, the format that read it and the compressor code the\n"
    "library reports.\n"
    "Without --format the formats whose suffix matches the file's are tried\n"
    "in table order and the first that reads a frame is taken.\n"
    "\n"
    "options:\n"
    "  --json        one JSON array with an object per file: file, width,\n"
    "                height, rotation (degrees counter-clockwise, as ffprobe\n"
    "                prints it), mirrored, rate, frames, reported_frame_count (the count as\n"
    "                the library answers it), format_index, format, compressor\n"
    "                (null when the library reports none)\n"
    "  --format F    read with this format (index or name)\n"
    "  --help        this text\n"
    "\n"
    "A file that cannot be read gives one line on standard error; the others\n"
    "are still reported, and the exit code is 1.\n";

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// 0 frames is the library's answer for a count it does not know.
std::string FramesText(int frames, const char* unknown) {
    return frames > 0 ? std::to_string(frames) : unknown;
}

// Beside the size: nothing for a movie shown as stored.
std::string RotationText(int rotation, bool mirrored) {
    if (rotation == 0 && !mirrored)
        return "";
    std::string text = " (rotation " + std::to_string(rotation);
    return text + (mirrored ? ", mirrored)" : ")");
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--json", false}, {"--format", true}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 1, static_cast<size_t>(-1), kUsage);
    int format = 0;
    if (parsed.Has("--format"))
        format = ResolveFormat(parsed.Value("--format", ""));
    const bool json = parsed.Has("--json");

    int failed = 0;
    bool first = true;
    if (json)
        std::printf("[");
    for (const std::string& file : parsed.positional) {
        MovieReader reader;
        try {
            reader.Open(file, format);
        } catch (const ToolError& error) {
            std::fflush(stdout);
            std::fprintf(stderr, "velmmedia info: %s\n", error.message.c_str());
            failed = 1;
            continue;
        }
        const std::string compressor =
            reader.Compressor() != 0 ? FourccText(reader.Compressor()) : "";
        if (json) {
            std::printf(
                "%s\n  {\"file\": %s, \"width\": %d, \"height\": %d, \"rotation\": %d, "
                "\"mirrored\": %s, \"rate\": %s, \"frames\": %s, "
                "\"reported_frame_count\": %d, \"format_index\": %d, \"format\": %s, "
                "\"compressor\": %s}",
                first ? "" : ",", JsonString(file).c_str(), reader.Width(), reader.Height(),
                reader.Rotation(), reader.Mirrored() ? "true" : "false",
                Number(reader.Rate()).c_str(), FramesText(reader.FrameCount(), "null").c_str(),
                reader.ReportedCount(), reader.FormatIndex(),
                JsonString(reader.FormatName()).c_str(),
                compressor.empty() ? "null" : JsonString(compressor).c_str());
        } else {
            std::printf("%s: %dx%d%s, %s fps, %s frames, format %d \"%s\", compressor %s\n",
                        file.c_str(), reader.Width(), reader.Height(),
                        RotationText(reader.Rotation(), reader.Mirrored()).c_str(),
                        Number(reader.Rate()).c_str(),
                        FramesText(reader.FrameCount(), "unknown").c_str(), reader.FormatIndex(),
                        reader.FormatName().c_str(),
                        compressor.empty() ? "not reported" : ("\"" + compressor + "\"").c_str());
        }
        first = false;
    }
    if (json)
        std::printf("%s]\n", first ? "" : "\n");
    return failed ? kExitFailure : 0;
}

}  // namespace velmtool
