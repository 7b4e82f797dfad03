// velmmedia info: what movie files hold, as the movie services read them and
// as the files themselves say (the same facts ffprobe gives).
#include <cmath>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Escaping.h"
#include "Formats.h"
#include "MovieReader.h"
#include "Options.h"
#include "ToolErrors.h"

namespace velmtool {

namespace {

// Reports what movie files hold, as a text line for each or as a single JSON document. For each
// file a fresh reader opens the movie, one function gathers the reader's answers and the probed
// facts into a plain record, and one of two formatters prints that record. Keeping the choice
// between library and probe in the gathering step makes both outputs agree. A file that fails is
// reported and remembered, the loop goes on, and the exit code tells of it at the end.
const char kUsage[] = "velmmedia info FILE... [--json] [--format F]";

const char kHelp[] =
    "usage: velmmedia info FILE... [--json] [--format F]\n"
    "\n"
    "Opens each movie through the movie services and prints one line for it:\n"
    "width x height as shown (turned as the movie's display matrix says,\n"
    "unless VELM_AUTOROTATE=0) with its rotation, frames per second (with the\n"
    "rational the file gives; the average, and \"variable rate\" when the\n"
    "pictures are not evenly spaced),\n"
    "the frames that can be read, the duration, the codec with its\n"
    "four-character code and pixel format, each audio stream, and the format\n"
    "that read it. Size and frame count are what the library reads; rate,\n"
    "duration, codec and audio are read from the file as ffprobe reads them.\n"
    "Without --format an AVI file that the built-in reader reads is read with\n"
    "\"Generic AVI\", still images (.jpg) with \"Still Image Capture\" and\n"
    "every other file with \"VFW Codec\": the formats that read every frame.\n"
    "\n"
    "options:\n"
    "  --json        one JSON object: {\"schema\": 1, \"files\": [...]}, one entry\n"
    "                per FILE in order; an entry for a file that cannot be read\n"
    "                holds \"file\" and \"error\" only. Fields of the others:\n"
    "                  file, width, height (as shown)\n"
    "                  rotation        degrees counter-clockwise, as ffprobe\n"
    "                                  prints it (0 when stored upright)\n"
    "                  mirrored        true when the picture is also flipped\n"
    "                  rate            frames a second (number)\n"
    "                  rate_fraction   the same as the file gives it, \"30000/1001\"\n"
    "                  variable_rate   true, only when the pictures are not\n"
    "                                  evenly spaced at that (average) rate\n"
    "                  frames          frames that can be read (never more than\n"
    "                                  the file holds)\n"
    "                  reported_frame_count  the count as the library answers it\n"
    "                  duration        seconds (null when the file does not say)\n"
    "                  bit_rate        bits a second of the file (null: unknown)\n"
    "                  codec           FFmpeg's codec name (\"h264\", \"mjpeg\")\n"
    "                  fourcc          the stream's four-character code (null: none)\n"
    "                  pixel_format    \"yuv420p\" and the like (null: unknown)\n"
    "                  audio           [{codec, sample_rate, channels}, ...]\n"
    "                  format_index, format  the format that read it\n"
    "                  compressor      the compressor code the library reports\n"
    "                                  (null when it reports none)\n"
    "                Fields may be added in later versions of schema 1.\n"
    "                Names are text as ffprobe writes them: a byte sequence\n"
    "                that is no UTF-8 character becomes U+FFFD, a control\n"
    "                character a \\u escape. The document is laid out as\n"
    "                ffprobe's -of json, two blanks an indent.\n"
    "  --format F    read with this format (index or name)\n"
    "  --help        this text\n"
    "\n"
    "A file that cannot be read gives one line on standard error, saying what\n"
    "the file is when it is no movie (\"Invalid data found when processing\n"
    "input\", \"holds no video stream\"); the others are still reported, and\n"
    "the exit code is 1. On a terminal, control characters in names print as\n"
    "ls -b prints them (\\033, \\n, \\\\).\n";

// Six significant digits without trailing zeros: 30000/1001 becomes "29.97" and 25.0 becomes "25".
// TextLine relies on this form when it compares the rate with its fraction.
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
    // A flipped picture with no turn still gets a text, " (rotation 0, mirrored)", because it is
    // not shown as stored.
    if (rotation == 0 && !mirrored)
        return "";
    std::string text = " (rotation " + std::to_string(rotation);
    return text + (mirrored ? ", mirrored)" : ")");
}

// A code of four printable characters as text; "" for none or one that
// holds other bytes (MPEG streams carry no code).
std::string PrintableFourcc(uint32_t code) {
    if (code == 0)
        return "";
    std::string text;
    // The first character sits in the lowest byte: 0x34363248 is read as 48, 32, 36, 34 in hex and
    // gives "H264".
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(code >> (8 * i));
        // The blank, 0x20, is accepted, so a code padded with blanks stays a code. One byte
        // outside the range rejects the whole code, not just that character.
        if (c < 0x20 || c >= 0x7F)
            return "";
        text += static_cast<char>(c);
    }
    return text;
}

