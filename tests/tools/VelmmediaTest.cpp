// The velmmedia program run as a user runs it, on real files (good and bad):
// what each subcommand writes is checked with our own reader and with
// ffprobe/ffmpeg, and every failure must be one line on standard error,
// nothing on standard output and a non-zero exit code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieConstants.h"
#include "movie/VELMMediaMovieServices.h"
#include "backends/VELMMediaMovieDX.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FileExists;
using velmtest::TempDir;
using Json = nlohmann::ordered_json;

// velmmedia's JSON parsed; a document that does not parse fails the test
// and gives null.
Json ParseJson(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        ADD_FAILURE() << error.what() << " in: " << text;
        return Json();
    }
}

// A value as ffprobe's flat output writes it: strings bare, numbers as
// written, null as "null".
std::string FlatText(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// What one run of the program leaves behind. Velm and VelmWithFileLimit fill it by way of
// velmtest::Run, and ExpectFailure and the tests read it, so the tests judge the program from
// outside by its exit code, its two output streams and the files it makes. Expected values come
// from libraries and tools called in the test itself: the movie services, libpng, ffprobe and
// ffmpeg.
struct Outcome {
    // The same value Run gives when a program could not run, so an outcome that was never filled
    // matches none of the codes the tests expect (0, 1 and 2).
    int code = -1;
    std::string out;
    std::string err;
};

// VELM_TOOL_WRAPPER runs the program under another one, words split at
// blanks: "valgrind -q --error-exitcode=99 --leak-check=full".
std::vector<std::string> ToolCommand() {
    // The result is a prefix: the wrapper's words, then the program. The callers append the
    // program's own arguments after it, so nothing may be added behind the program here.
    std::vector<std::string> argv;
    if (const char* wrapper = std::getenv("VELM_TOOL_WRAPPER")) {
        std::istringstream words(wrapper);
        std::string word;
        // Reading by >> skips runs of blanks and knows no quoting, so a wrapper path that holds a
        // blank would fall apart into two words. An empty variable adds no word, and the program
        // then runs directly.
        while (words >> word)
            argv.push_back(word);
    }
    argv.push_back(VELM_TOOL_FILE);
    return argv;
}

Outcome Velm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = ToolCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    // The two streams are caught apart. ExpectFailure depends on that, as it wants one of them
    // empty and exactly one line in the other.
    o.code = velmtest::Run(argv, &o.out, &o.err);
    return o;
}

// Runs the program with a file size limit (in KiB), so that writing fails
// with EFBIG as on a full disk.
Outcome VelmWithFileLimit(int kib, const std::vector<std::string>& args) {
    // The shell takes the first word after the script as $0 and the rest as "$@", so the program
    // and its arguments pass through without being quoted again. Ignoring XFSZ survives the exec;
    // without it the signal would kill the program at the limit instead of letting the write
    // return an error. As exec replaces the shell, the exit code is that of the program.
    std::vector<std::string> argv{
        "sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; exec \"$0\" \"$@\""};
    const std::vector<std::string> tool = ToolCommand();
    // The tool command must come straight after the script text, because its first word is what
    // the script executes as $0, be it the wrapper or the program.
    argv.insert(argv.end(), tool.begin(), tool.end());
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.code = velmtest::Run(argv, &o.out, &o.err);
    return o;
}

// Counts newline characters, not pieces of text: "a\n" is 1, and "a\nb" is 1 as well, so a last
// line without its newline does not count. A message that lacks the final newline therefore fails
// a check for one line.
int Lines(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// A failure: the exit code, nothing on standard output, one line on
// standard error that holds every piece given.
void ExpectFailure(const Outcome& o, int code, const std::vector<std::string>& pieces) {
    // These are EXPECT checks, so one call reports every mismatch, and the caller goes on with its
    // next case.
    EXPECT_EQ(o.code, code) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    // A search backwards from position 0 can match at the start alone, so this asks whether the
    // message begins with the program's name.
    EXPECT_EQ(o.err.rfind("velmmedia", 0), 0u) << o.err;
    for (const std::string& piece : pieces)
        EXPECT_NE(o.err.find(piece), std::string::npos) << "'" << piece << "' not in: " << o.err;
}

// Asks ffprobe about the first video stream and returns its "key=value" lines as a map. With
// -count_frames ffprobe reads the stream through, so nb_read_frames is the number of frames it met
// and not a number taken from a header. When ffprobe fails, the test is marked as failed and the
// map holds whatever was printed, perhaps nothing.
std::map<std::string, std::string> Probe(const std::string& path) {
    std::string out;
    EXPECT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries",
                             "stream=codec_name,codec_tag_string,width,height,nb_read_frames,r_"
                             "frame_rate",
                             "-of", "default=noprint_wrappers=1", path},
                            &out),
              0);
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the first equals sign: "r_frame_rate=12/1" gives the key r_frame_rate and the
        // value 12/1. Lines without the sign are passed over.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Looks a format up by its name and returns its place in the services' list, counted from 1 as the
// list itself is. 0 means that the format is not offered, which some tests use to skip DirectShow.
// If a name stood there twice, the later place would be returned.
int FormatIndex(const char* name) {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    const VELListValVELUnicodeString& formats = services->GetAvailableFormats();
    int index = 0;
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            index = i;
    }
    // The list is held by reference from the services object, so the object is given back after
    // the loop has finished with it.
    services->Release();
    return index;
}

// Every frame of the movie through the movie services, as RGBA bytes
// (bottom row first), in order.
std::vector<std::vector<uint8_t>> ReadMovie(const std::string& file, const char* format,
                                            int* width = nullptr, int* height = nullptr) {
    // A movie that cannot be opened gives an empty result and leaves *width and *height as they
    // were, so callers check the number of frames before they use one. Otherwise the two hold the
    // size of the last frame read.
    std::vector<std::vector<uint8_t>> frames;
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    services->SetMovieFormat(FormatIndex(format));
    if (services->OpenMovieFile(file.c_str()) == 0) {
        // The end of the movie is found by asking for one frame more than there is: the loop stops
        // at the first frame refused. The large bound merely ends the loop should a reader never
        // refuse.
        for (int n = 0; n < 100000; ++n) {
            VELPixelImage* frame = nullptr;
            if (services->GetImageFrame(&frame, nullptr, n, 1, 0) != 0 || !frame)
                break;
            int w = 0, h = 0;
            frame->GetSize(w, h);
            if (width)
                *width = w;
            if (height)
                *height = h;
            const uint8_t* p = frame->GetPixelsToRead();
            // The pixels are copied before the frame is released, as the pointer belongs to the
            // frame. Four bytes are taken for each pixel, and the cast makes the product a size_t,
            // which large frames need.
            frames.emplace_back(p, p + static_cast<size_t>(w) * h * 4);
            frame->Release();
        }
        services->CloseMovieFile(nullptr);
    }
    services->Release();
    return frames;
}

// An asymmetric picture (R, G, B all differ and vary along both axes), so
// that swapped channels or flipped rows cannot pass. Stored bottom row
// first; `seed` tells pictures apart.
std::vector<uint8_t> Pattern(int width, int height, int seed) {
    // The channels wrap at 256. At the first pixel red is 50 for seed 1, 90 for seed 2 and 410 -
    // 256 = 154 for seed 10, so frames in the wrong order show. Blue does not depend on the seed.
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(10 + 7 * x + seed * 40);
            px[1] = static_cast<uint8_t>(60 + 5 * y + seed);
            px[2] = static_cast<uint8_t>(200 - 3 * x - y);
            px[3] = 255;
        }
    }
    return p;
}

// Writes RGBA pixels stored bottom row first as a PNG file (top row first).
void WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    // libpng's simplified interface wants the structure zeroed and the version set before any
    // call.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGBA;
    // A negative stride tells libpng that the buffer starts with the bottom row, so no flipped
    // copy is needed. It counts channel values: 37 pixels of RGBA make -148. A failed ASSERT
    // leaves this helper and marks the test as failed, but the test's own code goes on.
    ASSERT_TRUE(png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), -width * 4, nullptr))
        << png.message;
}

// Writes RGBA pixels stored bottom row first as a 16-bit RGB PNG file with
// no gamma chunk, as renderers and ffmpeg write them: each 8-bit value v
// becomes v * 257, whose high byte is v again.
void WritePng16(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba) {
    // Uses libpng's row-by-row interface, which gives control over the chunks: nothing here sets a
    // gamma, so no gamma chunk is written. The order is fixed by libpng: header, rows from the top
    // down, end.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    // Without a write structure there can be no info structure, so the one check of info below
    // covers both allocations.
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ASSERT_NE(info, nullptr);
    // libpng reports an error by jumping back to this point, where setjmp then returns non-zero.
    // The branch gives back both structures and the file before it marks the test as failed. It
    // has to stand before the first call that writes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng cannot write " << path;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Three channels of two bytes each make 6 bytes a pixel, and the one buffer serves every row
    // in turn.
    std::vector<uint8_t> row(static_cast<size_t>(width) * 6);
    // The pixels are stored bottom row first and PNG wants the top row first, so the rows are
    // handed over from the last stored one down to row 0.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = rgba[(static_cast<size_t>(y) * width + x) * 4 + c];
                // A value of 18 is stored as the bytes 18 18, which read as 18 x 256 + 18 = 4626 =
                // 18 x 257. With both bytes equal, the byte order cannot change the value.
                row[static_cast<size_t>(x) * 6 + c * 2] = v;  // big-endian v * 257
                row[static_cast<size_t>(x) * 6 + c * 2 + 1] = v;
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered bytes, so a write error may show here first.
    ASSERT_EQ(std::fclose(file), 0);
}

// Reads a PNG file into RGB bytes, bottom row first.
std::vector<uint8_t> ReadPng(const std::string& path, int* width, int* height) {
    // Returns an empty vector when the file cannot be read, and then leaves *width and *height
    // untouched. Whatever the file's own bit depth, the result has 8 bits a channel, because that
    // is the format asked for.
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return {};
    // The format must be chosen between the two read calls: the first has filled in the picture's
    // size, and the buffer size and stride below are computed from the format.
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
    const int stride = static_cast<int>(PNG_IMAGE_ROW_STRIDE(png));
    if (!png_image_finish_read(&png, nullptr, rgb.data(), -stride, nullptr))
        return {};
    *width = static_cast<int>(png.width);
    *height = static_cast<int>(png.height);
    return rgb;
}

// Compares red, green and blue exactly and leaves alpha out, so a 4-byte picture can be held
// against a 3-byte one; otherBytes is the pixel size of the second. For 37 x 21 = 777 pixels the
// first has 3108 bytes and a 3-byte picture must have 2331. Any other size is a difference, which
// also keeps the loop inside both buffers.
bool SameRgb(const std::vector<uint8_t>& rgba, const std::vector<uint8_t>& other, int otherBytes) {
    const size_t pixels = rgba.size() / 4;
    if (other.size() != pixels * static_cast<size_t>(otherBytes))
        return false;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (rgba[4 * i + c] != other[otherBytes * i + c])
                return false;
        }
    }
    return true;
}

// The mean distance of the colour channels in steps of 0 to 255, used where JPEG loss rules out
// equality. If one channel is off by 3 everywhere and the others agree, the result is 1. The sizes
// are not compared, so the image must have at least as many pixels as rgba, and rgba must not be
// empty.
double MeanDifference(const std::vector<uint8_t>& rgba, const VELPixelImage* image) {
    const uint8_t* p = image->GetPixelsToRead();
    // The image's pixel size is asked for rather than assumed, as a decoded file need not come as
    // RGBA. Its first three bytes are compared as red, green and blue.
    const int bytes = image->GetbytesPerPixel();
    const size_t pixels = rgba.size() / 4;
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c)
            sum += std::abs(static_cast<int>(rgba[4 * i + c]) - static_cast<int>(p[bytes * i + c]));
    }
    return sum / (3.0 * static_cast<double>(pixels));
}

// googletest builds a new fixture for each test, so each has a directory of its own and the tests
// can reuse file names without meeting each other's files.
class VelmmediaTest : public ::testing::Test {
  protected:
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Usage

TEST_F(VelmmediaTest, HelpOfTheProgramAndOfEveryCommandGoesToStandardOutput) {
    // The last case puts a file name before --help: asking for help must win over the command, and
    // the check after the loop makes sure that no movie was started.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"},
        {"-h"},
        {"formats", "--help"},
        {"record", "--help"},
        {"info", "--help"},
        {"frames", "--help"},
        {"sheet", "--help"},
        {"audio", "--help"},
        {"demo", "--help"},
        {"record", "out.avi", "--help"},
    };
    for (const auto& args : cases) {
        const Outcome o = Velm(args);
        EXPECT_EQ(o.code, 0) << args[0];
        EXPECT_EQ(o.err, "") << args[0];
        EXPECT_EQ(o.out.rfind("usage: velmmedia", 0), 0u) << o.out;
        // The cases of one word ask for help on the whole program. In the others the first word is
        // a command, and its usage text must name it.
        if (args.size() > 1) {
            EXPECT_NE(o.out.find("velmmedia " + args[0]), std::string::npos) << o.out;
        }
    }
    // Nothing was recorded by asking for help.
    EXPECT_FALSE(FileExists("out.avi"));
}

