// The DirectShow movie engine over the FFmpeg-backed platform layer:
// availability, the compressor list, staging (sizes, bitmap bytes, private
// directories), timeline timing, rendering into AVI, reading at half rate,
// and the failure returns of every platform step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/MovieDXTestSupport.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/dshow/VELDShow.h"
#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using Access = VELMMediaMovieDXTestAccess;
using velmtest::DirectoryEntries;
using velmtest::StagingDirectories;
using velmtest::TempDir;

using velmtest::ScopedEnv;

// Puts a value together from four bytes, lowest first, so the bitmap checks do not depend on the
// host's byte order. Nothing checks the range: callers first assert that at least 54 bytes were
// read. The top byte is widened before its shift because a promoted byte shifted by 24 can run
// past a signed int.
uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// An RGBA frame whose every pixel is distinct in R, G and B, changing with
// the frame number.
std::vector<unsigned char> Picture(int width, int height, int frame) {
    // The cast comes first so that the whole product is worked out in size_t rather than int.
    std::vector<unsigned char> rgba(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgba[(size_t(y) * width + x) * 4];
            // The casts wrap the values modulo 256: x = 63 in frame 0 gives 441, stored as 185.
            // One frame further on moves red by 5, green by 3 and blue by 1, so a neighbouring
            // frame shows up in red and green even under a tolerance of 2.
            p[0] = static_cast<unsigned char>(x * 7 + frame * 5);
            p[1] = static_cast<unsigned char>(y * 11 + frame * 3);
            p[2] = static_cast<unsigned char>((x + y) * 3 + frame);
            // An alpha that is neither 0 nor 255. The expected bitmap bytes are built from the
            // first three channels, so an alpha byte slipping into a staged row would break that
            // comparison.
            p[3] = 0xA5;
        }
    }
    return rgba;
}

std::vector<unsigned char> Flat(int width, int height, unsigned char r, unsigned char g,
                                unsigned char b) {
    std::vector<unsigned char> rgba(size_t(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

// The caller holds the object and gives it up with Release(), not delete. The tests do so right
// after AddImageTrack, so the engine has to manage without the caller's reference from then on.
VELMMediaVideoParameters* NewParameters(int width, int height, float rate) {
    auto* p = new VELMMediaVideoParameters();
    p->SetSize(width, height);
    p->SetRate(rate);
    return p;
}

// A compressor entry of a test category.
VELDSCategoryEntry Entry(const char* name, uint32_t fourcc = mmioFOURCC('M', 'J', 'P', 'G')) {
    // Fields not set here keep the defaults of the entry type; tests then change single ones such
    // as kind, dmoWrapper or bindFails. The default code is Motion JPEG, which lets an entry be
    // recorded through, while the writer entries pass 0.
    VELDSCategoryEntry e;
    e.friendlyName = name;
    e.fourcc = fourcc;
    return e;
}

std::vector<std::string> Names(const VELListValVELUnicodeString& list) {
    std::vector<std::string> names;
    // The list counts from 1 up to and including Size(), while the vector counts from 0: list[1]
    // becomes names[0]. Compressor indexes given to the engine count from 0 as well, so they match
    // positions in the returned vector.
    for (int i = 1; i <= list.Size(); ++i)
        names.push_back(list[i].str());
    return names;
}

// The Video for Windows description of a code, or "" when it does not open.
std::string VfwDescription(const char* code) {
    // Query mode opens the compressor for information, which is enough for reading its
    // description. A code that no installed compressor answers gives a null handle, and there is
    // then nothing to close.
    HIC hic = ICOpen(ICTYPE_VIDEO, mmioFOURCC(code[0], code[1], code[2], code[3]), ICMODE_QUERY);
    if (!hic)
        return "";
    ICINFO info = {};
    ICGetInfo(hic, &info, sizeof info);
    // The handle can go before the text is built because ICGetInfo filled a local structure, which
    // stays valid after the close.
    ICClose(hic);
    return VELUnicodeString().BuildFromWChar(info.szDescription).str();
}

// The values a test compares after a movie has been closed. The rate stays text because ffprobe
// prints it as a fraction, such as 25/1, and comparing the text avoids any rounding. The count
// starts at -1 so that an output without a frame count cannot pass for a movie of zero frames.
struct Probe {
    std::string codec;
    int width = 0;
    int height = 0;
    std::string rate;
    int frames = -1;
};

// ffprobe's view of the first video stream (frames counted by decoding).
bool ProbeMovie(const std::string& path, Probe* probe) {
    std::string out;
    // With the wrappers switched off, ffprobe prints plain key=value lines, which the loop below
    // takes apart. The arguments go in as a list, with the path as the last one.
    int rc = velmtest::Run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of",
         "default=noprint_wrappers=1", path},
        &out);
    // On a failed run the caller's probe keeps its defaults, which is why tests assert on the
    // result before they look at the fields.
    if (rc != 0)
        return false;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without a newline is still parsed: end becomes the size of the text, pos
        // then moves one past it and the loop ends.
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        // Splits at the first equals sign. Lines without one are passed over, and keys that are
        // not asked about fall through the chain below without effect.
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "codec_name")
            probe->codec = value;
        else if (key == "width")
            probe->width = std::atoi(value.c_str());
        else if (key == "height")
            probe->height = std::atoi(value.c_str());
        else if (key == "r_frame_rate")
            probe->rate = value;
        else if (key == "nb_read_frames")
            probe->frames = std::atoi(value.c_str());
    }
    return true;
}

// Gives the tests two sources of movies. Record drives the engine but leaves the movie unclosed,
// so that a test can look at the timeline and the staged files before CloseMovie renders them.
// MarkedMovie has ffmpeg write a file, so reading can be checked without relying on the engine's
// own recording.
class MovieDXTest : public DirectShowEngineTest {
  protected:
    // Records frames of the moving picture into the file; 0 when every
    // step succeeded.
    int Record(VELMMediaMovieDX& engine, const std::string& file, int width, int height, float rate,
               int frames, int compressor = -1) {
        // Adds up failed steps instead of stopping at the first, so the result is the number of
        // failures. CreateMovieFile can answer E_FAIL, a negative value; comparing with 0 turns
        // each answer into 0 or 1, so that results cannot cancel each other out.
        int failures = engine.CreateMovieFile(file.c_str(), compressor) != 0;
        VELMMediaVideoParameters* p = NewParameters(width, height, rate);
        failures += engine.AddImageTrack(p) != 0;
        p->Release();
        // With zero frames the loop is skipped, and the engine is left with a file name and a
        // track but nothing staged. Several tests use that as their starting state.
        for (int i = 0; i < frames; ++i) {
            // The pixels live for one turn of the loop, so the engine must be finished with the
            // caller's buffer when AddImageFrame returns, even where staging is handed to other
            // threads.
            std::vector<unsigned char> rgba = Picture(width, height, i);
            failures += engine.AddImageFrame(rgba.data(), width, height, 4) != 0;
        }
        return failures;
    }

    // A movie made by ffmpeg: uncompressed BGR frames at 25 fps for the
    // duration; the top half of frame N has grey level (N mod 32) * 8, the
    // bottom half is white.
    std::string MarkedMovie(int seconds) {
        const std::string path = _tmp.File("marked.avi");
        const std::string source = "color=c=black:s=64x48:r=25:d=" + std::to_string(seconds);
        // The level reaches at most 31 * 8 = 248, so the marked half can be told from the white
        // half at 255. It repeats every 32 frames: frame 2 gives 16, and so does frame 34.
        const std::string level = "if(lt(Y,H/2),mod(N,32)*8,255)";
        // The level expression holds commas, which would otherwise separate filters in ffmpeg's
        // filter text. The single quotes keep each expression in one piece.
        const std::string filter =
            "format=rgb24,geq=r='" + level + "':g='" + level + "':b='" + level + "'";
        // Raw bgr24 video stores the levels without loss, which is what allows the reading test to
        // compare them exactly.
        int rc = velmtest::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-vf",
                                filter, "-c:v", "rawvideo", "-pix_fmt", "bgr24", path});
        // An empty path stands for a failed ffmpeg run; callers assert that it is not empty before
        // opening it.
        return rc == 0 ? path : "";
    }
};