// What one file holds, as both forms print it.
struct Facts {
    // The defaults stand for "not known": an empty string, a negative duration and a bit rate of
    // 0. They hold when the file could not be probed, and the formatters turn them into null or
    // leave the item out.
    std::string rate;  // "29.97"
    double rateValue = 0.0;
    std::string rateFraction;   // "30000/1001"; "" when only the library's rate is known
    bool variableRate = false;  // the pictures are not evenly spaced at that rate
    // Negative rather than 0 for unknown, so that a duration of 0 can still be reported as a
    // value.
    double duration = -1.0;
    long long bitRate = 0;
    std::string codec, fourcc, pixelFormat;
    std::vector<velplatform::ProbedAudio> audio;
    std::string compressor;
};

// Starts with the library's rate and lets the probe replace it. Probe is asked only after Probed
// says there is something to read.
Facts Gather(const MovieReader& reader) {
    Facts f;
    f.rate = Number(reader.Rate());
    f.rateValue = reader.Rate();
    if (reader.Probed()) {
        const velplatform::ProbedMovie& p = reader.Probe();
        // Both parts must be positive, which also keeps the division from a zero denominator.
        // Otherwise the library's rate stays and the fraction remains empty.
        if (p.rateNumerator > 0 && p.rateDenominator > 0) {
            f.rateValue = static_cast<double>(p.rateNumerator) / p.rateDenominator;
            f.rate = Number(f.rateValue);
            f.rateFraction =
                std::to_string(p.rateNumerator) + "/" + std::to_string(p.rateDenominator);
        }
        f.variableRate = p.variableRate;
        f.duration = p.duration;
        f.bitRate = p.bitRate;
        f.codec = p.codec;
        f.fourcc = PrintableFourcc(p.fourcc);
        f.pixelFormat = p.pixelFormat;
        f.audio = p.audio;
    }
    // This one comes from the library and not from the probe, so it is filled in even when the
    // file was not probed, and it can differ from fourcc.
    f.compressor = PrintableFourcc(static_cast<uint32_t>(reader.Compressor()));
    return f;
}

Json JsonOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : JsonText(text);
}

Json JsonEntry(const std::string& file, const MovieReader& reader) {
    const Facts f = Gather(reader);
    // Made as an array from the start, so a movie without sound gives [] and not null.
    Json audio = Json::array();
    for (const velplatform::ProbedAudio& a : f.audio)
        audio.push_back(Json{
            {"codec", JsonText(a.codec)}, {"sample_rate", a.sampleRate}, {"channels", a.channels}});
    Json entry;
    entry["file"] = JsonText(file);
    entry["width"] = reader.Width();
    entry["height"] = reader.Height();
    entry["rotation"] = reader.Rotation();
    entry["mirrored"] = reader.Mirrored();
    entry["rate"] = f.rateValue;
    entry["rate_fraction"] = JsonOrNull(f.rateFraction);
    // The key is left out when false, unlike its neighbours, which are present with null when
    // unknown.
    if (f.variableRate)
        entry["variable_rate"] = true;
    // A count of 0 means unknown and becomes null here, while reported_frame_count below passes on
    // the library's answer unchanged.
    entry["frames"] = reader.FrameCount() > 0 ? Json(reader.FrameCount()) : Json(nullptr);
    entry["reported_frame_count"] = reader.ReportedCount();
    // The two tests differ on purpose of their defaults: a duration counts from 0 up, a bit rate
    // only above 0.
    entry["duration"] = f.duration >= 0.0 ? Json(f.duration) : Json(nullptr);
    entry["bit_rate"] = f.bitRate > 0 ? Json(f.bitRate) : Json(nullptr);
    entry["codec"] = JsonOrNull(f.codec);
    entry["fourcc"] = JsonOrNull(f.fourcc);
    entry["pixel_format"] = JsonOrNull(f.pixelFormat);
    entry["audio"] = audio;
    entry["format_index"] = reader.FormatIndex();
    entry["format"] = JsonText(reader.FormatName());
    entry["compressor"] = JsonOrNull(f.compressor);
    return entry;
}