TEST_F(VelmmediaTest, VersionIsTheProjectVersion) {
    // The whole output is compared, so anything added before or after the version fails the test.
    const Outcome o = Velm({"--version"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("velmmedia ") + VELM_PROJECT_VERSION + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(VelmmediaTest, UsageErrorsExitWithTwoAndOneLine) {
    const std::string out = dir.File("u.avi");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Code 2 is for command lines that are wrong in themselves; failures while working give 1.
    // Most of these name a movie that does not exist, and the answer must still be 2, so the
    // arguments have to be checked before any file is opened. "--frames=2x" covers the joined way
    // of giving a value and a number with something behind it.
    const Case cases[] = {
        {{}, "no command"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--help", "extra"}, "unexpected argument 'extra'"},
        {{"--version", "extra"}, "unexpected argument 'extra'"},
        {{"formats", "extra"}, "unexpected argument 'extra'"},
        {{"formats", "--all"}, "unknown option '--all'"},
        {{"record"}, "missing arguments"},
        {{"record", out, "--bogus"}, "unknown option '--bogus'"},
        {{"record", out, "--frames"}, "'--frames' needs a value"},
        {{"record", out, "--frames", "0"}, "--frames wants a whole number"},
        {{"record", out, "--frames=2x"}, "--frames wants a whole number"},
        {{"record", out, "--size", "0x10"}, "--size width"},
        {{"record", out, "--size", "64"}, "WIDTHxHEIGHT"},
        {{"record", out, "--rate", "-5"}, "--rate"},
        {{"record", out, "--codec", "TOOLONG"}, "--codec"},
        {{"record", out, "--format", "99"}, "--format"},
        {{"record", out, "--format", "no such"}, "no format 'no such'"},
        {{"info"}, "missing arguments"},
        {{"info", out, "--xml"}, "unknown option '--xml'"},
        {{"frames", out}, "missing arguments"},
        {{"frames", out, dir.path(), "more"}, "unexpected argument 'more'"},
        {{"frames", out, dir.path(), "--every", "0"}, "--every"},
        {{"sheet", out}, "missing arguments"},
        {{"sheet", out, dir.File("s.jpg"), "--count", "-1"}, "--count"},
        {{"audio", out}, "missing arguments"},
        {{"audio", out, dir.File("a.wav"), "x"}, "unexpected argument 'x'"},
        {{"demo", dir.path(), "more"}, "unexpected argument 'more'"},
        {{"demo", "--help=yes"}, "unknown option '--help'"},
    };
    for (const Case& c : cases) {
        // The first case has no arguments at all, so there is no args[0] to read for its label.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.says);
        ExpectFailure(Velm(c.args), 2, {c.says});
    }
    EXPECT_FALSE(FileExists(out));
}

// ---------------------------------------------------------------------------
// formats

TEST_F(VelmmediaTest, FormatsListsTheTableAndTheDirectShowCompressors) {
    const Outcome o = Velm({"formats"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    const VELListValVELUnicodeString& names = services->GetAvailableFormats();
    const VELListValVELUnicodeString& suffixes = services->GetAvailableSuffixes();
    ASSERT_GT(names.Size(), 0);
    for (int i = 1; i <= names.Size(); ++i) {
        const std::string row = "  " + std::to_string(i) + "  \"" + names[i].str() + "\"";
        const size_t at = o.out.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << o.out;
        const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
        EXPECT_NE(line.find(suffixes[i].str()), std::string::npos) << line;
    }
    services->Release();
    EXPECT_NE(o.out.find("\"Generic AVI\"          .avi  built-in AVI (98)"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\"Still Image Capture\"  .jpg  built-in JPEG stills (99)"),
              std::string::npos);

    VELMMediaMovieDX engine;
    VELListValVELUnicodeString compressors;
    engine.GetVideoCompressorList(compressors);
    for (int i = 1; i <= compressors.Size(); ++i) {
        const std::string row = "  " + std::to_string(i - 1) + "  " + compressors[i].str() + "\n";
        EXPECT_NE(o.out.find(row), std::string::npos) << row;
    }
    // The Video for Windows compressors by code, Motion-JPEG first and the
    // uncompressed frames last.
    const size_t vfw = o.out.find("Video for Windows compressors");
    ASSERT_NE(vfw, std::string::npos) << o.out;
    const std::string listed = o.out.substr(vfw);
    const size_t mjpeg = listed.find("\n  MJPG  ");
    const size_t dib = listed.find("\n  DIB   Full Frames (Uncompressed) ");
    EXPECT_NE(mjpeg, std::string::npos) << listed;
    EXPECT_NE(dib, std::string::npos) << listed;
    EXPECT_LT(mjpeg, dib);
    EXPECT_EQ(listed.find("\n  ", listed.find('\n')), mjpeg) << "MJPG is not the first line";
    // Each with the containers that record it: Motion-JPEG goes into all
    // four and is the default of AVI.
    const std::string mjpegLine =
        listed.substr(mjpeg + 1, listed.find('\n', mjpeg + 1) - mjpeg - 1);
    EXPECT_NE(mjpegLine.find(".avi .mkv .mp4 .mov  [default for .avi]"), std::string::npos)
        << mjpegLine;
}

// ---------------------------------------------------------------------------
// record

TEST_F(VelmmediaTest, RecordsTheTestPictureAtAwkwardSizesAsFfprobeSeesIt) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    struct Case {
        const char* format;
        const char* size;
        const char* codec;  // as given; null: none given
        int frames;
        const char* codecName;  // what ffprobe reports
    };
    const Case cases[] = {
        {"VFW Codec", "161x97", "MJPG", 7, "mjpeg"},
        {"VFW Codec", "1x1", nullptr, 3, "mjpeg"},
        {"VFW Codec", "33x17", "DIB", 3, "rawvideo"},
        {"Generic AVI", "33x17", nullptr, 5, "rawvideo"},
        {"VFW Codec", "1920x1080", "MJPG", 2, "mjpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.size);
        const std::string file =
            dir.File(std::string("t") + c.size + (c.codec ? c.codec : "") + ".avi");
        std::vector<std::string> args{"record", file,   "--format", c.format,
                                      "--size", c.size, "--frames", std::to_string(c.frames),
                                      "--rate", "12"};
        if (c.codec) {
            args.push_back("--codec");
            args.push_back(c.codec);
        }
        const Outcome o = Velm(args);
        ASSERT_EQ(o.code, 0) << o.err;
        // Not a terminal: one plain line at the end.
        EXPECT_EQ(Lines(o.err), 1) << o.err;
        EXPECT_NE(o.err.find(std::to_string(c.frames) + " frames"), std::string::npos) << o.err;
        EXPECT_EQ(o.out.rfind(file + ": " + std::to_string(c.frames) + " frames of " + c.size, 0),
                  0u)
            << o.out;
        auto probe = Probe(file);
        const std::string size = c.size;
        EXPECT_EQ(probe["width"], size.substr(0, size.find('x')));
        EXPECT_EQ(probe["height"], size.substr(size.find('x') + 1));
        EXPECT_EQ(probe["nb_read_frames"], std::to_string(c.frames));
        EXPECT_EQ(probe["r_frame_rate"], "12/1");
        EXPECT_EQ(probe["codec_name"], c.codecName);
    }
}

TEST_F(VelmmediaTest, ProgressOnATerminalIsABarWithRateAndTimeLeft) {
    if (!velmtest::HaveProgram("script"))
        GTEST_SKIP() << "script (util-linux) not installed";
    const std::string file = dir.File("tty.avi");
    // Holds both of the program's streams mixed, as a terminal has just one screen. The option e
    // makes script end with the program's own exit code, so the 0 expected here is the program's.
    // The command is one string that a shell splits, so the file's path must hold no blank.
    std::string screen;
    // script runs the program on a pseudo-terminal and copies what it shows.
    ASSERT_EQ(velmtest::Run(
                  {"script", "-qec",
                   std::string(VELM_TOOL_FILE) + " record " + file + " --frames 5", "/dev/null"},
                  &screen),
              0)
        << screen;
    // The bar begins with a carriage return, which takes it back to the start of the line so that
    // each update is drawn over the one before.
    EXPECT_NE(screen.find("\rrecording ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("] 5/5 frames"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" fps "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
    // No plain summary line as when standard error is not a terminal.
    EXPECT_EQ(screen.find("recording 5 frames in"), std::string::npos) << screen;
}

TEST_F(VelmmediaTest, RecordsPngAndJpegImagesInNameOrderWithTheirExactPixels) {
    // 3 PNG pictures named so that plain name order would put 10 before 2,
    // and a JPEG one written by the library's own encoder.
    const int w = 37, h = 21;
    const std::string images = dir.File("images");
    ASSERT_EQ(velmtest::Run({"mkdir", images}), 0);
    // Each seed is both the number in the file name and the pattern in the picture, so this array
    // is also the order in which the frames are expected.
    const int seeds[] = {1, 2, 10};
    for (int seed : seeds)
        WritePng(images + "/img_" + std::to_string(seed) + ".png", w, h, Pattern(w, h, seed));
    // Neither a PNG nor a JPEG: the directory must still give 3 frames, with this file passed over
    // and no error.
    velmtest::WriteFile(images + "/notes.txt", {'x'});
    const std::string file = dir.File("images.avi");
    const Outcome o = Velm({"record", file, images, "--format", "Generic AVI"});
    ASSERT_EQ(o.code, 0) << o.err;
    int rw = 0, rh = 0;
    const auto frames = ReadMovie(file, "Generic AVI", &rw, &rh);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    // The frames are uncompressed here, so every colour value must come back unchanged.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(SameRgb(Pattern(w, h, seeds[i]), frames[i], 4)) << "frame " << i;

    // A JPEG and a PNG of another size given as a list; the movie takes the
    // first one's size and the library fits the second into it.
    const std::vector<uint8_t> picture = Pattern(w, h, 3);
    // The pixels stay in the vector, which frees them itself; the image is told so and is released
    // while the vector is alive. The cast is needed because the constructor takes a pointer to
    // non-const bytes.
    VELPixelImage* image =
        new VELPixelImage(w, h, VELPixelImage::FormatRGBA, const_cast<uint8_t*>(picture.data()),
                          VELPixelImage::CallerOwns);
    ASSERT_EQ(WriteJPEGPixelImage(image, dir.File("a.jpg").c_str(), 95, 0), 0);
    image->Release();
    WritePng(dir.File("small.png"), 5, 4, Pattern(5, 4, 4));
    const std::string mixed = dir.File("mixed.avi");
    const Outcome m = Velm({"record", mixed, dir.File("a.jpg"), dir.File("small.png"), "--format",
                            "3", "--frames", "4"});
    ASSERT_EQ(m.code, 0) << m.err;
    const auto got = ReadMovie(mixed, "Generic AVI", &rw, &rh);
    ASSERT_EQ(got.size(), 4u);  // the list repeats to make up --frames
    EXPECT_EQ(rw, w);
    // JPEG loses detail, so the frame is compared with the decoded JPEG file and not with the
    // pattern it was made from.
    VELPixelImage* decoded = VELPixelImage::CreateFromFile(dir.File("a.jpg").c_str(), 1, 0);
    ASSERT_NE(decoded, nullptr);
    // The mean is taken over 37 x 21 x 3 = 2331 values, so 0.01 allows a total of 23 steps in the
    // whole picture. Frames 0 and 2 are both the JPEG, as the list of two pictures is used twice.
    EXPECT_LT(MeanDifference(got[0], decoded), 0.01);  // the JPEG's pixels, exactly
    EXPECT_LT(MeanDifference(got[2], decoded), 0.01);
    decoded->Release();
    // The small picture sits at the first stored pixel; the rest is black.
    const std::vector<uint8_t> small = Pattern(5, 4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(got[1][(static_cast<size_t>(y) * w + x) * 4 + c],
                          small[(static_cast<size_t>(y) * 5 + x) * 4 + c]);
    // The last stored pixel, (36, 20), lies outside the 5 x 4 picture in both directions, so its
    // red must be 0.
    EXPECT_EQ(got[1][(static_cast<size_t>(h - 1) * w + (w - 1)) * 4], 0);
}

TEST_F(VelmmediaTest, A16BitPngWithoutGammaIsRecordedWithItsOwnValues) {
    // Untagged 16-bit pictures hold the same encoding as 8-bit ones; taken
    // as linear light they came out far too bright (a value of 18 as 76).
    const int w = 7, h = 3;
    WritePng16(dir.File("deep.png"), w, h, Pattern(w, h, 2));
    const std::string file = dir.File("deep.avi");
    const Outcome o = Velm({"record", file, dir.File("deep.png"), "--format", "Generic AVI"});
    ASSERT_EQ(o.code, 0) << o.err;
    const auto frames = ReadMovie(file, "Generic AVI");
    ASSERT_EQ(frames.size(), 1u);
    // The expected values are the 8-bit ones the file was made from, so any conversion of
    // brightness on the way shows as a difference.
    EXPECT_TRUE(SameRgb(Pattern(w, h, 2), frames[0], 4));
}

TEST_F(VelmmediaTest, RecordTakesTheFormatFromTheSuffixAndCompletesANameWithout) {
    struct Case {
        const char* name;
        const char* written;  // what the program reports
        const char* format;
    };
    const Case cases[] = {
        {"a.avi", "a.avi", "VFW Codec"},
        {"b", "b.avi", "VFW Codec"},
        {"c.JPG", "c.JPG", "Still Image Capture"},
        {"d.mpg", "d.mpg", "DirectShow Filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = FormatIndex(c.format);
        if (index == 0)
            continue;  // DirectShow is not offered here
        const Outcome o = Velm({"record", dir.File(c.name), "--frames", "3", "--size", "16x16"});
        ASSERT_EQ(o.code, 0) << o.err;
        if (std::string(c.format) == "Still Image Capture")
            EXPECT_EQ(o.out, dir.File(c.written) + ": 3 still images of 16x16, " +
                                 dir.File("c_0.jpg") + " to " + dir.File("c_2.jpg") + ", format " +
                                 std::to_string(index) + " \"" + c.format + "\"\n");
        else
            EXPECT_EQ(o.out.rfind(dir.File(c.written) + ": 3 frames of 16x16 at 25 fps, ", 0), 0u)
                << o.out;
        EXPECT_NE(o.out.find(std::string(", format ") + std::to_string(index) + " \"" + c.format +
                             "\"\n"),
                  std::string::npos)
            << o.out;
    }
    // The still-image engine names its files after the frames.
    EXPECT_TRUE(FileExists(dir.File("c_0.jpg")));
    EXPECT_TRUE(FileExists(dir.File("c_2.jpg")));
    EXPECT_EQ(ReadMovie(dir.File("b.avi"), "VFW Codec").size(), 3u);
}

TEST_F(VelmmediaTest, RecordSaysWhatSizeTheMovieHoldsWhenTheEngineChangesIt) {
    // DirectShow cuts sizes down to multiples of 8 and stages larger frames
    // at 320x240.
    const int index = FormatIndex("DirectShow Filter");
    if (index == 0)
        GTEST_SKIP() << "DirectShow is not offered here";
    struct Case {
        const char* size;
        const char* held;
    };
    for (const Case& c : {Case{"161x97", "160x96"}, Case{"648x480", "320x240"}}) {
        SCOPED_TRACE(c.size);
        const std::string out = dir.File(std::string("m") + c.size + ".mpg");
        const Outcome o = Velm({"record", out, "--frames", "2", "--size", c.size});
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out.rfind(out + ": 2 frames of " + c.held + " (from pictures of " + c.size +
                                  ") at 25 fps, ",
                              0),
                  0u)
            << o.out;
    }
}

TEST_F(VelmmediaTest, RecordSaysWhenTheCompressorAskedForIsNotThere) {
    // The library records frames uncompressed when no compressor has the
    // code; the result line must not name the code as the compressor.
    const std::string out = dir.File("z.avi");
    const Outcome o = Velm({"record", out, "--codec", "ZZZZ", "--frames", "2", "--size", "16x16"});
    ASSERT_EQ(o.code, 0) << o.err;
    // What the file holds, never the code asked for.
    EXPECT_EQ(o.out, out + ": 2 frames of 16x16 at 25 fps, rawvideo, format 1 \"VFW Codec\"\n");
    // A code that is there, in any case of letters, is named as the file
    // holds it.
    const std::string mjpg = dir.File("m.avi");
    const Outcome m = Velm({"record", mjpg, "--codec", "mjpg", "--frames", "2", "--size", "16x16"});
    ASSERT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(m.out,
              mjpg + ": 2 frames of 16x16 at 25 fps, mjpeg \"mjpg\", format 1 \"VFW Codec\"\n");
}

TEST_F(VelmmediaTest, StillsReadBackFromEitherNameAndFailuresSayWhichNameIsRead) {
    // Recording names frame 0 s_0.jpg; reading takes frame 0 from s_00.jpg,
    // or else from s_0.jpg.
    const std::string base = dir.File("s");
    ASSERT_EQ(Velm({"record", base, "--format", "Still Image Capture", "--frames", "2", "--size",
                    "16x16"})
                  .code,
              0);
    for (const char* opened : {"_0.jpg", "_1.jpg"}) {
        const Outcome o = Velm({"info", base + opened});
        EXPECT_EQ(o.code, 0) << opened << ": " << o.err;
    }
    ASSERT_EQ(std::rename((base + "_0.jpg").c_str(), (base + "_00.jpg").c_str()), 0);
    const Outcome o = Velm({"info", base + "_00.jpg"});
    EXPECT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(std::remove((base + "_00.jpg").c_str()), 0);
    ExpectFailure(Velm({"info", base + "_1.jpg"}), 1,
                  {base + "_1.jpg", "no frame can be read as Still Image Capture",
                   "frame 0 is read from " + base + "_00.jpg, or else from " + base + "_0.jpg)"});
}

// A still of the series that is there but cannot be read: frames goes on
// with the next stills and fails naming it; the sheet fails naming it.
TEST_F(VelmmediaTest, AStillThatCannotBeReadIsNamedAndTheOthersAreWritten) {
    const std::string base = dir.File("s");
    ASSERT_EQ(Velm({"record", base, "--format", "Still Image Capture", "--frames", "4", "--size",
                    "16x16"})
                  .code,
              0);
    const std::string big = dir.File("big");
    ASSERT_EQ(
        Velm({"record", big, "--format", "Still Image Capture", "--frames", "1", "--size", "32x32"})
            .code,
        0);
    const std::string bad = base + "_1.jpg";
    const std::vector<uint8_t> good = velmtest::ReadFile(bad);
    struct Row {
        const char* name;
        const char* maxPixels;  // VELM_MAX_PIXELS for the run
    } rows[] = {{"garbage", nullptr}, {"over the pixel limit", "300"}, {"a FIFO", nullptr}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(bad.c_str());
        const std::string name = r.name;
        if (name == "garbage") {
            ASSERT_TRUE(velmtest::WriteFile(bad, std::vector<uint8_t>(300, 0x5A)));
        } else if (name == "a FIFO") {
            ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(velmtest::WriteFile(bad, velmtest::ReadFile(big + "_0.jpg")));
        }
        velmtest::ScopedEnv limit("VELM_MAX_PIXELS", r.maxPixels);
        const std::string out = dir.File(std::string("out_") + std::to_string(&r - rows));
        const Outcome frames = Velm({"frames", base + "_0.jpg", out});
        EXPECT_EQ(frames.code, 1) << frames.err;
        EXPECT_NE(frames.err.find(bad), std::string::npos) << frames.err;
        for (int n : {0, 2, 3})
            EXPECT_TRUE(FileExists(out + "/frame_0000" + std::to_string(n) + ".jpg")) << n;
        EXPECT_FALSE(FileExists(out + "/frame_00001.jpg"));
        const Outcome sheet = Velm({"sheet", base + "_0.jpg", out + "/sheet.jpg"});
        EXPECT_EQ(sheet.code, 1) << sheet.err;
        EXPECT_NE(sheet.err.find(bad), std::string::npos) << sheet.err;
        EXPECT_FALSE(FileExists(out + "/sheet.jpg"));
    }
    // The series whole again reads without a word.
    std::remove(bad.c_str());
    ASSERT_TRUE(velmtest::WriteFile(bad, good));
    const Outcome whole = Velm({"frames", base + "_0.jpg", dir.File("whole")});
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_TRUE(FileExists(dir.File("whole") + "/frame_00003.jpg"));
}

// OpenDML movies (a first form "RIFF AVI ", the rest in "RIFF AVIX" forms,
// an "odml"/"dmlh" count of them all): the program prints and writes the
// frames the reader delivers, whatever a count of packets says.
TEST_F(VelmmediaTest, OpenDmlMoviesCountWhatTheReaderDelivers) {
    using namespace avitest;
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    constexpr int W = 13, H = 7;
    struct Row {
        const char* name;
        std::vector<int> forms;  // frames in each form
        int dmlh;
        bool audio;  // a PCM chunk before every frame
    } rows[] = {
        {"20 forms of 2 frames with sound", std::vector<int>(20, 2), 40, true},
        {"dmlh 5 on 9 frames", {4, 3, 2}, 5, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes streams = VideoStreamList(W, H, kNoHandler);
        if (r.audio)
            Append(streams, AudioStreamList());
        Bytes dmlh;
        Put32(dmlh, static_cast<uint32_t>(r.dmlh));
        dmlh.resize(248, 0);
        Append(streams, List("odml", Chunk("dmlh", dmlh)));
        Bytes hdrl = Chunk("avih", Avih(W, H, r.forms[0]));
        Append(hdrl, streams);
        Bytes file;
        int frame = 0;
        for (size_t form = 0; form < r.forms.size(); ++form) {
            Bytes movi;
            for (int k = 0; k < r.forms[form]; ++k, ++frame) {
                if (r.audio)
                    Append(movi, Chunk("01wb", avitest::Pattern(40, frame)));
                Append(movi, Chunk("00db", DibFrame(W, H, 3 * frame + 1)));
            }
            Bytes contents;
            if (form == 0)
                contents = List("hdrl", hdrl);
            Append(contents, List("movi", movi));
            if (form == 0)
                Append(contents, Chunk("idx1", Bytes()));
            Append(file, Container("RIFF", form == 0 ? "AVI " : "AVIX", contents));
        }
        const int total = frame;
        const std::string movie = dir.File("odml.avi");
        ASSERT_TRUE(velmtest::WriteFile(movie, file));

        const Outcome info = Velm({"info", movie, "--json"});
        ASSERT_EQ(info.code, 0) << info.err;
        const size_t at = info.out.find("\"frames\": ");
        ASSERT_NE(at, std::string::npos) << info.out;
        const int printed = std::atoi(info.out.c_str() + at + 10);
        const std::string out = dir.File(std::string("frames_") + std::to_string(&r - rows));
        const Outcome frames = Velm({"frames", movie, out});
        EXPECT_EQ(frames.code, 0) << frames.err;
        EXPECT_EQ(Lines(frames.out), printed) << frames.out;
        if (r.dmlh >= total) {
            // dmlh counts every frame: all of them, as ffmpeg reads them.
            EXPECT_EQ(printed, total);
        } else {
            // A dmlh short of the frames: its count or every frame, but what
            // is printed is what is written.
            EXPECT_TRUE(printed == r.dmlh || printed == total) << printed;
        }
        std::remove(movie.c_str());
    }
}

TEST_F(VelmmediaTest, RecordFailsCleanlyWithoutLeavingAFileBehind) {
    const std::string missingDir = dir.File("missing") + "/x.avi";
    ExpectFailure(Velm({"record", missingDir}), 1, {missingDir, "No such file or directory"});

    const std::string out = dir.File("none.avi");
    ExpectFailure(Velm({"record", out, dir.File("nothere.png")}), 1,
                  {dir.File("nothere.png"), "No such file or directory"});
    EXPECT_FALSE(FileExists(out));
    velmtest::WriteFile(dir.File("text.txt"), {'h', 'i'});
    ExpectFailure(Velm({"record", out, dir.File("text.txt")}), 1, {"not a .jpg, .jpeg or .png"});
    ExpectFailure(Velm({"record", out, dir.path() + "/"}), 1, {"holds no .jpg"});
    ExpectFailure(Velm({"record", dir.path(), "--format", "Still Image Capture"}), 1,
                  {"Is a directory"});
    EXPECT_FALSE(FileExists(out));

    // A PNG that is not one, as the first picture: nothing is recorded.
    velmtest::WriteFile(dir.File("bad.png"), {'n', 'o', 't', ' ', 'p', 'n', 'g'});
    ExpectFailure(Velm({"record", out, dir.File("bad.png")}), 1,
                  {dir.File("bad.png"), "not a readable PNG file"});
    EXPECT_FALSE(FileExists(out));
}

TEST_F(VelmmediaTest, AFailedStillImageRecordingCountsOnlyTheStillsOnDisk) {
    // Stills are written in the background: the failure of frame 0 shows at
    // a later frame or at the close, and nothing may be claimed as written.
    const std::string missing = dir.File("missing") + "/s";
    for (const char* frames : {"1", "3"}) {
        SCOPED_TRACE(frames);
        const Outcome o =
            Velm({"record", missing, "--format", "Still Image Capture", "--frames", frames});
        ExpectFailure(o, 1, {missing, "No such file or directory", "no still image is written"});
        EXPECT_EQ(o.err.find("kept"), std::string::npos) << o.err;
    }

    // The third still cannot be written where a directory stands: the
    // message counts the stills that are on disk, not the frames handed over.
    ASSERT_EQ(::mkdir(dir.File("t_2.jpg").c_str(), 0755), 0);
    // Without -y a name that stands is refused before anything is written.
    ExpectFailure(Velm({"record", dir.File("t"), "--format", "Still Image Capture", "--frames", "5",
                        "--size", "16x16"}),
                  1, {dir.File("t_2.jpg"), "already exists", "-y"});
    EXPECT_FALSE(FileExists(dir.File("t_0.jpg")));
    const Outcome o = Velm({"record", dir.File("t"), "--format", "Still Image Capture", "--frames",
                            "5", "--size", "16x16", "-y"});
    int onDisk = 0;
    for (int n = 0; n < 5; ++n) {
        struct stat status;
        const std::string still = dir.File("t_" + std::to_string(n) + ".jpg");
        onDisk += ::stat(still.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }
    EXPECT_TRUE(FileExists(dir.File("t_0.jpg")));
    EXPECT_TRUE(FileExists(dir.File("t_1.jpg")));
    ASSERT_GE(onDisk, 2);
    ExpectFailure(
        o, 1, {dir.File("t"), std::to_string(onDisk) + " still images of ", "written and kept"});
}

TEST_F(VelmmediaTest, ABadImageInTheMiddleKeepsTheFramesBeforeIt) {
    WritePng(dir.File("1.png"), 16, 8, Pattern(16, 8, 1));
    WritePng(dir.File("2.png"), 16, 8, Pattern(16, 8, 2));
    velmtest::WriteFile(dir.File("3.png"), {0x89, 'P', 'N', 'G', 0, 0});
    for (const char* format : {"VFW Codec", "Generic AVI"}) {
        SCOPED_TRACE(format);
        const std::string out = dir.File(std::string("bad-") + format[0] + ".avi");
        // Uncompressed, so that the frames kept hold the pictures' pixels.
        std::vector<std::string> args{
            "record",   out,   dir.File("1.png"), dir.File("2.png"), dir.File("3.png"),
            "--format", format};
        if (std::string(format) == "VFW Codec")
            args.insert(args.end(), {"--codec", "DIB"});
        const Outcome o = Velm(args);
        ExpectFailure(
            o, 1,
            {dir.File("3.png"), "not a readable PNG", out + " is kept", "holds 2 readable frames"});
        const auto frames = ReadMovie(out, format);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_TRUE(SameRgb(Pattern(16, 8, 2), frames[1], 4));
    }
}

TEST_F(VelmmediaTest, AFullDiskKeepsAReadableMovieAndRemovesAnEmptyOne) {
    // 320x240 uncompressed frames are 225 KiB: 1000 KiB hold four of them.
    for (const char* format : {"VFW Codec", "Generic AVI"}) {
        SCOPED_TRACE(format);
        const std::string out = dir.File(std::string("full-") + format[0] + ".avi");
        std::vector<std::string> args{"record", out, "--format", format};
        if (std::string(format) == "VFW Codec")
            args.insert(args.end(), {"--codec", "DIB"});
        const Outcome o = VelmWithFileLimit(1000, args);
        ExpectFailure(o, 1, {out, "cannot be recorded", "library: VFW :", out + " is kept"});
        const size_t at = o.err.find("it holds ");
        ASSERT_NE(at, std::string::npos);
        const int said = std::atoi(o.err.c_str() + at + 9);
        EXPECT_GE(said, 1);
        EXPECT_EQ(ReadMovie(out, format).size(), static_cast<size_t>(said));
    }
    // Room for the headers but not for one frame.
    const std::string empty = dir.File("empty.avi");
    const Outcome o = VelmWithFileLimit(100, {"record", empty, "--format", "Generic AVI"});
    ExpectFailure(o, 1, {empty + " is removed", "holds no readable frame"});
    EXPECT_FALSE(FileExists(empty));
}

// ---------------------------------------------------------------------------
// info

class VelmmediaRecordedTest : public VelmmediaTest {
  protected:
    // Records the movie the tests of this class share in form: 161x97, 9 frames numbered 0 to 8,
    // 10 a second, Motion-JPEG. Each test gets a fresh copy. If recording fails, googletest does
    // not run the test's body.
    void SetUp() override {
        movie = dir.File("m.avi");
        const Outcome o = Velm({"record", movie, "--size", "161x97", "--frames", "9", "--rate",
                                "10", "--codec", "MJPG"});
        ASSERT_EQ(o.code, 0) << o.err;
    }
    std::string movie;
};

TEST_F(VelmmediaRecordedTest, InfoAgreesWithFfprobe) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    const Outcome o = Velm({"info", movie});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    auto probe = Probe(movie);
    ASSERT_EQ(probe["codec_tag_string"], "MJPG");
    // Read by default with the built-in reader, which reads every frame of
    // the AVI files it reads.
    EXPECT_EQ(o.out, movie + ": " + probe["width"] + "x" + probe["height"] + ", 10 fps, " +
                         probe["nb_read_frames"] +
                         " frames, 0.900 s, mjpeg \"MJPG\" yuvj420p, format 3 \"Generic AVI\", "
                         "compressor not reported\n");

    const std::string generic = dir.File("g.avi");
    ASSERT_EQ(Velm({"record", generic, "--format", "3", "--size", "33x17", "--frames", "4"}).code,
              0);
    // The bit rates as ffprobe computes them from the files.
    std::string rates;
    ASSERT_EQ(velmtest::Run({"sh", "-c",
                             "for f; do ffprobe -v error -show_entries format=bit_rate -of "
                             "csv=p=0 \"$f\"; done",
                             "sh", movie, generic},
                            &rates),
              0);
    const std::string movieRate = rates.substr(0, rates.find('\n'));
    const std::string genericRate =
        rates.substr(rates.find('\n') + 1, rates.rfind('\n') - rates.find('\n') - 1);
    const Outcome j = Velm({"info", "--json", movie, generic, "--format", "Generic AVI"});
    ASSERT_EQ(j.code, 0) << j.err;
    // The library's own reader does not report a compressor.
    const Json expected = {{"schema", 1},
                           {"files",
                            {{{"file", movie},
                              {"width", 161},
                              {"height", 97},
                              {"rotation", 0},
                              {"mirrored", false},
                              {"rate", 10},
                              {"rate_fraction", "10/1"},
                              {"frames", 9},
                              {"reported_frame_count", 9},
                              {"duration", 0.9},
                              {"bit_rate", std::stoll(movieRate)},
                              {"codec", "mjpeg"},
                              {"fourcc", "MJPG"},
                              {"pixel_format", "yuvj420p"},
                              {"audio", Json::array()},
                              {"format_index", 3},
                              {"format", "Generic AVI"},
                              {"compressor", nullptr}},
                             {{"file", generic},
                              {"width", 33},
                              {"height", 17},
                              {"rotation", 0},
                              {"mirrored", false},
                              {"rate", 25},
                              {"rate_fraction", "25/1"},
                              {"frames", 4},
                              {"reported_frame_count", 4},
                              {"duration", 0.16},
                              {"bit_rate", std::stoll(genericRate)},
                              {"codec", "rawvideo"},
                              {"fourcc", nullptr},
                              {"pixel_format", "bgr24"},
                              {"audio", Json::array()},
                              {"format_index", 3},
                              {"format", "Generic AVI"},
                              {"compressor", nullptr}}}}};
    EXPECT_EQ(ParseJson(j.out), expected) << j.out;
    const Outcome vfw = Velm({"info", "--json", movie, "--format", "VFW Codec"});
    const Json entry = ParseJson(vfw.out)["files"][0];
    EXPECT_EQ(entry["frames"], 9) << vfw.out;
    EXPECT_EQ(entry["reported_frame_count"], 10) << vfw.out;
}

// A phone's movie stored sideways: the size as shown and the rotation as
// ffprobe prints it; VELM_AUTOROTATE=0 gives the stored size.
TEST_F(VelmmediaTest, InfoTellsTheRotationBesideTheShownSize) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    const std::string base = dir.File("base.mp4");
    const std::string turned = dir.File("rot.mp4");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", "-y", base}),
              0);
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", base, "-c", "copy",
                             "-metadata:s:v:0", "rotate=90", "-y", turned}),
              0);
    std::string rotation;
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                             "stream_side_data=rotation", "-of", "default=nw=1:nk=1", turned},
                            &rotation),
              0);
    while (!rotation.empty() && (rotation.back() == '\n' || rotation.back() == '\r'))
        rotation.pop_back();
    ASSERT_FALSE(rotation.empty());
    const Outcome o = Velm({"info", turned});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, turned + ": 48x64 (rotation " + rotation +
                         "), 10 fps, 10 frames, 1.000 s, mpeg4 \"mp4v\" yuv420p, format 1 "
                         "\"VFW Codec\", compressor \"mp4v\"\n");
    const Outcome j = Velm({"info", "--json", turned});
    ASSERT_EQ(j.code, 0) << j.err;
    const Json entry = ParseJson(j.out)["files"][0];
    EXPECT_EQ(entry["width"], 48) << j.out;
    EXPECT_EQ(entry["height"], 64) << j.out;
    EXPECT_EQ(FlatText(entry["rotation"]), rotation) << j.out;
    EXPECT_EQ(entry["mirrored"], false) << j.out;
    std::vector<std::string> argv = {"env", "VELM_AUTOROTATE=0"};
    const std::vector<std::string> tool = ToolCommand();
    argv.insert(argv.end(), tool.begin(), tool.end());
    argv.push_back("info");
    argv.push_back(turned);
    std::string stored;
    ASSERT_EQ(velmtest::Run(argv, &stored), 0);
    EXPECT_EQ(stored.rfind(turned + ": 64x48 (rotation " + rotation + "), ", 0), 0u) << stored;
    // A movie shown as stored says nothing more.
    EXPECT_EQ(Velm({"info", base}).out.find("rotation"), std::string::npos);
}