// ---------------------------------------------------------------------------
// Availability

struct AvailabilityCase {
    const char* name;
    uint32_t major;
    uint32_t minor;
    uint8_t product;
    bool versionQueryFails;
    const char* adl;  // ADL_ODT_IN, null: not set
    int expected;
};

TEST_F(MovieDXTest, AvailabilityFollowsTheOperatingSystemAndAdlOdtIn) {
    // Without the variable, the answer needs a workstation of version 6.1 or later, with major and
    // minor taken together: 7.0 passes although its minor is 0, and 6.0 does not. With ADL_ODT_IN,
    // being set is what counts and not its text, since both an empty value and "no" give 1, even
    // for a server or a failed query.
    const AvailabilityCase cases[] = {
        {"10.0 workstation", 10, 0, VER_NT_WORKSTATION, false, nullptr, 1},
        {"6.1 workstation", 6, 1, VER_NT_WORKSTATION, false, nullptr, 1},
        {"7.0 workstation", 7, 0, VER_NT_WORKSTATION, false, nullptr, 1},
        {"6.0 workstation", 6, 0, VER_NT_WORKSTATION, false, nullptr, 0},
        {"5.2 workstation", 5, 2, VER_NT_WORKSTATION, false, nullptr, 0},
        {"10.0 server", 10, 0, VER_NT_SERVER, false, nullptr, 0},
        {"10.0 domain controller", 10, 0, VER_NT_DOMAIN_CONTROLLER, false, nullptr, 0},
        {"version query fails", 10, 0, VER_NT_WORKSTATION, true, nullptr, 0},
        {"6.0 with ADL_ODT_IN", 6, 0, VER_NT_WORKSTATION, false, "1", 1},
        {"server with empty ADL_ODT_IN", 10, 0, VER_NT_SERVER, false, "", 1},
        {"failed query with ADL_ODT_IN", 10, 0, VER_NT_WORKSTATION, true, "no", 1},
    };
    for (const AvailabilityCase& c : cases) {
        SCOPED_TRACE(c.name);
        VELPlatformFaults::Reset();
        // The answer is kept for the whole process, so without this call each later case would get
        // the answer of the first one.
        velseams::ForgetDirectShowOperatingSystemAnswer();
        VELPlatformFaults::SetOperatingSystemVersion(c.major, c.minor, c.product);
        // Zero is how GetVersionExW reports failure. The version set above would pass by itself,
        // so the expected 0 comes from the failed query.
        if (c.versionQueryFails)
            VELPlatformFaults::Set("GetVersionExW", 0);
        // Has to be in place before the engine is made, because the constructor already asks about
        // the operating system. A null value leaves the variable unset, as opposed to set and
        // empty.
        ScopedEnv adl("ADL_ODT_IN", c.adl);
        VELMMediaMovieDX engine;
        EXPECT_EQ(engine.IsDirectShowInstalled(), c.expected);
    }
}

TEST_F(MovieDXTest, UnavailableEngineAnswersDefaultsAndRefusesEverything) {
    VELPlatformFaults::SetOperatingSystemVersion(10, 0, VER_NT_SERVER);
    VELMMediaMovieDX engine;
    ASSERT_EQ(engine.IsDirectShowInstalled(), 0);
    EXPECT_EQ(engine.GetImageWidth(), -1);
    EXPECT_EQ(engine.GetImageHeight(), -1);
    // The rate has a default of its own, 5.0, while the sizes answer -1 and the frame count 0.
    EXPECT_EQ(engine.GetImageRate(), 5.0);
    EXPECT_EQ(engine.GetMovieNBFrames(), 0);

    VELListValVELUnicodeString names;
    names.Append("kept");
    // The result is 0 here just as it is for a working engine, so it does not tell a caller
    // whether compressors were found. The list does, and an unavailable engine leaves it as it
    // was.
    EXPECT_EQ(engine.GetVideoCompressorList(names), 0);
    EXPECT_EQ(Names(names), std::vector<std::string>{"kept"});
    EXPECT_EQ(engine.GetVideoCompressorFromIndex(0), nullptr);

    // This call reports refusal with E_FAIL, while the other recording calls and OpenMovie answer
    // 1. Callers should test for nonzero rather than for one particular value.
    EXPECT_EQ(engine.CreateMovieFile(_tmp.File("m.avi").c_str(), 0), static_cast<long>(E_FAIL));
    VELMMediaVideoParameters* p = NewParameters(64, 48, 25);
    EXPECT_EQ(engine.AddImageTrack(p), 1);
    p->Release();
    std::vector<unsigned char> rgba = Picture(64, 48, 0);
    EXPECT_EQ(engine.AddImageFrame(rgba.data(), 64, 48, 4), 1);
    EXPECT_EQ(engine.CloseMovie(), 1);
    EXPECT_EQ(engine.OpenMovie(_tmp.File("m.avi").c_str()), 1);
    EXPECT_EQ(engine.GetImageFrame(0), nullptr);
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
}

TEST_F(MovieDXTest, OperatingSystemAnswerIsAskedOncePerProcess) {
    { VELMMediaMovieDX first; }
    // Nothing was called on the first engine, so this one query came from its constructor.
    EXPECT_EQ(VELPlatformFaults::Calls("GetVersionExW"), 1);
    // A later change of the operating system is not seen: the answer is
    // cached for every engine.
    VELPlatformFaults::SetOperatingSystemVersion(6, 0, VER_NT_WORKSTATION);
    // By version 6.0 alone this engine would be unavailable. That it answers 1 shows it used the
    // answer kept from the first engine.
    VELMMediaMovieDX second;
    EXPECT_EQ(second.IsDirectShowInstalled(), 1);
    EXPECT_EQ(VELPlatformFaults::Calls("GetVersionExW"), 1);

    // Dropping the kept answer makes the third engine ask again. It now sees 6.0, answers 0, and
    // the number of queries rises to 2.
    velseams::ForgetDirectShowOperatingSystemAnswer();
    VELMMediaMovieDX third;
    EXPECT_EQ(third.IsDirectShowInstalled(), 0);
    EXPECT_EQ(VELPlatformFaults::Calls("GetVersionExW"), 2);
}

TEST_F(MovieDXTest, AvailabilityNeedsAFilterGraphAndATimeline) {
    for (const char* operation :
         {"CoCreateInstance(CLSID_FilterGraph)", "CoCreateInstance(CLSID_AMTimeline)"}) {
        SCOPED_TRACE(operation);
        // This fault stays until it is cleared, so it covers both the constructor and the later
        // question. The same engine then has to recover, which shows that a missing graph or
        // timeline is not remembered the way the operating system's answer is.
        VELPlatformFaults::Set(operation, REGDB_E_CLASSNOTREG);
        VELMMediaMovieDX engine;
        EXPECT_EQ(engine.IsDirectShowInstalled(), 0);
        EXPECT_EQ(engine.GetImageWidth(), -1);
        VELPlatformFaults::Clear(operation);
        // The graph is made once it can be, and then kept.
        EXPECT_EQ(engine.IsDirectShowInstalled(), 1);
        // Calls add up over both rounds of the loop, so the count is compared with a value taken
        // here rather than with a fixed number. An unchanged count means the second question
        // reused the graph.
        const int graphs = VELPlatformFaults::Calls("CoCreateInstance(CLSID_FilterGraph)");
        EXPECT_EQ(engine.IsDirectShowInstalled(), 1);
        EXPECT_EQ(VELPlatformFaults::Calls("CoCreateInstance(CLSID_FilterGraph)"), graphs);
    }
}

// ---------------------------------------------------------------------------
// Compressor list