std::string TextLine(const std::string& file, const MovieReader& reader) {
    const Facts f = Gather(reader);
    // The name is prepared for the stream it is printed to, here standard output; the error path
    // in RunInfo does the same for standard error.
    std::string line = ShownText(file, stdout) + ": " + std::to_string(reader.Width()) + "x" +
                       std::to_string(reader.Height()) +
                       RotationText(reader.Rotation(), reader.Mirrored()) + ", " + f.rate + " fps";
    // A whole rate would only repeat itself: "25" with "25/1" prints no fraction, while "29.97" is
    // followed by " (30000/1001)".
    if (!f.rateFraction.empty() && f.rateFraction != f.rate + "/1")
        line += " (" + f.rateFraction + ")";
    if (f.variableRate)
        line += " on average, variable rate";
    line += ", " + FramesText(reader.FrameCount(), "unknown") + " frames";
    if (f.duration >= 0.0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", f.duration);
        line += std::string(", ") + seconds;
    }
    // The four-character code and the pixel format hang on the codec name; without one, neither is
    // printed.
    if (!f.codec.empty()) {
        line += ", " + f.codec;
        if (!f.fourcc.empty())
            line += " \"" + f.fourcc + "\"";
        if (!f.pixelFormat.empty())
            line += " " + f.pixelFormat;
    }
    for (const velplatform::ProbedAudio& a : f.audio)
        line += ", audio " + a.codec + " " + std::to_string(a.sampleRate) + " Hz " +
                std::to_string(a.channels) + " ch";
    line += ", format " + std::to_string(reader.FormatIndex()) + " \"" + reader.FormatName() +
            "\", compressor " +
            (f.compressor.empty() ? "not reported" : "\"" + f.compressor + "\"");
    return line;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--json", false}, {"--format", true}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // The largest size_t serves as "no upper limit" on the number of files.
    ExpectPositional(parsed, 1, static_cast<size_t>(-1), kUsage);
    int format = 0;
    // Resolved once before the loop, so a wrong format name stops the run before a movie is opened
    // instead of failing once per file.
    if (parsed.Has("--format"))
        format = ResolveFormat(parsed.Value("--format", ""));
    const bool json = parsed.Has("--json");

    int failed = 0;
    Json files = Json::array();
    for (const std::string& file : parsed.positional) {
        // A new reader for each file, so nothing of one movie carries over to the next, not even
        // after a failed Open.
        MovieReader reader;
        try {
            reader.Open(file, format);
            // JsonEntry has finished before anything is appended, so a file that throws halfway
            // leaves no partial entry and gets only the error entry from the handler.
            if (json)
                files.push_back(JsonEntry(file, reader));
            else
                std::printf("%s\n", TextLine(file, reader).c_str());
        } catch (const ToolError& error) {
            // Standard output may be buffered; flushing it first keeps the error line after the
            // lines of earlier files when both streams end in the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "velmmedia info: %s\n", ShownText(error.message, stderr).c_str());
            failed = 1;
            if (json)
                files.push_back(Json{{"file", JsonText(file)}, {"error", JsonText(error.message)}});
        }
    }
    // The document is printed once, after the loop, and also when files failed, so a caller can
    // parse the output whatever the exit code is.
    if (json) {
        Json document;
        document["schema"] = 1;
        document["files"] = files;
        std::printf("%s\n", DumpJson(document).c_str());
    }
    return failed ? kExitFailure : 0;
}

}  // namespace velmtool