TEST_F(VelmmediaRecordedTest, InfoReportsEachBadFileOnItsOwnLine) {
    velmtest::WriteFile(dir.File("junk.avi"), std::vector<uint8_t>(3000, 0x5A));
    ExpectFailure(Velm({"info", dir.File("nothere.avi")}), 1,
                  {dir.File("nothere.avi"), "No such file or directory"});
    ExpectFailure(Velm({"info", dir.path()}), 1, {dir.path(), "Is a directory"});
    // The file exists and can be opened by the system, so the message has to name the reader that
    // refused it and the library's code.
    ExpectFailure(Velm({"info", dir.File("junk.avi")}), 1,
                  {dir.File("junk.avi"), "cannot be opened as VFW Codec", "library: VFW :1004"});
    ExpectFailure(Velm({"info", "/dev/null"}), 1, {"/dev/null", "not a regular file"});

    // The good file is still reported between two bad ones.
    const Outcome o = Velm({"info", dir.File("nothere.avi"), movie, dir.File("junk.avi")});
    // One bad file is enough for exit code 1, even though a good one was reported. ExpectFailure
    // does not fit here, as it wants standard output empty.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(Lines(o.out), 1);
    EXPECT_EQ(o.out.rfind(movie + ": 161x97", 0), 0u) << o.out;
    EXPECT_EQ(Lines(o.err), 2) << o.err;
}