TEST_F(MovieDXTest, CompressorListLeavesOutWrappersNamedFiltersAndVfwCompressors) {
    // Which Video for Windows compressors open depends on the machine, so the test takes the
    // description of the first of these four that does. That real name then goes into the category
    // as an entry the list must leave out.
    std::string vfwName;
    for (const char* code : {"CVID", "IV50", "MPG4", "MP42"}) {
        if (vfwName.empty())
            vfwName = VfwDescription(code);
    }
    ASSERT_FALSE(vfwName.empty()) << "no Video for Windows compressor of the four opens";

    VELDSCategoryEntry dmo = Entry("Windows Media Video 9 Encoder DMO");
    dmo.dmoWrapper = true;
    VELDSCategoryEntry writer = Entry("MJPEG Writer OL", 0);
    writer.kind = VELDSCategoryEntry::Writer;
    VELDSCategoryEntry noBag = Entry("Without Property Bag");
    noBag.hasPropertyBag = false;
    VELDSCategoryEntry unbound = Entry("Cannot Bind");
    unbound.bindFails = true;
    // Nine entries go in and three must come out. The two entries of the same name both stay, so
    // names are not made unique, and the good entries behind the one without a property bag and
    // the one that cannot bind are still listed, so neither ends the enumeration.
    VELDSInstallVideoCompressorCategory({Entry("Motion JPEG A"), dmo, Entry("MJPEG Decoder OL"),
                                         writer, Entry(vfwName.c_str()), noBag, unbound,
                                         Entry("Motion JPEG A"), Entry("MJPEG Encoder OL")});

    VELMMediaMovieDX engine;
    const std::vector<std::string> expected = {"Motion JPEG A", "Motion JPEG A",
                                               "MJPEG Encoder OL"};
    VELListValVELUnicodeString names;
    // A name already in the list shows that the engine appends and does not clear what the caller
    // passed in.
    names.Append("before");
    EXPECT_EQ(engine.GetVideoCompressorList(names), 0);
    std::vector<std::string> appended = Names(names);
    ASSERT_FALSE(appended.empty());
    EXPECT_EQ(appended.front(), "before");
    // Taken off so that the rest can be compared as a whole. The assertion above makes sure there
    // is a first element to remove.
    appended.erase(appended.begin());
    EXPECT_EQ(appended, expected);
}

TEST_F(MovieDXTest, CompressorListOffersMotionJpegFirstAndNoFixedSizeEncoders) {
    VELMMediaMovieDX engine;
    VELListValVELUnicodeString list;
    engine.GetVideoCompressorList(list);
    const std::vector<std::string> names = Names(list);
    std::vector<std::string> preferred;
    for (const velplatform::Compressor& c : velplatform::PreferredCompressors())
        preferred.push_back(c.description);
    // One list for every place that offers compressors, in its order.
    EXPECT_EQ(names, preferred);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "MJPEG (Motion JPEG)");  // the default, index 0
    EXPECT_EQ(names[1], "MPEG-4 part 2");
    for (const std::string& name : names) {
        // Looks for a part of the name, so a longer description that contains one of these is
        // caught as well.
        for (const char* refused : {"H.261", "H.263", "AMV"})
            EXPECT_EQ(name.find(refused), std::string::npos) << name;
    }
}

// Every compressor the engine lists records at every track size it can be
// given: from 8 x 8 up, in multiples of 8 (the engine rounds down to them),
// staged at 320 x 240 beyond that.
TEST_F(MovieDXTest, EveryListedCompressorRecordsEveryTrackSize) {
    struct Size {
        int width, height;
    };
    // The sizes run from the smallest block through narrow and tall shapes up to the staging limit
    // itself. The last one, 651 x 489, is beyond that limit in both directions and comes out as
    // 320 x 240.
    const Size sizes[] = {{8, 8},     {16, 8},    {8, 16},    {24, 40},  {56, 72},
                          {168, 120}, {200, 120}, {320, 240}, {651, 489}};
    VELMMediaMovieDX lister;
    VELListValVELUnicodeString list;
    lister.GetVideoCompressorList(list);
    const std::vector<std::string> names = Names(list);
    ASSERT_FALSE(names.empty());
    for (size_t index = 0; index < names.size(); ++index) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(names[index] + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            VELMMediaMovieDX engine;
            const std::string movie = _tmp.File("sizes.avi");
            ASSERT_EQ(
                Record(engine, movie, size.width, size.height, 25, 2, static_cast<int>(index)), 0);
            // An index that names no compressor records uncompressed, and the size and frame
            // checks below would pass for that too. This makes sure the listed compressor was
            // really taken.
            ASSERT_NE(Access::Compressor(engine), nullptr);
            ASSERT_EQ(engine.CloseMovie(), 0);
            Probe probe;
            ASSERT_TRUE(ProbeMovie(movie, &probe));
            // Exceeding the limit in one direction is enough to stage at 320 x 240. A track of
            // exactly 320 x 240 keeps its size by the other branch.
            const bool staged = size.width > 320 || size.height > 240;
            EXPECT_EQ(probe.width, staged ? 320 : size.width / 8 * 8);
            EXPECT_EQ(probe.height, staged ? 240 : size.height / 8 * 8);
            EXPECT_EQ(probe.frames, 2);
        }
    }
}

TEST_F(MovieDXTest, CompressorListStopsWhenTheCategoryCannotBeEnumerated) {
    VELDSInstallVideoCompressorCategory({Entry("Motion JPEG A")});
    for (const char* operation :
         {"CoCreateInstance(CLSID_SystemDeviceEnum)", "ICreateDevEnum::CreateClassEnumerator"}) {
        SCOPED_TRACE(operation);
        VELPlatformFaults::Set(operation, E_FAIL);
        VELMMediaMovieDX engine;
        VELListValVELUnicodeString names;
        // A failed enumeration still returns 0, the same as the empty category below. The
        // difference is not visible to the caller, who just gets no names.
        EXPECT_EQ(engine.GetVideoCompressorList(names), 0);
        EXPECT_EQ(names.Size(), 0);
        VELPlatformFaults::Clear(operation);
    }
    // An empty category is no failure and lists nothing.
    VELDSInstallVideoCompressorCategory({});
    VELMMediaMovieDX engine;
    VELListValVELUnicodeString names;
    EXPECT_EQ(engine.GetVideoCompressorList(names), 0);
    EXPECT_EQ(names.Size(), 0);
}

std::u16string FriendlyNameOf(IBaseFilter* filter) {
    // The cast gives null both for a null pointer and for a filter of another kind, such as a
    // writer, so either one yields an empty name instead of a crash.
    auto* compressor = dynamic_cast<veldshow::CompressorFilter*>(filter);
    return compressor ? compressor->friendlyName : u"";
}

TEST_F(MovieDXTest, CompressorFromIndexFindsTheNamedFilterAndTheMjpegWriter) {
    VELDSCategoryEntry writer = Entry("MJPEG Writer OL", 0);
    writer.kind = VELDSCategoryEntry::Writer;
    VELDSCategoryEntry dmo = Entry("DMO Encoder");
    dmo.dmoWrapper = true;
    // Entries left out of the list take no index. The DMO entry stands second in the category, yet
    // index 1 is "Second" and not "DMO Encoder"; the writer at the end has no index either, so 3
    // is already out of range.
    VELDSInstallVideoCompressorCategory(
        {Entry("First"), dmo, Entry("Second"), Entry("MJPEG Encoder OL"), writer});
    VELMMediaMovieDX engine;  // list: First, Second, MJPEG Encoder OL

    struct Case {
        int index;
        const char16_t* name;  // null: no filter
    } cases[] = {
        {0, u"First"}, {1, u"Second"}, {2, u"MJPEG Encoder OL"}, {-1, nullptr}, {3, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        IBaseFilter* filter = engine.GetVideoCompressorFromIndex(c.index);
        if (!c.name) {
            EXPECT_EQ(filter, nullptr);
            continue;
        }
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(FriendlyNameOf(filter), c.name);
        // The filter comes with a reference that belongs to the caller, who has to give it back.
        filter->Release();
    }

    // Recording with "MJPEG Encoder OL" takes the writer filter too; another
    // compressor takes none.
    ASSERT_EQ(engine.CreateMovieFile(_tmp.File("a.avi").c_str(), 2), 0);
    EXPECT_EQ(FriendlyNameOf(Access::Compressor(engine)), u"MJPEG Encoder OL");
    ASSERT_NE(Access::Writer(engine), nullptr);
    auto* core = veldshow::CoreOf(Access::Writer(engine));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->kind, veldshow::FilterKind::Writer);
    // A second CreateMovieFile on the same engine starts over: the compressor is replaced, and the
    // writer taken for the previous choice is dropped.
    ASSERT_EQ(engine.CreateMovieFile(_tmp.File("b.avi").c_str(), 1), 0);
    EXPECT_EQ(FriendlyNameOf(Access::Compressor(engine)), u"Second");
    EXPECT_EQ(Access::Writer(engine), nullptr);
    // An index that names no compressor records uncompressed.
    ASSERT_EQ(engine.CreateMovieFile(_tmp.File("c.avi").c_str(), 7), 0);
    EXPECT_EQ(Access::Compressor(engine), nullptr);
}

