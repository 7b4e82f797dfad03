// velmmedia formats: the format table and the compressors of the platform
// engines.
#include <cstdio>
#include <memory>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "ToolErrors.h"
#include "backends/VELMMediaCompressorChooser.h"
#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/VELMMediaMovieDX.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

namespace {

// Prints what the movie services offer, in three tables. The format table pairs the services'
// names and suffixes with an engine number asked through a small derived codec class. The
// DirectShow table lists compressors by zero-based place. The last table crosses the Video for
// Windows compressors with the containers the recorder knows, and runs a real trial recording for
// each pair, so it is by far the slowest part. The tables are printed in that order and share no
// state.
const char kHelp[] =
    "usage: velmmedia formats\n"
    "\n"
    "Prints the format table of the movie services, one row a line: the\n"
    "1-based index that --format takes, the name, the suffix a movie name\n"
    "without an extension gets, and the engine behind the format. Then the\n"
    "compressors that the DirectShow engine offers, by index, and those of\n"
    "\"VFW Codec\" by the code 'record --codec' takes, each with the\n"
    "containers (by suffix) that record it, found by a short trial recording\n"
    "into each, and the containers it is the default of.\n";

// The engine code of a row is the codec's answer to a derived codec;
// asking it through one keeps the table and its engines from the one place
// that decides them.
class EngineTable : public VELMMediaMovieCoreLib {
  public:
    int EngineOf(int formatIndex) const { return GetMovieFromIndex(formatIndex); }
};

// A code outside the four known engines gives "?", and the table prints the number beside the
// name, so a new engine still shows up as a distinct row.
const char* EngineName(int engine) {
    switch (engine) {
        case VELMMediaMovieCodec::kEngineVideoForWindows:
            return "Video for Windows";
        case VELMMediaMovieCodec::kEngineDirectShow:
            return "DirectShow";
        case VELMMediaMovieCodec::kEngineGenericAVI:
            return "built-in AVI";
        case VELMMediaMovieCodec::kEngineStillImages:
            return "built-in JPEG stills";
        default:
            return "?";
    }
}

}  // namespace

int RunFormats(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 0, 0, "velmmedia formats");

    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    EngineTable* engines = new EngineTable();
    if (!services || !engines) {
        if (services)
            services->Release();
        if (engines)
            engines->Release();
        Failure("out of memory");
    }
    // Both lists are held by reference, so they are used only while services has not been
    // released; the loop below must stay ahead of the Release calls.
    const VELListValVELUnicodeString& formats = services->GetAvailableFormats();
    const VELListValVELUnicodeString& suffixes = services->GetAvailableSuffixes();
    if (formats.Size() == 0) {
        // The reason is copied into a string first because it is asked of the services object that
        // the next line releases.
        const std::string reason = LibraryReason(*services);
        services->Release();
        engines->Release();
        Failure("the movie services offer no format" + reason);
    }
    const int defaultFormat = services->GetMovieFormat();
    std::printf("formats (index, name, suffix, engine):\n");
    // These lists count from 1, and the same i serves as list index, as engine query and as the
    // number a user gives to --format.
    for (int i = 1; i <= formats.Size(); ++i) {
        const int engine = engines->EngineOf(i);
        std::printf("  %d  %-22s %-5s %s (%d)%s\n", i, ("\"" + formats[i].str() + "\"").c_str(),
                    suffixes[i].CastToCharPtr(), EngineName(engine), engine,
                    i == defaultFormat ? "  [default]" : "");
    }
    services->Release();
    engines->Release();

    VELMMediaMovieDX directShow;
    VELListValVELUnicodeString compressors;
    directShow.GetVideoCompressorList(compressors);
    std::printf("DirectShow compressors (index):\n");
    if (compressors.Size() == 0)
        std::printf("  none (DirectShow is not available)\n");
    // The list counts from 1 but the printed index from 0, so the first compressor shows as 0.
    for (int i = 1; i <= compressors.Size(); ++i)
        std::printf("  %d  %s\n", i - 1, compressors[i].CastToCharPtr());
    // The call with a null buffer gives only the count to allocate; the second call fills the
    // lines, and its own answer sets the final size.
    std::vector<VELMMediaCompressorLine> lines(VELMMediaGetCompressors(nullptr, 0));
    lines.resize(VELMMediaGetCompressors(lines.data(), static_cast<int>(lines.size())));
    // Which containers take each compressor is found by trying: a short
    // recording of each into each, read back.
    const std::vector<std::string>& containers = RecordedSuffixes();
    std::printf(
        "Video for Windows compressors (code for 'record --codec', the containers "
        "that take it):\n");
    for (const VELMMediaCompressorLine& line : lines) {
        const int code = static_cast<int>(line.code);
        std::string takers;
        for (const std::string& suffix : containers) {
            if (ContainerTakes(suffix, code))
                takers += (takers.empty() ? "" : " ") + suffix;
        }
        std::string defaults;
        for (const std::string& suffix : containers) {
            // DefaultCompressor judges a file name by its extension, so a made-up name is enough:
            // "movie.avi" answers MJPG, which marks .avi as a default of that row.
            if (DefaultCompressor("movie" + suffix) == code)
                defaults += (defaults.empty() ? "" : " ") + suffix;
        }
        std::printf("  %-4s  %-50s %s%s\n", FourccText(code).c_str(), line.description,
                    takers.empty() ? "none" : takers.c_str(),
                    defaults.empty() ? "" : ("  [default for " + defaults + "]").c_str());
    }
    return 0;
}

}  // namespace velmtool