TEST_F(VelmmediaRecordedTest, StandardOutputHoldsNoReaderTrace) {
    // Has to be set before the run so that the program can inherit it, and is cleared straight
    // after so that later tests do not run with it.
    setenv("AVI_DEBUG", "1", 1);
    const Outcome o = Velm({"info", movie, "--format", "Generic AVI"});
    unsetenv("AVI_DEBUG");
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Lines(o.out), 1) << o.out;
}

// ---------------------------------------------------------------------------
// frames

TEST_F(VelmmediaRecordedTest, FramesWritesTheChosenFramesAsTheReaderDecodesThem) {
    const std::string out = dir.File("frames");
    const Outcome o = Velm({"frames", movie, out, "--every", "3", "--first", "8", "--png"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              out + "/frame_00000.png\n" + out + "/frame_00003.png\n" + out + "/frame_00006.png\n");
    EXPECT_FALSE(FileExists(out + "/frame_00001.png"));
    EXPECT_FALSE(FileExists(out + "/frame_00009.png"));
    // Read, by default, with the built-in reader of the AVI files it reads.
    const auto frames = ReadMovie(movie, "Generic AVI");
    ASSERT_EQ(frames.size(), 9u);
    for (int n : {0, 3, 6}) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%05d.png", n);
        int w = 0, h = 0;
        const std::vector<uint8_t> rgb = ReadPng(out + name, &w, &h);
        EXPECT_EQ(w, 161);
        EXPECT_EQ(h, 97);
        EXPECT_TRUE(SameRgb(frames[static_cast<size_t>(n)], rgb, 3)) << name;
    }

    // JPEG by default, every frame, of the generic reader too.
    const Outcome all = Velm({"frames", movie, out + "/jpeg", "--format", "Generic AVI"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(Lines(all.out), 9);
    VELPixelImage* last =
        VELPixelImage::CreateFromFile((out + "/jpeg/frame_00008.jpg").c_str(), 1, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_LT(MeanDifference(frames[8], last), 4.0);
    last->Release();
}

TEST_F(VelmmediaRecordedTest, FramesFailsOnBadFilesAndUnwritableDirectories) {
    velmtest::WriteFile(dir.File("junk.avi"), std::vector<uint8_t>(100, 1));
    ExpectFailure(Velm({"frames", dir.File("junk.avi"), dir.File("f")}), 1,
                  {dir.File("junk.avi"), "cannot be opened"});
    EXPECT_FALSE(FileExists(dir.File("f")));  // nothing made for a movie that cannot be read
    velmtest::WriteFile(dir.File("plain"), {'x'});
    ExpectFailure(Velm({"frames", movie, dir.File("plain")}), 1,
                  {dir.File("plain"), "Not a directory"});
    ExpectFailure(Velm({"frames", movie, dir.File("a/b")}), 1,
                  {dir.File("a/b"), "No such file or directory"});

    // A movie cut short (inside frame 3, its index gone): the three frames
    // it holds are counted and written, as ffprobe decodes them.
    const std::string generic = dir.File("g.avi");
    ASSERT_EQ(Velm({"record", generic, "--format", "3", "--size", "32x16", "--frames", "6"}).code,
              0);
    const std::vector<uint8_t> whole = velmtest::ReadFile(generic);
    std::vector<uint8_t> bytes = whole;
    bytes.resize(bytes.size() - 2 * 32 * 16 * 3 - 200);
    velmtest::WriteFile(dir.File("cut.avi"), bytes);
    const Outcome info = Velm({"info", dir.File("cut.avi"), "--format", "3"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find(" 3 frames, "), std::string::npos) << info.out;
    const Outcome cut = Velm({"frames", dir.File("cut.avi"), dir.File("cut"), "--format", "3"});
    EXPECT_EQ(cut.code, 0) << cut.err;
    EXPECT_EQ(Lines(cut.out), 3) << cut.out;

    // A frame inside the count that cannot be read (its chunk claims more
    // bytes than the file holds): the frames before it are written, then
    // the failure says where it stopped.
    bytes = whole;
    const uint8_t code[] = {'0', '0', 'd', 'b'};
    auto at = bytes.begin();
    for (int k = 0; k < 4; ++k) {
        at = std::search(k == 0 ? at : at + 1, bytes.end(), code, code + 4);
        ASSERT_NE(at, bytes.end()) << "frame chunk " << k;
    }
    at[4] = 0xF0;
    at[5] = 0xFF;
    at[6] = 0xFF;
    at[7] = 0x7F;
    velmtest::WriteFile(dir.File("broken.avi"), bytes);
    const Outcome broken =
        Velm({"frames", dir.File("broken.avi"), dir.File("broken"), "--format", "3"});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(Lines(broken.err), 1) << broken.err;
    EXPECT_NE(broken.err.find(": frame 3 of "), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("cannot be read; the frames before it are written"),
              std::string::npos)
        << broken.err;
    EXPECT_EQ(Lines(broken.out), 3) << broken.out;
}

// ---------------------------------------------------------------------------
// sheet

TEST_F(VelmmediaRecordedTest, SheetPlacesEvenlySpacedNumberedFrames) {
    const std::string sheet = dir.File("sheet.png");
    const Outcome o =
        Velm({"sheet", movie, sheet, "--count", "4", "--columns", "3", "--width", "80"});
    ASSERT_EQ(o.code, 0) << o.err;
    // Four frames spread over 0 to 8 fall at 0, 2.67, 5.33 and 8, which round to 0, 3, 5 and 8.
    // The first and the last frame are both included.
    EXPECT_EQ(o.out, sheet + ": 4 frames of " + movie + ": 0 3 5 8\n");
    int w = 0, h = 0;
    const std::vector<uint8_t> rgb = ReadPng(sheet, &w, &h);
    // 3 columns of 80 and 2 rows of 80 x 97 / 161 = 48, with 4-pixel gaps.
    ASSERT_EQ(w, 3 * 80 + 4 * 4);
    ASSERT_EQ(h, 2 * 48 + 3 * 4);
    // ReadPng gives the bottom row first, while the places on the sheet are counted from the top.
    // With a height of 108, row 4 from the top is stored row 103.
    auto at = [&](int x, int yFromTop) {
        return &rgb[(static_cast<size_t>(h - 1 - yFromTop) * w + x) * 3];
    };
    // The label of the first cell: a black box with a white "0".
    EXPECT_EQ(at(4, 4)[0], 0);
    bool white = false;
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 10; ++x)
            white = white || at(x, y)[0] == 255;
    EXPECT_TRUE(white);
    // The empty sixth cell keeps the background; the second row's first
    // cell holds frame 8, whose centre is that of the movie's frame 8.
    EXPECT_EQ(at(2 * 84 + 44, 4 + 52 + 24)[0], 40);
    const auto frames = ReadMovie(movie, "VFW Codec");
    // The centre of a 161 x 97 frame is column 80, row 48 from the top, which is stored row 97 - 1
    // - 48 = 48 because the rows start at the bottom.
    const uint8_t* centre = &frames[8][(static_cast<size_t>(97 - 1 - 48) * 161 + 80) * 4];
    const uint8_t* cell = at(4 + 40, 4 + 52 + 24);
    // The cell is the frame scaled from 161 to 80 pixels wide, so its centre can only be near the
    // original value.
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(cell[c], centre[c], 24) << c;
}

TEST_F(VelmmediaRecordedTest, SheetFailsOnABadMovieAndAnUnwritableSheet) {
    velmtest::WriteFile(dir.File("junk.avi"), std::vector<uint8_t>(100, 1));
    ExpectFailure(Velm({"sheet", dir.File("junk.avi"), dir.File("s.jpg")}), 1,
                  {dir.File("junk.avi")});
    ExpectFailure(Velm({"sheet", movie, dir.File("no/s.jpg")}), 1,
                  {dir.File("no/s.jpg"), "No such file or directory"});
    ExpectFailure(Velm({"sheet", movie, dir.path()}), 1, {dir.path()});
}

// An output named by a link is written through it; when writing fails the
// link is left alone (for a device named directly, such as /dev/stdout, a
// removal would delete the device itself).
bool IsLink(const std::string& path) {
    // lstat looks at the link itself, where stat would follow it and describe the target. A name
    // that does not exist gives false, so this also notices a link that was removed.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

TEST_F(VelmmediaRecordedTest, AnImageOutputThatCannotBeWrittenThroughALinkKeepsTheLink) {
    if (!FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    for (const char* name : {"s.jpg", "s.png"}) {
        SCOPED_TRACE(name);
        const std::string link = dir.File(name);
        // /dev/full can be opened, but each write to it fails as on a full disk, so the failure
        // comes after the output was opened.
        ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
        ExpectFailure(Velm({"sheet", movie, link}), 1, {link});
        EXPECT_TRUE(IsLink(link));
    }
    const std::string frames = dir.File("frames");
    // The directory is made beforehand so that the link can stand where the program will write
    // frame 0. With --first 1 that is the one frame it writes.
    ASSERT_EQ(::mkdir(frames.c_str(), 0755), 0);
    const std::string link = frames + "/frame_00000.png";
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
    ExpectFailure(Velm({"frames", movie, frames, "--png", "--first", "1"}), 1, {link});
    EXPECT_TRUE(IsLink(link));
}

// ---------------------------------------------------------------------------
// audio

TEST_F(VelmmediaTest, AudioExtractsThePcmTrackThatFfmpegDecodes) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string movie = dir.File("sound.avi");
    // Two seconds of picture at 10 frames a second with a tone in mono, 8000 samples a second of
    // 16 bits: about 32000 bytes of sound. -nostdin keeps ffmpeg from reading the test's own
    // input.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=8000:duration=2", "-c:v", "mjpeg",
                             "-c:a", "pcm_s16le", "-ac", "1", movie}),
              0);
    const std::string wav = dir.File("sound.wav");
    const Outcome o = Velm({"audio", movie, wav});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::vector<uint8_t> bytes = velmtest::ReadFile(wav);
    // The header takes 46 bytes: 12 for RIFF and WAVE, 8 + 18 for the format chunk and 8 to open
    // the data chunk. The check is fatal since the fields are read by position below.
    ASSERT_GT(bytes.size(), 46u);
    EXPECT_EQ(o.out, wav + ": " + std::to_string(bytes.size()) + " bytes of PCM audio from " +
                         movie + "\n");
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    // PCM, mono, 8000 Hz, 16 bits, then the data chunk.
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);
    EXPECT_EQ(bytes[22] | bytes[23] << 8, 1);
    // The fields are little-endian: 8000 is stored as 64 and 31, and 64 + 31 x 256 = 8000.
    EXPECT_EQ(bytes[24] | bytes[25] << 8 | bytes[26] << 16, 8000);
    EXPECT_EQ(bytes[34] | bytes[35] << 8, 16);
    // The format chunk's contents start at 20 and take 18 bytes, so the next chunk's name is at
    // 38. With a format chunk of another length, this and the 46 used for the samples would move.
    EXPECT_EQ(std::string(bytes.begin() + 38, bytes.begin() + 42), "data");

    // The samples are those ffmpeg decodes from the movie, from the start.
    std::string pcm;
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-vn", "-f", "s16le", "-"},
                      &pcm),
        0);
    // This counts bytes, not samples: all that follows the header.
    const size_t samples = bytes.size() - 46;
    ASSERT_GT(samples, pcm.size() / 2);  // at least half the track (it ends at the last frame)
    ASSERT_LE(samples, pcm.size());
    // Compares the start of ffmpeg's output over the length that was extracted. The check above
    // that it is not longer keeps the comparison inside both buffers.
    EXPECT_EQ(std::memcmp(bytes.data() + 46, pcm.data(), samples), 0);
}