// ---------------------------------------------------------------------------
// Staging

struct SizeCase {
    // Follows one size through the two steps: what the caller asks for, what the engine reports
    // after rounding, and what ends up in the staged bitmap.
    int trackWidth, trackHeight;
    int width, height;              // after rounding to multiples of 8
    int stagedWidth, stagedHeight;  // in the bitmap
};

TEST_F(MovieDXTest, TrackSizesRoundToEightAndLargeFramesStageAt320x240) {
    // On one thread each frame is staged by its own call (with more it is
    // handed over: see DirectShowStaging.FramesHandedOver*).
    velmtest::PoolThreads oneThread(1);
    // In the first case 642 x 483 rounds down to 640 x 480 and is then staged at 320 x 240. 328 x
    // 240 is too wide by one step of 8, and still both directions are set to the limit. 16 x 247
    // becomes 16 x 240, which is within the limit and stays.
    const SizeCase cases[] = {
        {642, 483, 640, 480, 320, 240}, {320, 240, 320, 240, 320, 240},
        {328, 240, 328, 240, 320, 240}, {100, 50, 96, 48, 96, 48},
        {330, 250, 328, 248, 320, 240}, {16, 247, 16, 240, 16, 240},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.trackWidth) + "x" + std::to_string(c.trackHeight));
        VELMMediaMovieDX engine;
        ASSERT_EQ(engine.CreateMovieFile(_tmp.File("m.avi").c_str(), -1), 0);
        VELMMediaVideoParameters* p = NewParameters(c.trackWidth, c.trackHeight, 25);
        ASSERT_EQ(engine.AddImageTrack(p), 0);
        p->Release();
        EXPECT_EQ(engine.GetImageWidth(), c.width);
        EXPECT_EQ(engine.GetImageHeight(), c.height);
        // Frames at the caller's track size are fitted to the rounded size
        // first.
        std::vector<unsigned char> rgba = Picture(c.trackWidth, c.trackHeight, 0);
        ASSERT_EQ(engine.AddImageFrame(rgba.data(), c.trackWidth, c.trackHeight, 4), 0);
        // Has to be read while the recording is open, because a successful CloseMovie removes the
        // staged files.
        std::vector<uint8_t> bmp = velmtest::ReadFile(Access::StagingPath(engine) + "test_0.bmp");
        ASSERT_GE(bmp.size(), 54u);
        // Offsets 18 and 22 of a bitmap file hold the width and height, and offset 2 holds the
        // size of the whole file.
        EXPECT_EQ(LE32(bmp, 18), uint32_t(c.stagedWidth));
        EXPECT_EQ(LE32(bmp, 22), uint32_t(c.stagedHeight));
        EXPECT_EQ(LE32(bmp, 2), 54u + uint32_t(c.stagedWidth * c.stagedHeight * 3));
        // No padding is counted. Bitmap rows are filled up to multiples of 4 bytes, and a width
        // that is a multiple of 8 already gives that at 3 bytes a pixel: 96 pixels make 288 bytes.
        EXPECT_EQ(bmp.size(), 54u + size_t(c.stagedWidth) * c.stagedHeight * 3);
    }
}

TEST_F(MovieDXTest, StagedBitmapHasTheExactHeaderAndTheCallersRows) {
    // On one thread each frame is staged by its own call (with more it is
    // handed over: see DirectShowStaging.FramesHandedOver*).
    velmtest::PoolThreads oneThread(1);
    // A height below 8 has to come through as 2 rather than be rounded down to nothing. The width
    // of 8 gives rows of 24 bytes, which need no padding.
    constexpr int kWidth = 8, kHeight = 2;
    VELMMediaMovieDX engine;
    ASSERT_EQ(engine.CreateMovieFile(_tmp.File("m.avi").c_str(), -1), 0);
    VELMMediaVideoParameters* p = NewParameters(kWidth, kHeight, 25);
    ASSERT_EQ(engine.AddImageTrack(p), 0);
    p->Release();
    std::vector<unsigned char> rgba = Picture(kWidth, kHeight, 1);
    ASSERT_EQ(engine.AddImageFrame(rgba.data(), kWidth, kHeight, 4), 0);

    // Small enough that the file size, 54 + 48 = 102, fits into one byte, so the other three size
    // bytes in the table below can be plain zeros.
    const uint32_t pixels = kWidth * kHeight * 3;  // 48
    std::vector<uint8_t> expected = {
        'B',
        'M',  // type
        uint8_t(54 + pixels),
        0,
        0,
        0,  // file size
        0,
        0,
        0,
        0,  // reserved
        54,
        0,
        0,
        0,  // offset of the pixels
        40,
        0,
        0,
        0,  // biSize
        kWidth,
        0,
        0,
        0,  // biWidth
        kHeight,
        0,
        0,
        0,  // biHeight
        1,
        0,  // biPlanes
        24,
        0,  // biBitCount
        0,
        0,
        0,
        0,  // biCompression: BI_RGB
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,  // the rest
    };
    ASSERT_EQ(expected.size(), 54u);
    // BGR in the caller's row order (the stored bottom row first).
    for (int i = 0; i < kWidth * kHeight; ++i) {
        expected.push_back(rgba[i * 4 + 2]);
        expected.push_back(rgba[i * 4 + 1]);
        expected.push_back(rgba[i * 4 + 0]);
    }
    const std::string dir = Access::StagingPath(engine);
    // Compares the complete file, so a surplus byte at the end or a padded row would fail as well
    // as a wrong value.
    EXPECT_EQ(velmtest::ReadFile(dir + "test_0.bmp"), expected);
}

TEST_F(MovieDXTest, StagingDirectoryIsPrivateAndInsideTheTemporaryDirectory) {
    VELMMediaMovieDX engine;
    ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 16, 16, 25, 3), 0);
    const std::vector<std::string> dirs = StagingDirectories(_tmp.path());
    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = _tmp.File(dirs[0]);
    EXPECT_EQ(Access::StagingPath(engine), dir + "/");
    struct stat st;
    // lstat does not follow links, so a symbolic link that leads to a directory would fail the
    // next check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masks off the file type bits and compares all nine permission bits: full access for the
    // owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(DirectoryEntries(dir),
              (std::vector<std::string>{"test_0.bmp", "test_1.bmp", "test_2.bmp"}));
    // Nothing is staged in the temporary directory itself.
    EXPECT_FALSE(velmtest::FileExists(_tmp.File("test_0.bmp")));
}