TEST_F(VelmmediaTest, AudioFailsOnMoviesWithoutOneAndOnBadFiles) {
    const std::string silent = dir.File("silent.avi");
    ASSERT_EQ(Velm({"record", silent, "--format", "3", "--frames", "3", "--size", "8x8"}).code, 0);
    ExpectFailure(Velm({"audio", silent, dir.File("a.wav")}), 1, {silent, "holds no audio stream"});
    EXPECT_FALSE(FileExists(dir.File("a.wav")));
    ExpectFailure(Velm({"audio", dir.File("nothere.avi"), dir.File("a.wav")}), 1,
                  {"No such file or directory"});
    velmtest::WriteFile(dir.File("junk.avi"), std::vector<uint8_t>(64, 7));
    ExpectFailure(Velm({"audio", dir.File("junk.avi"), dir.File("a.wav")}), 1,
                  {dir.File("junk.avi"), "not a movie or sound file that FFmpeg reads"});
    ExpectFailure(Velm({"audio", silent, dir.path()}), 1, {"Is a directory"});
}

// The sound of a phone's movie (H.264 with AAC in MP4), which the built-in
// AVI engine does not read; another stream on request; a file that is
// there already is left as it is.
TEST_F(VelmmediaTest, AudioOfAnyMovieFfmpegReadsAndNoFileOverwritten) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string movie = dir.File("phone.mp4");
    ASSERT_EQ(velmtest::Run(
                  {"ffmpeg", "-nostdin", "-v",   "error",
                   "-f",     "lavfi",    "-i",   "testsrc=size=64x48:rate=10:duration=1",
                   "-f",     "lavfi",    "-i",   "sine=frequency=440:sample_rate=44100:duration=1",
                   "-f",     "lavfi",    "-i",   "sine=frequency=880:sample_rate=22050:duration=1",
                   "-map",   "0",        "-map", "1",
                   "-map",   "2",        "-c:v", "mpeg4",
                   "-c:a",   "aac",      "-y",   movie}),
              0);
    for (int stream : {0, 1}) {
        SCOPED_TRACE(stream);
        std::string pcm;
        ASSERT_EQ(velmtest::Run(
                      {"ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map",
                       "0:a:" + std::to_string(stream), "-c:a", "pcm_s16le", "-f", "s16le", "-"},
                      &pcm),
                  0);
        const std::string wav = dir.File("phone" + std::to_string(stream) + ".wav");
        const Outcome o = stream == 0 ? Velm({"audio", movie, wav})
                                      : Velm({"audio", movie, wav, "--stream", "1"});
        ASSERT_EQ(o.code, 0) << o.err;
        const std::vector<uint8_t> bytes = velmtest::ReadFile(wav);
        EXPECT_EQ(o.out, wav + ": " + std::to_string(bytes.size()) + " bytes of PCM audio from " +
                             movie + "\n");
        ASSERT_EQ(bytes.size(), 46 + pcm.size());
        EXPECT_EQ(std::memcmp(bytes.data() + 46, pcm.data(), pcm.size()), 0);
        EXPECT_EQ(bytes[24] | bytes[25] << 8 | bytes[26] << 16, stream == 0 ? 44100 : 22050);
    }
    const std::vector<uint8_t> before = velmtest::ReadFile(dir.File("phone0.wav"));
    ExpectFailure(Velm({"audio", movie, dir.File("phone0.wav"), "--stream", "1"}), 1,
                  {dir.File("phone0.wav"), "already exists; -y (--overwrite) replaces it"});
    EXPECT_EQ(velmtest::ReadFile(dir.File("phone0.wav")), before);
    // With -y it is replaced, whole, by the other stream's sound.
    ASSERT_EQ(Velm({"audio", movie, dir.File("phone0.wav"), "--stream", "1", "-y"}).code, 0);
    const std::vector<uint8_t> replaced = velmtest::ReadFile(dir.File("phone0.wav"));
    ASSERT_GT(replaced.size(), 46u);
    EXPECT_EQ(replaced[24] | replaced[25] << 8 | replaced[26] << 16, 22050);
    ExpectFailure(Velm({"audio", movie, dir.File("x.wav"), "--stream", "2"}), 1,
                  {movie, "holds 2 audio streams, no audio stream 2"});
    EXPECT_FALSE(FileExists(dir.File("x.wav")));
}