TEST_F(MovieDXTest, FilesPlantedInTheTemporaryDirectoryAreNotTouched) {
    // What another user could put where frames used to be staged: a file and
    // a link to a file of ours.
    ASSERT_TRUE(velmtest::WriteFile(_tmp.File("test_0.bmp"), {'p', 'l', 'a', 'n', 't'}));
    ASSERT_TRUE(velmtest::WriteFile(_tmp.File("victim"), {'k', 'e', 'e', 'p'}));
    // Two frames are recorded below, numbered 0 and 1, so each planted name matches one of them.
    // Writing through this link would change the contents of "victim", which is checked at the
    // end.
    ASSERT_EQ(symlink(_tmp.File("victim").c_str(), _tmp.File("test_1.bmp").c_str()), 0);

    VELMMediaMovieDX engine;
    ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 32, 16, 25, 2), 0);
    // Closing also deletes the staged frames by name, so the checks after it cover the deletion as
    // well as the writing.
    ASSERT_EQ(engine.CloseMovie(), 0);
    EXPECT_EQ(velmtest::ReadFile(_tmp.File("test_0.bmp")),
              (std::vector<uint8_t>{'p', 'l', 'a', 'n', 't'}));
    EXPECT_EQ(velmtest::ReadFile(_tmp.File("victim")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    Probe probe;
    ASSERT_TRUE(ProbeMovie(_tmp.File("m.avi"), &probe));
    EXPECT_EQ(probe.frames, 2);
}

// ---------------------------------------------------------------------------
// Timeline

struct Span {
    REFERENCE_TIME start, stop;
};

TEST_F(MovieDXTest, FramesGetOneTrackEachWithTimesInHundredNanoseconds) {
    VELMMediaMovieDX engine;
    ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 64, 48, 25, 3), 0);
    veldshow::TimelineNode* group = veldshow::NodeOf(Access::Group(engine));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->tracks.size(), 3u);

    // A second has 10,000,000 units of 100 nanoseconds, so a frame at 25 a second lasts 400,000.
    // Frame 2 runs from 800,000 to 1,200,000, and each frame starts exactly where the one before
    // it stops.
    const Span sources[] = {{0, 400000}, {400000, 800000}, {800000, 1200000}};
    const std::string dir = Access::StagingPath(engine);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        veldshow::TimelineNode* track = group->tracks[n];
        ASSERT_EQ(track->sources.size(), 1u);
        veldshow::TimelineNode* src = track->sources[0];
        EXPECT_EQ(src->start, sources[n].start);
        EXPECT_EQ(src->stop, sources[n].stop);
        // The times within the source equal those on the timeline; they do not start again at 0
        // for each bitmap.
        EXPECT_EQ(src->mediaStart, sources[n].start);
        EXPECT_EQ(src->mediaStop, sources[n].stop);
        EXPECT_EQ(src->stretch, RESIZEF_PRESERVEASPECTRATIO);
        EXPECT_EQ(veldshow::Utf8Of(src->mediaName), dir + "test_" + std::to_string(n) + ".bmp");
        if (n == 0) {
            EXPECT_TRUE(track->transitions.empty());
            continue;
        }
        // The wipe into frame n spans frame n - 1.
        ASSERT_EQ(track->transitions.size(), 1u);
        // The wipe sits on the track of the frame it leads to but covers the time of the frame
        // before: the one on track 1 runs from 0 to 400,000. Frame 0 has nothing before it and
        // therefore no wipe.
        veldshow::TimelineNode* wipe = track->transitions[0];
        EXPECT_EQ(wipe->start, sources[n - 1].start);
        EXPECT_EQ(wipe->stop, sources[n - 1].stop);
        EXPECT_TRUE(wipe->subObject == CLSID_DxtJpeg);
    }
    // Source names are validated once a transition is placed.
    EXPECT_EQ(VELPlatformFaults::Calls("IAMTimeline::ValidateSourceNames"), 2);
}

TEST_F(MovieDXTest, RateIsKeptAsTheNearestFraction) {
    // The start of the second frame is the frame length with its fraction cut off. At 30000/1001 a
    // frame lasts 333,666.67 units and gives 333666; at 1.5 it lasts 6,666,666.67 and gives
    // 6666666. The kept rate is compared as a double, so 25.9f simply widened, which is slightly
    // off 25.9, would not pass.
    struct Case {
        float rate;
        double kept;
        REFERENCE_TIME secondStart;
    } cases[] = {{25.0f, 25.0, 400000},
                 {29.97f, 30000.0 / 1001.0, 333666},
                 {25.9f, 25.9, 386100},
                 {1.5f, 1.5, 6666666}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        VELMMediaMovieDX engine;
        ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 16, 16, c.rate, 2), 0);
        EXPECT_DOUBLE_EQ(engine.GetImageRate(), c.kept);
        veldshow::TimelineNode* group = veldshow::NodeOf(Access::Group(engine));
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->tracks.size(), 2u);
        EXPECT_EQ(group->tracks[1]->sources[0]->start, c.secondStart);
    }
    // Below one frame a second no frame can be placed: the track is refused.
    VELMMediaMovieDX engine;
    VELMMediaVideoParameters* p = NewParameters(16, 16, 0.5f);
    EXPECT_EQ(engine.AddImageTrack(p), 1);
    p->Release();
}

// ---------------------------------------------------------------------------
// Recording

TEST_F(MovieDXTest, CloseMovieWithoutFramesWritesNothing) {
    VELMMediaMovieDX engine;
    ASSERT_EQ(Record(engine, _tmp.File("empty.avi"), 64, 48, 25, 0), 0);
    EXPECT_EQ(engine.CloseMovie(), 0);
    EXPECT_FALSE(velmtest::FileExists(_tmp.File("empty.avi")));
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
    // With nothing to render, CloseMovie reports success before it makes a render engine at all.
    EXPECT_EQ(VELPlatformFaults::Calls("CoCreateInstance(CLSID_RenderEngine)"), 0);
}

TEST_F(MovieDXTest, FortyFramesRenderIntoAnAviThatFfprobeAccepts) {
    VELMMediaMovieDX engine;
    const std::string movie = _tmp.File("forty.avi");
    ASSERT_EQ(Record(engine, movie, 352, 288, 25, 40), 0);
    EXPECT_EQ(DirectoryEntries(Access::StagingPath(engine)).size(), 40u);
    ASSERT_EQ(engine.CloseMovie(), 0);

    Probe probe;
    ASSERT_TRUE(ProbeMovie(movie, &probe));
    EXPECT_EQ(probe.frames, 40);
    EXPECT_EQ(probe.rate, "25/1");
    // Frames beyond 320 x 240 were staged at that size.
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 240);
    // The staged frames and their directory are gone, the recording is done.
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
    // -1 stands for no frame recorded, and a finished movie goes back to that state. This is why
    // the second CloseMovie succeeds and has nothing to do.
    EXPECT_EQ(Access::LastFrame(engine), -1);
    EXPECT_EQ(engine.CloseMovie(), 0);
}