TEST_F(VelmmediaTest, AudioIsWrittenThroughALinkThatStaysWhenWritingFails) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string movie = dir.File("sound.avi");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=16x16:rate=10:duration=1", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=8000:duration=1", "-c:v", "mjpeg",
                             "-c:a", "pcm_s16le", "-ac", "1", movie}),
              0);
    // Does not exist yet, so the link points at nothing until the program writes through it and
    // creates the file.
    const std::string target = dir.File("real.wav");
    const std::string link = dir.File("link.wav");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const Outcome o = Velm({"audio", movie, link});
    ASSERT_EQ(o.code, 0) << o.err;
    // Had the program replaced the name with a new file, the sound would be there but the link
    // would be gone.
    EXPECT_TRUE(IsLink(link));
    const std::vector<uint8_t> wav = velmtest::ReadFile(target);
    ASSERT_GT(wav.size(), 46u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");

    if (!FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const std::string full = dir.File("full.wav");
    ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
    ExpectFailure(Velm({"audio", movie, full}), 1, {full, "No space left on device"});
    EXPECT_TRUE(IsLink(full));
}

// ---------------------------------------------------------------------------
// demo

TEST_F(VelmmediaTest, DemoRecordsChecksAndShowsWhereItsFilesAre) {
    const std::string out = dir.File("demo");
    const Outcome o = Velm({"demo", out});
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string movie = out + "/velmmedia-demo.avi";
    const std::string sheet = out + "/velmmedia-demo-sheet.jpg";
    EXPECT_EQ(Lines(o.out), 3) << o.out;
    // 75 frames at 25 a second make a demo of three seconds.
    EXPECT_NE(o.out.find("movie: " + movie + " (75 frames of 320x240 at 25 fps"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("check: 75 of 75 frames read back"), std::string::npos);
    EXPECT_NE(o.out.find("sheet: " + sheet + " (12 frames)"), std::string::npos);
    EXPECT_EQ(ReadMovie(movie, "VFW Codec").size(), 75u);
    // The default format with Motion-JPEG, as a player sees it.
    const std::map<std::string, std::string> probed = Probe(movie);
    EXPECT_EQ(probed.at("codec_name"), "mjpeg");
    EXPECT_EQ(probed.at("nb_read_frames"), "75");
    VELPixelImage* image = VELPixelImage::CreateFromFile(sheet.c_str(), 1, 0);
    ASSERT_NE(image, nullptr);
    int w = 0, h = 0;
    image->GetSize(w, h);
    // The sheet's 12 frames are laid out as 4 x 3 cells of 160x120 with 4-pixel gaps around them:
    // 640 + 20 = 660 wide and 360 + 16 = 376 high.
    EXPECT_EQ(w, 4 * 160 + 5 * 4);
    EXPECT_EQ(h, 3 * 120 + 4 * 4);
    image->Release();

    // A demo whose recording fails reads nothing back and makes no sheet.
    const std::string full = dir.File("full");
    // The limit stops the recording partway, after enough was written for the movie to be kept.
    // The demo must then end with the recording's one line of error.
    const Outcome f = VelmWithFileLimit(200, {"demo", full});
    ExpectFailure(f, 1, {full + "/velmmedia-demo.avi", "cannot be recorded", "is kept"});
    EXPECT_FALSE(FileExists(full + "/velmmedia-demo-sheet.jpg"));
    velmtest::WriteFile(dir.File("file"), {'x'});
    // The name given for the directory is taken by a plain file, so there is no place to put the
    // movie.
    ExpectFailure(Velm({"demo", dir.File("file")}), 1, {dir.File("file"), "Not a directory"});
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// What the program prints against ffprobe, file safety, raw frames

// ffprobe's flat output (key=value a line), the first value of each key.
std::map<std::string, std::string> FlatFields(const std::string& out) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && !fields.count(line.substr(0, eq)))
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// One entry a line of ffprobe's flat output for the entries asked.
std::map<std::string, std::string> Ffprobe(const std::string& path,
                                           const std::vector<std::string>& options) {
    std::vector<std::string> argv{"ffprobe", "-v", "error"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-of", "default=noprint_wrappers=1", path});
    std::string out;
    EXPECT_EQ(velmtest::Run(argv, &out), 0) << path;
    return FlatFields(out);
}

int Ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return velmtest::Run(argv);
}

// The names in the directory that start with a dot: what a run left of its
// temporary files.
std::vector<std::string> HiddenFiles(const std::string& directory) {
    std::vector<std::string> names;
    std::string out;
    velmtest::Run({"ls", "-A", directory}, &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '.')
            names.push_back(line);
    }
    return names;
}

TEST_F(VelmmediaTest, InfoShowsTheAlphaInThePixelFormat) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const struct {
        const char* name;
        const char* codec;
        const char* made;     // the pixel format ffmpeg encodes
        const char* printed;  // and the one info prints
    } cases[] = {
        // VP9 keeps the alpha as a second picture, which FFmpeg's own decoder
        // leaves out (ffprobe says yuv420p); libvpx gives it.
        {"alpha.webm", "libvpx-vp9", "yuva420p", "yuva420p"},
        {"alpha.mkv", "ffv1", "bgra", "bgra"},
        {"alpha.mov", "qtrle", "argb", "argb"},
        {"opaque.webm", "libvpx-vp9", "yuv420p", "yuv420p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x18:rate=25:duration=0.2", "-vf",
                          std::string("format=") + c.made, "-c:v", c.codec, file}),
                  0);
        const Outcome o = Velm({"info", "--json", file});
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_NE(o.out.find(std::string("\"pixel_format\": \"") + c.printed + "\""),
                  std::string::npos)
            << o.out;
    }
}

TEST_F(VelmmediaTest, InfoOfFilesFromFfmpegSaysWhatFfprobeCounts) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        std::vector<std::string> make;  // ffmpeg's arguments before the output
        const char* rateFraction;
        bool audio;
    };
    const std::vector<std::string> source{"-f", "lavfi", "-i",
                                          "testsrc=size=66x50:rate=25:duration=2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = source;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        // An MPEG-1 program stream as ffmpeg writes it: 50 frames at 25 fps.
        {"real.mpg", with({"-c:v", "mpeg1video", "-f", "mpeg"}), "25/1", false},
        // An MP4 file named without a suffix, with its sound.
        {"clip",
         with({"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=2", "-c:v", "libx264",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4"}),
         "25/1", true},
        // NTSC's rate, a rational that no whole number is.
        {"ntsc.mp4",
         {"-f", "lavfi", "-i", "testsrc=size=66x50:rate=30000/1001:duration=2", "-c:v", "libx264",
          "-pix_fmt", "yuv420p"},
         "30000/1001",
         false},
        // A recording killed half-way (cut below), whose headers still say 50.
        {"cut.avi", with({"-c:v", "mjpeg"}), "25/1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.make;
        args.push_back(dir.File(c.name));
        if (Ffmpeg(args) != 0)
            GTEST_SKIP() << "this ffmpeg cannot make " << c.name;
        const std::string file = dir.File(c.name);
        if (std::string(c.name) == "cut.avi") {
            std::vector<uint8_t> bytes = velmtest::ReadFile(file);
            bytes.resize(bytes.size() * 45 / 100);
            ASSERT_TRUE(velmtest::WriteFile(file, bytes));
        }
        const Outcome o = Velm({"info", "--json", file});
        ASSERT_EQ(o.code, 0) << o.err;
        const Json document = ParseJson(o.out);
        EXPECT_EQ(document["schema"], 1) << o.out;
        const Json entry = document["files"][0];
        EXPECT_EQ(entry["file"], file) << o.out;
        auto video = Ffprobe(file, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,codec_tag_string,width,height,pix_fmt,"
                                    "nb_read_frames,avg_frame_rate:format=duration"});
        EXPECT_EQ(FlatText(entry["frames"]), video["nb_read_frames"]);
        EXPECT_EQ(FlatText(entry["rate_fraction"]), video["avg_frame_rate"]);
        EXPECT_EQ(FlatText(entry["rate_fraction"]), c.rateFraction);
        EXPECT_EQ(FlatText(entry["width"]), video["width"]);
        EXPECT_EQ(FlatText(entry["height"]), video["height"]);
        EXPECT_EQ(FlatText(entry["codec"]), video["codec_name"]);
        EXPECT_EQ(FlatText(entry["pixel_format"]), video["pix_fmt"]);
        const std::string tag = video["codec_tag_string"];
        EXPECT_EQ(FlatText(entry["fourcc"]), tag.find('[') == std::string::npos ? tag : "null");
        ASSERT_TRUE(entry["duration"].is_number()) << o.out;
        EXPECT_NEAR(entry["duration"].get<double>(), std::atof(video["duration"].c_str()), 0.001);
        if (c.audio) {
            auto sound = Ffprobe(file, {"-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,sample_rate,channels"});
            ASSERT_FALSE(entry["audio"].empty()) << o.out;
            const Json audio = entry["audio"][0];
            EXPECT_EQ(FlatText(audio["codec"]), sound["codec_name"]);
            EXPECT_EQ(FlatText(audio["sample_rate"]), sound["sample_rate"]);
            EXPECT_EQ(FlatText(audio["channels"]), sound["channels"]);
        } else {
            EXPECT_EQ(entry["audio"], Json::array()) << o.out;
        }
        // Every frame counted can be read, in order, and no more.
        const Outcome raw = Velm({"frames", file, "-", "--pix-fmt", "rgb24"});
        EXPECT_EQ(raw.code, 0) << raw.err;
        EXPECT_EQ(raw.out.size(),
                  static_cast<size_t>(std::atoi(video["nb_read_frames"].c_str())) * 66 * 50 * 3);
    }
}

// x265 gives the first packet of a two-frame movie a decoding time read
// from memory it never wrote, which MP4 refused; in this program it showed
// at the recording after the trial one.
TEST_F(VelmmediaTest, TwoFrameH265MoviesInMp4Complete) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    if (Velm({"formats"}).out.find("\n  hvc1  ") == std::string::npos)
        GTEST_SKIP() << "no H.265 encoder";
    const std::string file = dir.File("short.mp4");
    // Over a file that stands, as that showed it.
    velmtest::WriteFile(file, {'x'});
    const Outcome o = Velm({"record", file, "--size", "64x16", "--frames", "2", "--codec", "hvc1",
                            "-y", "--format", "VFW Codec"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto probed =
        Ffprobe(file, {"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames"});
    EXPECT_EQ(probed["codec_name"], "hevc");
    EXPECT_EQ(probed["nb_read_frames"], "2");
}

// A field of the first entry of info's JSON as ffprobe's flat output writes
// it; "<none>" when the entry has no such field.
std::string EntryField(const std::string& out, const char* key) {
    const Json entry = ParseJson(out)["files"][0];
    return entry.contains(key) ? FlatText(entry[key]) : "<none>";
}

// A movie of 10 frames a second for 2 s and 30 for 2 s (MKV, and the same
// stream in MP4): info gives ffprobe's average rate and says that it
// varies; frames gives every picture ffmpeg decodes with -fps_mode
// passthrough. An MP4 cut at 60 % gives every frame it holds, and a sheet.
TEST_F(VelmmediaTest, VariableRateAndCutMoviesGiveEveryPictureFfmpegDecodes) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string mkv = dir.File("vfr.mkv");
    const std::string mp4 = dir.File("vfr.mp4");
    const std::string even = dir.File("even.mp4");
    const std::string cut = dir.File("cut.mp4");
    if (Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30", "-t", "4", "-vf",
                "select='if(lt(t,2),not(mod(n,3)),1)'", "-fps_mode", "vfr", "-c:v", "libx264",
                mkv}) != 0)
        GTEST_SKIP() << "this ffmpeg cannot make " << mkv;
    ASSERT_EQ(Ffmpeg({"-i", mkv, "-c", "copy", mp4}), 0);
    ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "4", "-c:v",
                      "libx264", "-movflags", "+faststart", even}),
              0);
    std::vector<uint8_t> bytes = velmtest::ReadFile(even);
    bytes.resize(bytes.size() * 60 / 100);
    ASSERT_TRUE(velmtest::WriteFile(cut, bytes));
    struct Case {
        std::string file;
        bool variable;
    } cases[] = {{mkv, true}, {mp4, true}, {even, false}, {cut, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome o = Velm({"info", "--json", c.file});
        ASSERT_EQ(o.code, 0) << o.err;
        auto video =
            Ffprobe(c.file, {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate"});
        EXPECT_EQ(EntryField(o.out, "rate_fraction"), video["avg_frame_rate"]);
        if (c.file != cut) {
            EXPECT_EQ(EntryField(o.out, "variable_rate"), c.variable ? "true" : "<none>");
        }
        const Outcome line = Velm({"info", c.file});
        EXPECT_EQ(line.out.find("variable rate") != std::string::npos,
                  EntryField(o.out, "variable_rate") == "true")
            << line.out;
        std::string decoded;
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", c.file, "-fps_mode", "passthrough",
                                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                &decoded),
                  0);
        ASSERT_GT(decoded.size(), 0u);
        EXPECT_EQ(EntryField(o.out, "frames"), std::to_string(decoded.size() / (64 * 48 * 3)));
        const Outcome raw = Velm({"frames", c.file, "-", "--pix-fmt", "rgb24"});
        EXPECT_EQ(raw.code, 0) << raw.err;
        EXPECT_TRUE(raw.out == decoded) << raw.out.size() << " bytes, ffmpeg " << decoded.size();
        const Outcome sheet = Velm({"sheet", c.file, dir.File("sheet.jpg"), "-y"});
        EXPECT_EQ(sheet.code, 0) << sheet.err;
    }
}