TEST_F(MovieDXTest, RecordsThroughTheChosenCompressorWithItsKeyFrameRate) {
    VELDSCategoryEntry keyFrames = Entry("Key Frames Only", mmioFOURCC('M', 'J', 'P', 'G'));
    keyFrames.capabilities = CompressionCaps_CanKeyFrame;
    VELDSCategoryEntry more = Entry("Key Frames And Quality", mmioFOURCC('M', 'J', 'P', 'G'));
    more.capabilities = CompressionCaps_CanKeyFrame | CompressionCaps_CanQuality;
    VELDSInstallVideoCompressorCategory({keyFrames, more});

    // A compressor that reports key frames as its one capability gets the key frame rate set once.
    // The second entry reports quality as well, and for it the call is not made.
    struct Case {
        int index;
        int keyFrameRateCalls;
    } cases[] = {{0, 1}, {1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Sets the call counts back to zero, so each case counts its own calls. The installed
        // category stays in place, since the index still finds its compressor.
        VELPlatformFaults::Reset();
        VELMMediaMovieDX engine;
        const std::string movie = _tmp.File("mjpeg" + std::to_string(c.index) + ".avi");
        ASSERT_EQ(Record(engine, movie, 64, 48, 25, 10, c.index), 0);
        ASSERT_EQ(engine.CloseMovie(), 0);
        EXPECT_EQ(VELPlatformFaults::Calls("IAMVideoCompression::put_KeyFrameRate"),
                  c.keyFrameRateCalls);
        EXPECT_EQ(Access::Compressor(engine), nullptr);
        Probe probe;
        ASSERT_TRUE(ProbeMovie(movie, &probe));
        EXPECT_EQ(probe.codec, "mjpeg");
        EXPECT_EQ(probe.frames, 10);
        EXPECT_EQ(probe.rate, "25/1");
    }
}

TEST_F(MovieDXTest, MjpegEncoderRecordsThroughItsWriter) {
    VELDSCategoryEntry writer = Entry("MJPEG Writer OL", 0);
    writer.kind = VELDSCategoryEntry::Writer;
    VELDSInstallVideoCompressorCategory({Entry("MJPEG Encoder OL"), writer});
    VELMMediaMovieDX engine;
    const std::string movie = _tmp.File("writer.avi");
    ASSERT_EQ(Record(engine, movie, 64, 48, 25, 5, 0), 0);
    IBaseFilter* writerFilter = Access::Writer(engine);
    ASSERT_NE(writerFilter, nullptr);
    // CloseMovie gives up the engine's own hold on the writer. This extra reference keeps the
    // filter alive so that its file name can be read afterwards, and it is returned below.
    writerFilter->AddRef();
    ASSERT_EQ(engine.CloseMovie(), 0);
    EXPECT_EQ(Access::Writer(engine), nullptr);
    // The writer was given the movie's name.
    auto* sink = dynamic_cast<veldshow::FileSinkFilter*>(writerFilter);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(veldshow::Utf8Of(sink->fileName), movie);
    writerFilter->Release();
    Probe probe;
    ASSERT_TRUE(ProbeMovie(movie, &probe));
    EXPECT_EQ(probe.codec, "mjpeg");
    EXPECT_EQ(probe.frames, 5);
}

TEST_F(MovieDXTest, TwoRecordingsAtOnceKeepTheirOwnFrames) {
    constexpr int kFrames = 4;
    VELMMediaMovieDX red, blue;
    const std::string redMovie = _tmp.File("red.avi"), blueMovie = _tmp.File("blue.avi");
    ASSERT_EQ(red.CreateMovieFile(redMovie.c_str(), -1), 0);
    ASSERT_EQ(blue.CreateMovieFile(blueMovie.c_str(), -1), 0);
    VELMMediaVideoParameters* p = NewParameters(64, 48, 25);
    ASSERT_EQ(red.AddImageTrack(p), 0);
    ASSERT_EQ(blue.AddImageTrack(p), 0);
    p->Release();
    std::vector<unsigned char> redPixels = Flat(64, 48, 250, 10, 10);
    std::vector<unsigned char> bluePixels = Flat(64, 48, 10, 10, 250);
    // The two recordings take turns, so both stage a frame of the same number one after the other.
    // In a shared directory the second would overwrite the first, and the colours read back at the
    // end would show it.
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(red.AddImageFrame(redPixels.data(), 64, 48, 4), 0);
        ASSERT_EQ(blue.AddImageFrame(bluePixels.data(), 64, 48, 4), 0);
    }
    EXPECT_NE(Access::StagingPath(red), Access::StagingPath(blue));
    EXPECT_EQ(StagingDirectories(_tmp.path()).size(), 2u);
    ASSERT_EQ(red.CloseMovie(), 0);
    ASSERT_EQ(blue.CloseMovie(), 0);
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());

    struct Check {
        const std::string* movie;
        unsigned char r, b;
    } checks[] = {{&redMovie, 250, 10}, {&blueMovie, 10, 250}};
    VELMMediaMovieDX reader;
    for (const Check& c : checks) {
        ASSERT_EQ(reader.OpenMovie(c.movie->c_str()), 0);
        // Four recorded frames read at half the rate leave two to look at.
        for (int k = 0; k < reader.GetMovieNBFrames(); ++k) {
            unsigned char* frame = reader.GetImageFrame(k);
            ASSERT_NE(frame, nullptr);
            // Byte position of column 32 in row 24 of a picture 64 wide: (24 * 64 + 32) * 4 =
            // 6272. Channel 0 is red and channel 2 is blue in what the engine returns.
            const unsigned char* centre = frame + (24 * 64 + 32) * 4;
            EXPECT_NEAR(centre[0], c.r, 2) << *c.movie << " frame " << k;
            EXPECT_NEAR(centre[2], c.b, 2) << *c.movie << " frame " << k;
            // A returned frame belongs to the caller and is given back with free, not with delete.
            std::free(frame);
        }
    }
}

TEST_F(MovieDXTest, StagingDirectoryGoesWithTheEngineWhenTheMovieIsNotClosed) {
    {
        // The inner block ends the engine's life without CloseMovie, which leaves the removal of
        // the directory to its destructor.
        VELMMediaMovieDX engine;
        ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 16, 16, 25, 3), 0);
        EXPECT_EQ(StagingDirectories(_tmp.path()).size(), 1u);
    }
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
}

TEST_F(MovieDXTest, CopiesShareTheRecordingUntilTheLastOneCloses) {
    // Made on the heap so that it can be deleted while its copy is still in use.
    auto* original = new VELMMediaMovieDX();
    const std::string movie = _tmp.File("copied.avi");
    ASSERT_EQ(Record(*original, movie, 32, 32, 25, 3), 0);
    // Copying does not duplicate any files. Both engines refer to the same staging directory,
    // which must stay until the last of them is done with it.
    VELMMediaMovieDX copy(*original);
    EXPECT_EQ(Access::StagingPath(copy), Access::StagingPath(*original));
    delete original;
    // The frames the original staged are still there for the copy.
    EXPECT_EQ(StagingDirectories(_tmp.path()).size(), 1u);
    ASSERT_EQ(copy.CloseMovie(), 0);
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
    Probe probe;
    ASSERT_TRUE(ProbeMovie(movie, &probe));
    EXPECT_EQ(probe.frames, 3);

    // A reading graph shared by an assigned copy outlives the original.
    auto* reader = new VELMMediaMovieDX();
    ASSERT_EQ(reader->OpenMovie(movie.c_str()), 0);
    VELMMediaMovieDX assigned;
    assigned = *reader;
    delete reader;
    unsigned char* frame = assigned.GetImageFrame(0);
    EXPECT_NE(frame, nullptr);
    std::free(frame);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(MovieDXTest, OpenMovieReportsHalfTheRateAndReadsEverySecondFrame) {
    const std::string movie = MarkedMovie(10);
    ASSERT_FALSE(movie.empty());
    VELMMediaMovieDX engine;
    ASSERT_EQ(engine.OpenMovie(movie.c_str()), 0);
    EXPECT_EQ(engine.GetImageWidth(), 64);
    EXPECT_EQ(engine.GetImageHeight(), 48);
    EXPECT_DOUBLE_EQ(engine.GetImageRate(), 12.5);
    // Ten seconds at 25 frames a second make 250 frames, and every second one makes 125.
    EXPECT_EQ(engine.GetMovieNBFrames(), 125);

    // Index k is the stream's frame 2k: index 1 is the frame at 0.08 s.
    struct Case {
        int index;
        int streamFrame;
    } cases[] = {{0, 0}, {1, 2}, {5, 10}, {2, 4}, {124, 248}};
    // Past the last frame there is none, however often it is asked for.
    for (int index : {125, 126, 125, 1000, -1})
        EXPECT_EQ(engine.GetImageFrame(index), nullptr) << index;
    // These reads come after the refused indexes on the same engine, so asking past the end must
    // not spoil later reading. The order 5, then 2, then 124 also asks for a step backwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        unsigned char* frame = engine.GetImageFrame(c.index);
        ASSERT_NE(frame, nullptr);
        // Repeats the formula MarkedMovie used. Stream frame 10 has level 80, and frame 248 has
        // 248 mod 32 = 24, so level 192.
        const unsigned char level = static_cast<unsigned char>((c.streamFrame % 32) * 8);
        // Rows come bottom first: the white half, then the marked half.
        const unsigned char* bottom = frame;
        // The buffer runs from the bottom of the picture upwards, so row 47, its last, is the
        // picture's top row and lies in the marked half.
        const unsigned char* top = frame + size_t(47) * 64 * 4;
        EXPECT_EQ(bottom[0], 255);
        EXPECT_EQ(top[0], level);
        EXPECT_EQ(top[1], level);
        EXPECT_EQ(top[2], level);
        EXPECT_EQ(top[3], 0);  // alpha
        std::free(frame);
    }
}