// DirectShow reads every second frame of a stream, by time (at half the
// average rate): in a movie of a variable rate, frame k is the picture on
// screen at 2k / rate by the pictures' own times, up to the movie's end.
TEST_F(VelmmediaTest, DirectShowReadsAVariableRateMovieByThePicturesOwnTimes) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string mkv = dir.File("vfr.mkv");
    if (Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30", "-t", "4", "-vf",
                "select='if(lt(t,2),not(mod(n,3)),1)'", "-fps_mode", "vfr", "-c:v", "libx264",
                mkv}) != 0)
        GTEST_SKIP() << "this ffmpeg cannot make " << mkv;
    std::string decoded, md5;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", mkv, "-fps_mode", "passthrough", "-f",
                             "rawvideo", "-pix_fmt", "rgb24", "-"},
                            &decoded),
              0);
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", mkv, "-fps_mode", "passthrough", "-f",
                             "framemd5", "-"},
                            &md5),
              0);
    long long tbNum = 0, tbDen = 0;
    std::vector<long long> times;
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);) {
        long long stream = 0, dts = 0, pts = 0;
        if (line.rfind("#tb 0: ", 0) == 0)
            std::sscanf(line.c_str() + 7, "%lld/%lld", &tbNum, &tbDen);
        else if (!line.empty() && line[0] != '#' &&
                 std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3)
            times.push_back(pts);
    }
    ASSERT_GT(tbNum, 0);
    const size_t frameBytes = 64 * 48 * 3;
    ASSERT_EQ(times.size(), 80u);
    ASSERT_EQ(decoded.size(), times.size() * frameBytes);
    auto rate = Ffprobe(mkv, {"-select_streams", "v:0", "-show_entries", "stream=avg_frame_rate"});
    long long rateNum = 0, rateDen = 1;
    ASSERT_EQ(std::sscanf(rate["avg_frame_rate"].c_str(), "%lld/%lld", &rateNum, &rateDen), 2);

    const Outcome raw =
        Velm({"frames", mkv, "-", "--pix-fmt", "rgb24", "--format", "DirectShow Filter"});
    ASSERT_EQ(raw.code, 0) << raw.err;
    ASSERT_EQ(raw.out.size() % frameBytes, 0u);
    const size_t frames = raw.out.size() / frameBytes;
    size_t lastPicture = 0;
    for (size_t k = 0; k < frames; ++k) {
        // 2k / rate seconds in the stream's time base, rounded up.
        const long long at = times.front() + (2 * static_cast<long long>(k) * rateDen * tbDen +
                                              rateNum * tbNum - 1) /
                                                 (rateNum * tbNum);
        size_t shown = 0;
        while (shown + 1 < times.size() && times[shown + 1] <= at)
            ++shown;
        EXPECT_TRUE(raw.out.compare(k * frameBytes, frameBytes, decoded, shown * frameBytes,
                                    frameBytes) == 0)
            << "frame " << k << ", picture " << shown;
        lastPicture = shown;
    }
    // The last second is read too (at 2k / rate alone the frames would end
    // at 2.67 s of the 4).
    EXPECT_GE(lastPicture, 70u);
}

// An XVID AVI with MP3 sound whose index holds one empty entry (frame 10,
// dropped by the recorder): info counts 100 frames, and frames writes all of
// them, frame 10 as a repeat of frame 9 and every other as ffmpeg decodes
// the picture of its own time.
TEST_F(VelmmediaTest, AnEmptyIndexEntryIsADroppedFrameAndTheOthersKeepTheirNumbers) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string avi = dir.File("dropped.avi");
    if (Ffmpeg({"-f",
                "lavfi",
                "-i",
                "testsrc2=size=64x48:rate=25",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=44100",
                "-t",
                "4",
                "-vf",
                "select='not(eq(n,10))'",
                "-fps_mode",
                "passthrough",
                "-c:v",
                "mpeg4",
                "-vtag",
                "XVID",
                "-bf",
                "0",
                "-c:a",
                "libmp3lame",
                "-avoid_negative_ts",
                "disabled",
                avi}) != 0)
        GTEST_SKIP() << "this ffmpeg cannot make " << avi;
    const Outcome o = Velm({"info", "--json", avi});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(EntryField(o.out, "frames"), "100");
    EXPECT_EQ(EntryField(o.out, "variable_rate"), "<none>");
    // ffmpeg's pictures with their times (in frames: the stream's time base).
    std::string decoded, md5;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", avi, "-map", "0:v", "-fps_mode",
                             "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                            &decoded),
              0);
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", avi, "-map", "0:v", "-fps_mode",
                             "passthrough", "-f", "framemd5", "-"},
                            &md5),
              0);
    std::vector<long long> times;
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);) {
        long long stream = 0, dts = 0, pts = 0;
        if (!line.empty() && line[0] != '#' &&
            std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3)
            times.push_back(pts);
    }
    const size_t frameBytes = 64 * 48 * 3;
    ASSERT_EQ(times.size(), 99u);
    ASSERT_EQ(decoded.size(), 99 * frameBytes);
    std::string expected;
    size_t next = 0;
    for (long long n = 0; n < 100; ++n) {
        while (next < times.size() && times[next] <= n)
            ++next;
        ASSERT_GT(next, 0u);
        expected += decoded.substr((next - 1) * frameBytes, frameBytes);
    }
    const Outcome raw = Velm({"frames", avi, "-", "--pix-fmt", "rgb24"});
    EXPECT_EQ(raw.code, 0) << raw.err;
    EXPECT_TRUE(raw.out == expected) << raw.out.size() << " bytes, expected " << expected.size();
}

TEST_F(VelmmediaTest, EachContainerGetsItsDefaultCompressorAsFfprobeSeesIt) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    const Outcome listed = Velm({"formats"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // H.264 where its encoder is there, else MPEG-4 part 2.
    const char* modern = listed.out.find("\n  H264  ") != std::string::npos ? "h264" : "mpeg4";
    struct Case {
        const char* name;
        const char* container;  // ffprobe's format_name
        const char* codec;
    };
    const Case cases[] = {
        {"d.avi", "avi", "mjpeg"},
        {"d.mkv", "matroska,webm", modern},
        {"d.mp4", "mov,mp4,m4a,3gp,3g2,mj2", modern},
        {"d.mov", "mov,mp4,m4a,3gp,3g2,mj2", modern},
        {"d.webm", "matroska,webm", "vp9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        const Outcome o = Velm({"record", file, "--frames", "6", "--size", "64x36"});
        ASSERT_EQ(o.code, 0) << o.err;
        auto probed = Ffprobe(file, {"-count_frames", "-show_entries",
                                     "format=format_name:stream=codec_name,nb_read_frames"});
        EXPECT_EQ(probed["format_name"], c.container);
        EXPECT_EQ(probed["codec_name"], c.codec);
        EXPECT_EQ(probed["nb_read_frames"], "6");
        // What the program says is what the file holds.
        EXPECT_EQ(o.out.rfind(file + ": 6 frames of 64x36 at 25 fps, " + c.codec, 0), 0u) << o.out;
    }
    // Suffixes of containers it does not record are refused, and nothing is
    // left behind.
    for (const char* name : {"t.ts"}) {
        SCOPED_TRACE(name);
        ExpectFailure(Velm({"record", dir.File(name), "--frames", "2"}), 1,
                      {dir.File(name), ".avi, .mkv, .mp4, .mov or .webm"});
        EXPECT_FALSE(FileExists(dir.File(name)));
    }
    // DirectShow records with the compressor of that code from its own list.
    if (FormatIndex("DirectShow Filter") != 0 && std::string(modern) == "h264") {
        const std::string file = dir.File("s.mpg");
        const Outcome o = Velm({"record", file, "--codec", "H264", "--frames", "4"});
        ASSERT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(Ffprobe(file, {"-show_entries", "stream=codec_name"})["codec_name"], "h264");
        EXPECT_NE(o.out.find(", h264 "), std::string::npos) << o.out;
    }
    // A compressor the container does not take is refused before a file is
    // begun, naming the containers that do, as 'formats' lists them.
    if (listed.out.find("\n  HFYU  ") != std::string::npos)
        ExpectFailure(Velm({"record", dir.File("h.mkv"), "--codec", "HFYU"}), 1,
                      {"the .mkv container does not record \"HFYU\"", "it records into .avi"});
    // An odd size for H.264 says what the encoder takes.
    if (std::string(modern) == "h264")
        ExpectFailure(Velm({"record", dir.File("odd.mp4"), "--size", "161x97"}), 1,
                      {"even widths and heights", "160x96 or 162x98"});
    EXPECT_TRUE(HiddenFiles(dir.path()).empty());
}

TEST_F(VelmmediaTest, QualityIsTheEncodersOwnMeasure) {
    // x264 writes its settings into the stream: the CRF is there to read.
    if (Velm({"formats"}).out.find("\n  H264  ") != std::string::npos) {
        struct Case {
            std::vector<std::string> quality;
            const char* crf;
        };
        for (const Case& c : {Case{{}, "crf=23.0"}, Case{{"--quality", "40"}, "crf=30.6"},
                              Case{{"--quality", "90"}, "crf=5.1"}}) {
            SCOPED_TRACE(c.crf);
            const std::string file = dir.File(std::string("q") + c.crf + ".mp4");
            std::vector<std::string> args{"record", file, "--frames", "3", "--size", "64x48"};
            args.insert(args.end(), c.quality.begin(), c.quality.end());
            ASSERT_EQ(Velm(args).code, 0);
            const std::vector<uint8_t> bytes = velmtest::ReadFile(file);
            EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(std::string(" ") + c.crf + " "),
                      std::string::npos);
        }
    }
    // Motion-JPEG's quantiser: the best pictures take the most bytes.
    std::vector<size_t> sizes;
    for (const char* quality : {"0", "50", "100"}) {
        const std::string file = dir.File(std::string("q") + quality + ".avi");
        ASSERT_EQ(
            Velm({"record", file, "--frames", "3", "--size", "160x120", "--quality", quality}).code,
            0);
        sizes.push_back(velmtest::ReadFile(file).size());
    }
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
    ExpectFailure(Velm({"record", dir.File("g.avi"), "--format", "Generic AVI", "--quality", "50"}),
                  2, {"--quality is for \"VFW Codec\""});
    ExpectFailure(Velm({"record", dir.File("v.avi"), "--quality", "101"}), 2, {"--quality"});
}

TEST_F(VelmmediaTest, NoRunLosesAFileItDidNotMake) {
    const std::string movie = dir.File("m.avi");
    ASSERT_EQ(Velm({"record", movie, "--frames", "3", "--size", "16x16"}).code, 0);
    // A still of an earlier recording, s_0.jpg, which a new one would write.
    ASSERT_EQ(Velm({"record", dir.File("s"), "--format", "Still Image Capture", "--frames", "1",
                    "--size", "8x8"})
                  .code,
              0);
    ASSERT_EQ(::symlink(movie.c_str(), dir.File("link.jpg").c_str()), 0);
    const std::vector<uint8_t> text{'k', 'e', 'e', 'p', '\n'};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string other;   // the file that must stay as it is
        std::string saying;  // in the one line of the failure
    };
    const std::string keep = dir.File("keep.avi");
    const std::string unrelated = dir.File("X.mpg");
    const std::string kept4 = dir.File("keep.mp4");
    const Case cases[] = {
        {"existing output",
         {"record", keep, "--codec", "H264", "--size", "162x98"},
         keep,
         "already exists; -y (--overwrite) replaces it"},
        {"existing sheet", {"sheet", movie, keep}, keep, "already exists"},
        {"sheet is the movie", {"sheet", movie, movie}, movie, "is the input"},
        {"sheet through a link to the movie",
         {"sheet", movie, dir.File("link.jpg")},
         movie,
         "is the input"},
        {"audio is the movie", {"audio", movie, movie, "-y"}, movie, "is the input"},
        {"a still is the picture",
         {"record", dir.File("s"), dir.File("s_0.jpg"), "--format", "Still Image Capture", "-y"},
         dir.File("s_0.jpg"),
         "is the input"},
        {"unrelated file at the name",
         {"record", unrelated, "--size", "16x16"},
         unrelated,
         "already exists"},
        {"a compressor the container does not take",
         {"record", kept4, "-y", "--codec", "FFV1", "--size", "16x16"},
         kept4,
         "does not record"},
        {"failing recording with frames recorded",
         {"record", keep, "-y", "--format", "Generic AVI", dir.File("g.png"), dir.File("g.png"),
          dir.File("bad.png")},
         keep,
         "stays as it was"},
        {"a size the engine refuses",
         {"record", unrelated, "-y", "--size", "1x1"},
         unrelated,
         FormatIndex("DirectShow Filter") != 0 ? "takes 8x8 and more" : "records no .mpg"},
        {"failing recording at the first frame",
         {"record", keep, "-y", "--format", "Generic AVI", dir.File("bad.png")},
         keep,
         "not a readable PNG"},
    };
    velmtest::WriteFile(dir.File("bad.png"), {'n', 'o'});
    WritePng(dir.File("g.png"), 8, 8, Pattern(8, 8, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : {keep, unrelated, kept4})
            ASSERT_TRUE(velmtest::WriteFile(name, text));
        const std::vector<uint8_t> before = velmtest::ReadFile(c.other);
        ASSERT_FALSE(before.empty());
        ExpectFailure(Velm(c.args), 1, {c.saying});
        EXPECT_EQ(velmtest::ReadFile(c.other), before);
        EXPECT_TRUE(HiddenFiles(dir.path()).empty());
    }
    // With -y an existing output is replaced, and only when the recording
    // is complete.
    const Outcome o = Velm({"record", keep, "-y", "--frames", "2", "--size", "16x16"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(ReadMovie(keep, "Generic AVI").size(), 2u);
    EXPECT_TRUE(HiddenFiles(dir.path()).empty());
}

TEST_F(VelmmediaTest, RawFramesOnStandardOutputAreWhatFfmpegDecodes) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    // Lossless frames at an odd size, so that every byte can be compared.
    const std::string movie = dir.File("raw.avi");
    ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=33x17:rate=10:duration=1", "-c:v",
                      "rawvideo", "-pix_fmt", "bgr24", movie}),
              0);
    std::string expected;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-f", "rawvideo",
                             "-pix_fmt", "rgb24", "-"},
                            &expected),
              0);
    ASSERT_EQ(expected.size(), 10u * 33 * 17 * 3);
    for (const char* pixFmt : {"rgba", "rgb24"}) {
        SCOPED_TRACE(pixFmt);
        // Through a pipe into ffmpeg's rawvideo reader, as a user would.
        std::string out, err;
        const std::string tool = ToolCommand().back();
        const int code = velmtest::Run(
            {"bash", "-c",
             "set -o pipefail; \"$0\" frames \"$1\" - --pix-fmt \"$2\" | "
             "ffmpeg -nostdin -v error -f rawvideo -pix_fmt \"$2\" -video_size 33x17 -i - -f "
             "rawvideo -pix_fmt rgb24 -",
             tool, movie, pixFmt},
            &out, &err);
        ASSERT_EQ(code, 0) << err;
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected) << "the frames differ from ffmpeg's";
    }
    // A part of the movie: frames 2, 5 and 8.
    const Outcome some =
        Velm({"frames", movie, "-", "--pix-fmt", "rgb24", "--start", "2", "--every", "3"});
    ASSERT_EQ(some.code, 0) << some.err;
    const size_t frame = 33 * 17 * 3;
    ASSERT_EQ(some.out.size(), 3 * frame);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(some.out.substr(i * frame, frame), expected.substr((2 + 3 * i) * frame, frame))
            << i;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Names, files that are no movie, standard output, the demo in every format

// A name in single quotes for sh, which takes every byte but ' as it is.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST_F(VelmmediaTest, NamesAreValidJsonAndReachATerminalWithoutControlCharacters) {
    const std::string good = dir.File("good.avi");
    ASSERT_EQ(Velm({"record", good, "--format", "3", "--frames", "2", "--size", "8x8"}).code, 0);
    struct Case {
        std::string name;      // the file's own bytes
        std::string json;      // what a JSON parser reads from "file"
        std::string terminal;  // how a terminal shows it
    };
    const Case cases[] = {
        {"plain.avi", "plain.avi", "plain.avi"},
        {"caf\xC3\xA9.avi", "caf\xC3\xA9.avi", "caf\xC3\xA9.avi"},
        // Lone bytes, a cut character, an overlong form, a surrogate: each
        // sequence one U+FFFD, as ffprobe writes them.
        {"bad\xFF\xFE.avi", "bad\xEF\xBF\xBD\xEF\xBF\xBD.avi", "bad\\377\\376.avi"},
        {"cut\xE2\x82.avi", "cut\xEF\xBF\xBD\xEF\xBF\xBD.avi", "cut\\342\\202.avi"},
        {"long\xC0\xAF.avi", "long\xEF\xBF\xBD.avi", "long\\300\\257.avi"},
        {"half\xED\xA0\x80.avi", "half\xEF\xBF\xBD.avi", "half\\355\\240\\200.avi"},
        // Control characters: JSON escapes them, a terminal gets ls -b's.
        {"esc\x1B[31mred.avi", "esc\x1B[31mred.avi", "esc\\033[31mred.avi"},
        {"two\nlines.avi", "two\nlines.avi", "two\\nlines.avi"},
        {"c1\xC2\x9B"
         "2J.avi",
         "c1\xC2\x9B"
         "2J.avi",
         "c1\\302\\2332J.avi"},
        {"back\\slash.avi", "back\\slash.avi", "back\\\\slash.avi"},
    };
    std::vector<std::string> args{"info", "--json"};
    for (const Case& c : cases) {
        ASSERT_EQ(::link(good.c_str(), dir.File(c.name).c_str()), 0) << c.name;
        args.push_back(dir.File(c.name));
    }
    args.push_back(dir.File("bad\xFF-missing.avi"));
    const Outcome o = Velm(args);
    EXPECT_EQ(o.code, 1) << o.err;
    const Json document = ParseJson(o.out);
    ASSERT_EQ(document["files"].size(), std::size(cases) + 1) << o.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].terminal);
        EXPECT_EQ(document["files"][i]["file"], dir.File(cases[i].json));
        EXPECT_EQ(document["files"][i]["frames"], 2);
    }
    // A failure names the file the same way.
    const Json failed = document["files"][std::size(cases)];
    EXPECT_EQ(failed["file"], dir.File("bad\xEF\xBF\xBD-missing.avi"));
    EXPECT_NE(failed["error"].get<std::string>().find("No such file or directory"),
              std::string::npos);

    // Into a pipe the names go as they are, as ls writes them.
    const Outcome piped = Velm({"info", dir.File(cases[6].name)});
    EXPECT_EQ(piped.out.rfind(dir.File(cases[6].name) + ": 8x8", 0), 0u) << piped.out;

    if (!velmtest::HaveProgram("script"))
        GTEST_SKIP() << "script (util-linux) not installed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        std::string screen;
        // script shows the program's output on a pseudo-terminal.
        ASSERT_EQ(
            velmtest::Run({"script", "-qec",
                           std::string(VELM_TOOL_FILE) + " info " + ShellQuoted(dir.File(c.name)),
                           "/dev/null"},
                          &screen),
            0)
            << screen;
        EXPECT_EQ(screen.rfind(dir.File(c.terminal) + ": 8x8", 0), 0u) << screen;
        // Nothing but the line's end below a blank.
        for (size_t i = 0; i < screen.size(); ++i) {
            const auto b = static_cast<unsigned char>(screen[i]);
            if (b < 0x20 && b != '\r' && b != '\n')
                ADD_FAILURE() << "control character " << int(b) << " at " << i << ": " << screen;
        }
        EXPECT_EQ(screen.find("\xC2\x9B"), std::string::npos) << screen;
    }
    // Standard error on a terminal, too.
    std::string screen;
    velmtest::Run(
        {"script", "-qec",
         std::string(VELM_TOOL_FILE) + " info " + ShellQuoted(dir.File("gone\x1B[2J.avi")),
         "/dev/null"},
        &screen);
    EXPECT_NE(screen.find("gone\\033[2J.avi: No such file or directory"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find('\x1B'), std::string::npos) << screen;
}

TEST_F(VelmmediaTest, InfoSaysWhatAFileThatIsNoMovieIs) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string text = dir.File("passwd");
    velmtest::WriteFile(text, std::vector<uint8_t>{'r', 'o', 'o', 't', ':', 'x', ':', '0', '\n'});
    const std::string sound = dir.File("sound.m4a");
    ASSERT_EQ(
        Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac", sound}), 0);
    const std::string words = VELMMediaErrorString(VELMMediaErrorOpenFile);
    ExpectFailure(Velm({"info", text}), 1,
                  {text + ": Invalid data found when processing input",
                   "library: VFW :1004 (RC:", "): " + words + ")"});
    ExpectFailure(Velm({"info", sound}), 1,
                  {sound + ": holds no video stream (audio aac 44100 Hz 1 ch)",
                   "library: VFW :1004 (RC:", "): " + words + ")"});
    const Json document = ParseJson(Velm({"info", "--json", sound}).out);
    const std::string error = document["files"][0]["error"];
    EXPECT_NE(error.find("holds no video stream"), std::string::npos) << error;
}

// Runs velmmedia with its standard output into ffprobe's standard input
// (ffprobe reads "-" as ffmpeg does); ffprobe's flat answer.
std::map<std::string, std::string> ProbedFromPipe(const std::vector<std::string>& args,
                                                  const std::string& entries,
                                                  const std::string& errFile) {
    std::string command;
    for (const std::string& word : ToolCommand())
        command += ShellQuoted(word) + " ";
    for (const std::string& arg : args)
        command += ShellQuoted(arg) + " ";
    command += "2>" + ShellQuoted(errFile) + " | ffprobe -v error -count_frames -show_entries " +
               entries + " -of default=noprint_wrappers=1 -i -";
    std::string out;
    EXPECT_EQ(velmtest::Run({"sh", "-c", command}, &out), 0) << command;
    return FlatFields(out);
}

TEST_F(VelmmediaTest, DashIsStandardOutputForEveryCommandThatWritesAFile) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string movie = dir.File("av.mkv");
    ASSERT_EQ(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=8000:duration=1", "-c:v", "mjpeg",
                      "-c:a", "pcm_s16le", movie}),
              0);
    const std::string err = dir.File("err.txt");
    struct Case {
        std::vector<std::string> args;
        std::string entries;
        std::map<std::string, std::string> expected;
        std::string says;  // on standard error
    };
    const Case cases[] = {
        {{"audio", movie, "-"},
         "stream=codec_name,sample_rate,channels",
         {{"codec_name", "pcm_s16le"}, {"sample_rate", "8000"}, {"channels", "1"}},
         "standard output: 8000 sample frames of 8000 Hz 1 channel PCM audio"},
        {{"sheet", movie, "-", "--count", "4", "--width", "40"},
         "stream=codec_name,width",
         {{"codec_name", "mjpeg"}, {"width", std::to_string(4 * 40 + 5 * 4)}},
         "standard output: 4 frames of " + movie},
        {{"record", "-", "--frames", "7", "--size", "32x16"},
         "stream=codec_name,width,height,nb_read_frames",
         {{"codec_name", "h264"}, {"width", "32"}, {"height", "16"}, {"nb_read_frames", "7"}},
         "standard output: 7 frames of 32x16 at 25 fps, h264"},
        {{"record", "-", "--frames", "3", "--codec", "MJPG"},
         "stream=codec_name,nb_read_frames",
         {{"codec_name", "mjpeg"}, {"nb_read_frames", "3"}},
         "format 1 \"VFW Codec\""},
        {{"frames", movie, "-", "--pix-fmt", "rgb24"}, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (c.entries.empty()) {
            // frames - writes raw pixels, which have no container to probe.
            const Outcome o = Velm(c.args);
            EXPECT_EQ(o.code, 0) << o.err;
            EXPECT_EQ(o.out.size(), 10u * 64 * 48 * 3);
            continue;
        }
        const auto probed = ProbedFromPipe(c.args, c.entries, err);
        for (const auto& field : c.expected)
            EXPECT_EQ(probed.count(field.first) ? probed.at(field.first) : "<none>", field.second)
                << field.first;
        const std::vector<uint8_t> said = velmtest::ReadFile(err);
        EXPECT_NE(std::string(said.begin(), said.end()).find(c.says), std::string::npos)
            << std::string(said.begin(), said.end());
    }
    // A file named "-" is never made, and no temporary file stays.
    EXPECT_FALSE(FileExists("-"));
    EXPECT_FALSE(FileExists("-.avi"));

    // Formats that cannot write onto a pipe are refused with the reason.
    ExpectFailure(Velm({"record", "-", "--format", "Generic AVI"}), 1,
                  {"standard output", "\"Generic AVI\" cannot record onto a pipe",
                   "takes Matroska from \"VFW Codec\""});
    ExpectFailure(Velm({"record", "-", "--format", "Still Image Capture"}), 1,
                  {"cannot record onto a pipe", "a file for each frame"});
    // WAV is written only under its own name.
    ExpectFailure(Velm({"audio", movie, dir.File("sound.mp3")}), 1,
                  {dir.File("sound.mp3"), "WAV", ".wav, not .mp3", "ffmpeg"});
    EXPECT_FALSE(FileExists(dir.File("sound.mp3")));
    EXPECT_TRUE(HiddenFiles(dir.path()).empty());
    ASSERT_EQ(Velm({"audio", movie, dir.File("SOUND.WAV")}).code, 0);
}

TEST_F(VelmmediaTest, DemoWorksInEveryFormatItOffers) {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    const int formats = services->GetAvailableFormats().Size();
    std::vector<std::string> names;
    for (int i = 1; i <= formats; ++i)
        names.push_back(services->GetAvailableFormats()[i].str());
    std::vector<std::string> suffixes;
    for (int i = 1; i <= formats; ++i)
        suffixes.push_back(services->GetAvailableSuffixes()[i].str());
    services->Release();
    ASSERT_GE(formats, 1);
    for (int i = 1; i <= formats; ++i) {
        const std::string& name = names[static_cast<size_t>(i - 1)];
        SCOPED_TRACE(name);
        const std::string out = dir.File("demo" + std::to_string(i));
        const Outcome o = Velm({"demo", out, "--format", std::to_string(i)});
        ASSERT_EQ(o.code, 0) << o.err;
        // DirectShow reads every second frame, at half the rate.
        const bool half = name == "DirectShow Filter";
        const int read = half ? 37 : 75;
        EXPECT_NE(o.out.find("check: " + std::to_string(read) + " of " + std::to_string(read) +
                             " frames read back"),
                  std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("sheet: " + out + "/velmmedia-demo-sheet.jpg"), std::string::npos)
            << o.out;
        if (name == "Still Image Capture") {
            for (int n = 0; n < 75; ++n)
                EXPECT_TRUE(FileExists(out + "/velmmedia-demo_" + std::to_string(n) + ".jpg")) << n;
            EXPECT_FALSE(FileExists(out + "/velmmedia-demo_75.jpg"));
        } else if (velmtest::HaveProgram("ffprobe")) {
            const std::string movie =
                out + "/velmmedia-demo" + suffixes[static_cast<size_t>(i - 1)];
            EXPECT_EQ(Probe(movie)["nb_read_frames"], "75") << movie;
        }
    }
}

}  // namespace