TEST_F(MovieDXTest, ReadsBackWhatItRecorded) {
    VELMMediaMovieDX engine;
    const std::string movie = _tmp.File("round.avi");
    ASSERT_EQ(Record(engine, movie, 64, 48, 25, 8), 0);
    ASSERT_EQ(engine.CloseMovie(), 0);
    ASSERT_EQ(engine.OpenMovie(movie.c_str()), 0);
    EXPECT_EQ(engine.GetImageWidth(), 64);
    EXPECT_EQ(engine.GetImageHeight(), 48);
    EXPECT_DOUBLE_EQ(engine.GetImageRate(), 12.5);
    EXPECT_EQ(engine.GetMovieNBFrames(), 4);
    EXPECT_EQ(engine.GetImageFrame(4), nullptr);     // the count is 4
    unsigned char* frame = engine.GetImageFrame(3);  // the stream's frame 6
    ASSERT_NE(frame, nullptr);
    std::vector<unsigned char> expected = Picture(64, 48, 6);
    // Read at the start of frame 6, where the wipe into frame 7 (which spans
    // frame 6) has not begun: the frame as it was recorded.
    int far = 0;
    // Counts the channels that are off by more than 2. Frame 7 would differ by 5 in red and 3 in
    // green, so reading the neighbour would be noticed. The two buffers are compared at equal
    // positions: rows come back in the order in which they were handed in.
    for (size_t i = 0; i < expected.size(); i += 4) {
        for (int ch = 0; ch < 3; ++ch)
            far += std::abs(int(frame[i + ch]) - int(expected[i + ch])) > 2;
    }
    EXPECT_EQ(far, 0);
    std::free(frame);
}

TEST_F(MovieDXTest, OpenMovieRefusesMissingAndNonMovieFiles) {
    // The name ends like a movie and the file can be read, so the refusal has to come from its
    // content.
    ASSERT_TRUE(velmtest::WriteFile(_tmp.File("text.avi"), {'n', 'o', 't', ' ', 'a', 'v', 'i'}));
    VELMMediaMovieDX engine;
    EXPECT_EQ(engine.OpenMovie(_tmp.File("missing.avi").c_str()), 1);
    EXPECT_EQ(engine.OpenMovie(_tmp.File("text.avi").c_str()), 1);
    EXPECT_EQ(engine.GetImageFrame(0), nullptr);
}

// ---------------------------------------------------------------------------
// Failures of the platform steps

struct FaultCase {
    const char* operation;
    // Picks out one of several calls to the same operation. A value of 2 lets two calls pass and
    // fails the third.
    int skip;  // calls that pass before the failing one
};

TEST_F(MovieDXTest, AddImageTrackFailsWithEveryStep) {
    const FaultCase cases[] = {
        {"CoCreateInstance(CLSID_AMTimeline)", 0},
        {"IAMTimeline::CreateEmptyNode", 0},
        {"IAMTimelineGroup::SetMediaType", 0},
        {"IAMTimeline::AddGroup", 0},
    };
    VELMMediaMovieDX engine;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.operation);
        // The fault hits a single call, so the first attempt below fails and the second, with the
        // same parameters, must succeed. One engine goes through all the cases, so the later ones
        // also start on an engine that already has a track.
        VELPlatformFaults::SetOnce(c.operation, E_FAIL, c.skip);
        VELMMediaVideoParameters* p = NewParameters(64, 48, 25);
        EXPECT_EQ(engine.AddImageTrack(p), 1);
        EXPECT_EQ(engine.AddImageTrack(p), 0);
        p->Release();
    }
    EXPECT_EQ(engine.AddImageTrack(nullptr), 1);
}

// A frame after the first makes three timeline nodes in a fixed order: track, source, transition.
// The same operation therefore appears in the table with skips of 0, 1 and 2. The times are set
// for the source first and then for the transition, which explains the skip of 1 there.
TEST_F(MovieDXTest, AddImageFrameFailsWithEveryStepAndKeepsCounting) {
    // Each fault hits the second frame: its track, source or transition.
    const FaultCase cases[] = {
        {"IAMTimeline::CreateEmptyNode", 0},  // the track
        {"IAMTimelineComp::VTrackInsBefore", 0},
        {"IAMTimeline::CreateEmptyNode", 1},  // the source
        {"IAMTimelineObj::SetStartStop", 0},  // the source's times
        {"IAMTimelineSrc::SetMediaTimes", 0},
        {"IAMTimelineSrc::SetMediaName", 0},
        {"IAMTimelineSrc::SetStretchMode", 0},
        {"IAMTimelineTrack::SrcAdd", 0},
        {"IAMTimeline::CreateEmptyNode", 2},  // the transition
        {"IAMTimelineObj::SetSubObjectGUID", 0},
        {"IAMTimelineObj::SetStartStop", 1},  // the transition's times
        {"IAMTimelineTransable::TransAdd", 0},
        {"IAMTimeline::ValidateSourceNames", 0},
    };
    std::vector<unsigned char> rgba = Picture(32, 16, 0);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " skip " + std::to_string(c.skip));
        VELMMediaMovieDX engine;
        // One good frame comes first because frame 0 gets no transition; the faults aimed at the
        // transition could not strike without it.
        ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 32, 16, 25, 1), 0);
        VELPlatformFaults::SetOnce(c.operation, E_FAIL, c.skip);
        EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 1);
        // Makes sure nothing of the fault is left that could strike the next frame.
        VELPlatformFaults::Clear(c.operation);
        // The failed frame still took number 1; the next one is number 2.
        EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 0);
        EXPECT_EQ(Access::LastFrame(engine), 2);
        veldshow::TimelineNode* group = veldshow::NodeOf(Access::Group(engine));
        ASSERT_NE(group, nullptr);
        ASSERT_FALSE(group->tracks.empty());
        veldshow::TimelineNode* last = group->tracks.back();
        ASSERT_EQ(last->sources.size(), 1u);
        // The number lost to the failed frame keeps its place in time: frame 2 starts at 2 *
        // 400,000 and does not move up into the gap.
        EXPECT_EQ(last->sources[0]->start, 800000);
    }
}

TEST_F(MovieDXTest, AddImageFrameRefusesBadInput) {
    // On one thread each frame is staged by its own call (with more it is
    // handed over: see DirectShowStaging.FramesHandedOver*).
    velmtest::PoolThreads oneThread(1);
    VELMMediaMovieDX engine;
    std::vector<unsigned char> rgba = Picture(32, 16, 0);
    // No track yet.
    EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 1);
    // Zero frames: this just gives the engine the track it lacked above, so the refusals that
    // follow are due to the arguments.
    ASSERT_EQ(Record(engine, _tmp.File("m.avi"), 32, 16, 25, 0), 0);
    EXPECT_EQ(engine.AddImageFrame(nullptr, 32, 16, 4), 1);
    EXPECT_EQ(engine.AddImageFrame(rgba.data(), 0, 16, 4), 1);
    EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, -1, 4), 1);
    // A smaller frame is fitted to the track.
    std::vector<unsigned char> small = Picture(8, 8, 0);
    EXPECT_EQ(engine.AddImageFrame(small.data(), 8, 8, 4), 0);
    // Asks for the number of the last frame instead of assuming one, so the check does not depend
    // on whether the refused calls used up numbers.
    std::vector<uint8_t> bmp = velmtest::ReadFile(
        Access::StagingPath(engine) + "test_" + std::to_string(Access::LastFrame(engine)) + ".bmp");
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(LE32(bmp, 18), 32u);
    EXPECT_EQ(LE32(bmp, 22), 16u);
}

TEST_F(MovieDXTest, CloseMovieFailsWithEveryStepAndSucceedsLater) {
    // The compressor has to report key frames as its one capability; otherwise put_KeyFrameRate
    // would not be called and the fault set on it would not strike.
    VELDSCategoryEntry keyFrames = Entry("Key Frames Only");
    keyFrames.capabilities = CompressionCaps_CanKeyFrame;
    VELDSInstallVideoCompressorCategory({keyFrames});
    const FaultCase cases[] = {
        {"CoCreateInstance(CLSID_RenderEngine)", 0}, {"IRenderEngine::SetDynamicReconnectLevel", 0},
        {"IRenderEngine::SetTimelineObject", 0},     {"IRenderEngine::ConnectFrontEnd", 0},
        {"IRenderEngine::GetFilterGraph", 0},        {"IAMVideoCompression::put_KeyFrameRate", 0},
        {"ICaptureGraphBuilder2::RenderStream", 0},  {"IMediaControl::Run", 0},
        {"IMediaEvent::WaitForCompletion", 0},       {"IMediaControl::Stop", 0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.operation);
        VELMMediaMovieDX engine;
        const std::string movie = _tmp.File("retry.avi");
        ASSERT_EQ(Record(engine, movie, 32, 16, 25, 3, 0), 0);
        ASSERT_NE(Access::Compressor(engine), nullptr);
        // A fault for one call lets the first CloseMovie fail at that step while the second can go
        // through, without the frames being recorded again.
        VELPlatformFaults::SetOnce(c.operation, E_FAIL, c.skip);
        EXPECT_EQ(engine.CloseMovie(), 1);
        // The recording stays pending with its staged frames and compressor.
        EXPECT_EQ(Access::LastFrame(engine), 2);
        EXPECT_EQ(DirectoryEntries(Access::StagingPath(engine)).size(), 3u);
        EXPECT_NE(Access::Compressor(engine), nullptr);
        // A later attempt renders it.
        ASSERT_EQ(engine.CloseMovie(), 0);
        EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
        Probe probe;
        ASSERT_TRUE(ProbeMovie(movie, &probe));
        EXPECT_EQ(probe.frames, 3);
        EXPECT_EQ(probe.codec, "mjpeg");
    }
}

// Recording itself succeeds, since the movie file is written when CloseMovie renders. That is
// where /dev/full, which refuses every write for lack of space, makes it fail.
TEST_F(MovieDXTest, CloseMovieFailsWhenTheMovieCannotBeCompleted) {
    VELMMediaMovieDX engine;
    // A device that takes no byte: nothing of the movie reaches it.
    ASSERT_EQ(Record(engine, "/dev/full", 32, 16, 25, 3), 0);
    EXPECT_EQ(engine.CloseMovie(), 1);
    EXPECT_EQ(engine.GetLastFailureCode(), AVIERR_FILEWRITE);
    EXPECT_EQ(std::string(engine.GetLastFailure()),
              "rendering 3 frames of 32 x 16 uncompressed failed: the movie file cannot be "
              "written (0x8004406E)");
    // The recording stays pending with its staged frames.
    EXPECT_EQ(Access::LastFrame(engine), 2);
    // A failed render keeps the staged files so that the close can be tried again, or the frames
    // dropped by a new CreateMovieFile.
    EXPECT_EQ(DirectoryEntries(Access::StagingPath(engine)).size(), 3u);
}

TEST_F(MovieDXTest, CloseMovieSaysWhyTheRenderFailed) {
    // An encoder of fixed sizes, which no category of this library offers.
    VELDSInstallVideoCompressorCategory({Entry("Fixed Size", mmioFOURCC('H', '2', '6', '1'))});
    VELMMediaMovieDX engine;
    EXPECT_STREQ(engine.GetLastFailure(), "");
    EXPECT_EQ(engine.GetLastFailureCode(), 0);
    // The recording is accepted although H.261 allows just a few fixed picture sizes and 40 x 24
    // is not among them. The compressor sees the frames when CloseMovie renders, so the refusal
    // appears there.
    ASSERT_EQ(Record(engine, _tmp.File("refused.avi"), 40, 24, 25, 2, 0), 0);
    EXPECT_EQ(engine.CloseMovie(), 1);
    EXPECT_EQ(engine.GetLastFailureCode(), AVIERR_COMPRESSOR);
    EXPECT_EQ(std::string(engine.GetLastFailure()),
              "rendering 2 frames of 40 x 24 through \"Fixed Size\" failed: the compressor "
              "refuses the frames (0x80044070)");
    // A step of the platform that fails says which.
    VELPlatformFaults::SetOnce("CoCreateInstance(CLSID_RenderEngine)", E_FAIL);
    // The two frames are still pending after the first failure, so this close tries to render
    // again. It stops earlier this time, and its message and code replace the previous ones.
    EXPECT_EQ(engine.CloseMovie(), 1);
    EXPECT_EQ(std::string(engine.GetLastFailure()),
              "the render engine cannot be made: platform result 0x80004005");
    EXPECT_EQ(engine.GetLastFailureCode(), E_FAIL);
    // The next movie forgets the failure and the frames it left pending:
    // closing it without frames writes nothing.
    VELMMediaMovieDX good;
    ASSERT_EQ(Record(good, "/dev/full", 32, 16, 25, 1), 0);
    EXPECT_EQ(good.CloseMovie(), 1);
    // A frame is still pending from the failed close. Naming a new movie drops it together with
    // the failure text and code, so the close below finds no frames and writes no file.
    ASSERT_EQ(good.CreateMovieFile(_tmp.File("good.avi").c_str(), -1), 0);
    EXPECT_STREQ(good.GetLastFailure(), "");
    EXPECT_EQ(good.GetLastFailureCode(), 0);
    EXPECT_EQ(good.CloseMovie(), 0);
    EXPECT_FALSE(velmtest::FileExists(_tmp.File("good.avi")));
}

TEST_F(MovieDXTest, OpenMovieFailsWithEveryStepAndOpensLater) {
    const std::string movie = MarkedMovie(1);
    ASSERT_FALSE(movie.empty());
    // Filters are added to the graph twice, first the colour filter and then the sample grabber,
    // hence AddFilter with skips of 0 and 1.
    const FaultCase cases[] = {
        {"IMediaControl::Stop", 0},        {"CoCreateInstance(CLSID_Colour)", 0},
        {"IGraphBuilder::AddFilter", 0},   {"CoCreateInstance(CLSID_SampleGrabber)", 0},
        {"IGraphBuilder::AddFilter", 1},   {"ISampleGrabber::SetMediaType", 0},
        {"IGraphBuilder::RenderFile", 0},  {"ISampleGrabber::SetBufferSamples", 0},
        {"ISampleGrabber::SetOneShot", 0}, {"IMediaSeeking::SetPositions", 0},
        {"IVideoWindow::put_AutoShow", 0}, {"IVideoWindow::put_Visible", 0},
        {"IMediaControl::Run", 0},         {"IMediaEvent::WaitForCompletion", 0},
        {"IMediaSeeking::GetDuration", 0}, {"ISampleGrabber::GetConnectedMediaType", 0},
    };
    // One engine for all cases, so each failed attempt after the first meets an engine with a
    // movie already open, and each repeat has to clean up after a half-finished opening.
    VELMMediaMovieDX engine;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " skip " + std::to_string(c.skip));
        VELPlatformFaults::SetOnce(c.operation, E_FAIL, c.skip);
        EXPECT_EQ(engine.OpenMovie(movie.c_str()), 1);
        VELPlatformFaults::Clear(c.operation);
        ASSERT_EQ(engine.OpenMovie(movie.c_str()), 0);
        // Half of 25 is 12.5, and the half frame is cut off.
        EXPECT_EQ(engine.GetMovieNBFrames(), 12);  // 25 frames at half rate
    }
}

TEST_F(MovieDXTest, GetImageFrameFailsWithEveryStep) {
    const std::string movie = MarkedMovie(1);
    ASSERT_FALSE(movie.empty());
    // The steps that a single read goes through after the movie is open. Any one of them failing
    // must give null rather than a frame left over from an earlier read.
    const char* operations[] = {
        "IMediaSeeking::SetPositions",
        "IVideoWindow::put_AutoShow",
        "IVideoWindow::put_Visible",
        "IMediaEvent::WaitForCompletion",
        "ISampleGrabber::GetConnectedMediaType",
        "ISampleGrabber::GetCurrentBuffer",
    };
    VELMMediaMovieDX engine;
    EXPECT_EQ(engine.GetImageFrame(0), nullptr);  // nothing open
    ASSERT_EQ(engine.OpenMovie(movie.c_str()), 0);
    for (const char* operation : operations) {
        SCOPED_TRACE(operation);
        VELPlatformFaults::SetOnce(operation, E_FAIL);
        EXPECT_EQ(engine.GetImageFrame(1), nullptr);
        // The same index is asked for again, so a failed read must leave the graph able to serve
        // the next one.
        unsigned char* frame = engine.GetImageFrame(1);
        EXPECT_NE(frame, nullptr);
        // The check above does not end the test when it fails, and free accepts null, so this line
        // holds in either case.
        std::free(frame);
    }
}

}  // namespace
