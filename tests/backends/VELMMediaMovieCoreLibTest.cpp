// The concrete codec: format table and engine codes, dispatch, name and
// index rules of CreateMovieFile, error numbers and messages, the sticky
// error, and the Video for Windows path (stream header, options, input
// format, size limit, frame count and reading by index).
#include "backends/VELMMediaMovieCoreLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieDX.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELRecord.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "support/CoreLibTestAccess.h"
#include "support/PlatformTestSupport.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

using Access = VELMMediaMovieCoreLibTestAccess;
using velmtest::TempDir;

namespace {

// The code is four characters long, so "DIB " needs its trailing blank. It is kept as int because
// the codec's getters and the track's SetCodec are compared with and fed int; tests cast back to
// uint32_t where they fill an AVICOMPRESSOPTIONS or COMPVARS.
constexpr int kDIB = static_cast<int>(mmioFOURCC('D', 'I', 'B', ' '));
constexpr int kMJPG = static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'));

using velmtest::Releaser;
using CoreLibPtr = std::unique_ptr<VELMMediaMovieCoreLib, Releaser>;
using velmtest::ParametersPtr;

// A new codec is not independent of what ran before: it starts with the format index of the last
// movie created and clears the rounding to eight. Tests therefore set shared state before or after
// this call with care. Leaving scope ends the codec through Releaser, which also completes a movie
// still open.
CoreLibPtr NewCodec() {
    return CoreLibPtr(new VELMMediaMovieCoreLib());
}

// Code 0 asks for no compressor. The recording then takes the one chosen in the dialog if there is
// one, and otherwise stores uncompressed "DIB " frames.
ParametersPtr Track(int width, int height, float rate, int code = 0,
                    VELMovieImageCompScheme scheme = VELMovieCompSchemeDefault) {
    ParametersPtr parameters(new VELMMediaVideoParameters());
    parameters->SetSize(width, height);
    parameters->SetRate(rate);
    parameters->SetCodec(code);
    parameters->SetImageCompScheme(scheme);
    return parameters;
}

// Red, green and blue equal in both RGBA buffers.
bool SameRGB(const unsigned char* a, const unsigned char* b, size_t pixels) {
    // The fourth byte is left out because decoded frames come back with alpha 0, whatever the
    // recorded picture held there. The comparison is exact, so it suits uncompressed movies and
    // not Motion-JPEG ones.
    for (size_t i = 0; i < pixels; ++i) {
        if (std::memcmp(a + 4 * i, b + 4 * i, 3) != 0)
            return false;
    }
    return true;
}

// The codec's lists count from 1. A null list gives the same "" as an empty one, so a test that
// needs to tell them apart has to look at the pointer itself.
std::string Names(const VELListValVELUnicodeString* list) {
    std::string text;
    for (int i = 1; list && i <= list->Size(); ++i)
        text += (i > 1 ? "|" : "") + (*list)[i].str();
    return text;
}

// ffprobe's view of the first video stream: "codec WxH rate frames", or
// empty when ffprobe refuses the file.
std::string Probe(const std::string& file) {
    // -count_frames makes ffprobe read the whole stream, so the last field is the number of frames
    // really found and not what a header claims. The csv form without a section name gives one
    // comma-separated line, for instance "rawvideo,64,48,25/1,4", which the tests compare as a
    // whole.
    std::string out;
    const int status = velmtest::Run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of", "csv=p=0", file},
        &out);
    if (status != 0)
        return "";
    // The line end goes, or no comparison with an expected line would match.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Packet sizes of the first video stream, as ffprobe reads them.
std::vector<int> PacketSizes(const std::string& file) {
    // The exit status is not looked at: when ffprobe fails and prints nothing, the result is an
    // empty list, and it is the caller's comparison of sizes or counts that notices.
    std::string out;
    velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=size", "-of", "csv=p=0", file},
                  &out);
    std::vector<int> sizes;
    size_t start = 0;
    while (start < out.size()) {
        // A last line without a line end runs to the end of the text; start then becomes one past
        // the size and the loop stops. Empty lines add nothing, and atoi stops at whatever follows
        // the digits.
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (end > start)
            sizes.push_back(std::atoi(out.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return sizes;
}

// Platform answers, recorder and settings back to their defaults around
// every test; DirectShow counts as available unless a test says otherwise.
class CoreLibTest : public ::testing::Test {
  protected:
    // Several tests also call this by hand at the top of a loop, so that each case starts without
    // the faults, platform version, rounding and size limit the case before it left behind. All of
    // that is shared by every codec and outlives any one of them.
    void SetUp() override {
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
        Access::SetLastFormatIdx(1);
        Access::SetRoundTo8(0);
        Access::SetSizeLimit(VELMMediaMovieCoreLib::kMovieSizeLimit);
    }
    // The recorder pointer and the DirectShow answer live outside the fixture, so they are dropped
    // here as well; otherwise the next test to build a codec would get this test's formats and
    // names.
    void TearDown() override {
        VELPlatformFaults::Reset();
        velseams::ForgetDirectShowOperatingSystemAnswer();
        VELRecord::SetMain(nullptr);
        VELSetOperatingSystemFamily(0);
        Access::SetLastFormatIdx(1);
        Access::SetRoundTo8(0);
        Access::SetSizeLimit(VELMMediaMovieCoreLib::kMovieSizeLimit);
    }

    // DirectShow not available: an operating system older than 6.1.
    static void WithoutDirectShow() {
        // The answer about the operating system is remembered once asked, so setting a version
        // alone would change nothing. It has to be forgotten after the new version is set, and
        // before the codec under test is built.
        VELPlatformFaults::SetOperatingSystemVersion(6, 0, 1);
        velseams::ForgetDirectShowOperatingSystemAnswer();
    }

    // Records `frames` frames through the Video for Windows format; 0 when
    // every step passed.
    static int RecordVfw(VELMMediaMovieCoreLib& codec, const std::string& file, int width,
                         int height, int frames, int code = kDIB, float rate = 25.0f) {
        // The number returned names the step that failed: 1 creating the file, 2 the track, 3 a
        // frame, 4 the close. Tests use it to tell a write refused during recording (3) from a
        // failure that shows up at the end (4). After a failed step nothing more is called, so the
        // codec is left exactly as the failure left it.
        if (!codec.CreateMovieFile(file.c_str(), 1))
            return 1;
        if (codec.AddImageTrack(Track(width, height, rate, code).get()) != 0)
            return 2;
        // Frame f carries picture f, so a reader can check both content and order by building the
        // same picture again.
        for (int f = 0; f < frames; ++f) {
            const std::vector<unsigned char> picture = velmtest::RgbaPicture(width, height, f);
            if (codec.AddImageFrame(picture.data(), width, height, 4, f, 1, nullptr) != 0)
                return 3;
        }
        return codec.CloseMovie(nullptr) == 0 ? 0 : 4;
    }

    TempDir dir;
};

// ---------------------------------------------------------------------------
// Format table and engine codes

struct TableCase {
    // One arrangement of the conditions that shape the format table (DirectShow, recorder mode,
    // system family) and what the codec must then offer. Names and suffixes are joined with "|" as
    // Names gives them.
    const char* what;
    bool directShow;
    VELRecord::Mode recorder;
    uint16_t family;
    const char* names;
    const char* suffixes;
    std::vector<std::pair<int, int>> engines;  // format index -> engine code
};

// A format index is a position in the offered list, while the engine code says who does the work,
// and the two drift apart as entries drop out. Without DirectShow index 2 is the generic AVI,
// engine 98, instead of engine 2; without the generic AVI index 3 is the still image, engine 99.
// Index 100 stands for engine 1 throughout, and numbers outside the list, such as 0, 7 or 98, come
// back unchanged.
TEST_F(CoreLibTest, FormatTableAndEngineCodes) {
    const std::vector<TableCase> cases = {
        {"with DirectShow",
         true,
         VELRecord::None,
         0,
         "VFW Codec|DirectShow Filter|Generic AVI|Still Image Capture",
         ".avi|.mpg|.avi|.jpg",
         {{1, 1}, {2, 2}, {3, 98}, {4, 99}, {100, 1}, {0, 0}, {7, 7}}},
        {"without DirectShow",
         false,
         VELRecord::None,
         0,
         "VFW Codec|Generic AVI|Still Image Capture",
         ".avi|.avi|.jpg",
         {{1, 1}, {2, 98}, {3, 99}, {100, 1}, {98, 98}, {99, 99}}},
        {"capturing, with DirectShow",
         true,
         VELRecord::Capture,
         0,
         "Microsoft AVI|Microsoft MPEG|Generic AVI|Still Image Capture",
         ".avi|.mpg|.avi|.jpg",
         {{1, 1}, {2, 2}, {3, 98}, {4, 99}}},
        {"replaying, without DirectShow",
         false,
         VELRecord::Replay,
         0,
         "Microsoft AVI|Generic AVI|Still Image Capture",
         ".avi|.avi|.jpg",
         {{1, 1}, {2, 98}, {3, 99}}},
        {"no generic AVI on this system family",
         true,
         VELRecord::None,
         1,
         "VFW Codec|DirectShow Filter|Still Image Capture",
         ".avi|.mpg|.jpg",
         {{1, 1}, {2, 2}, {3, 99}}},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have switched DirectShow off or changed the system family; both must
        // be back to their defaults before this case applies its own.
        SetUp();
        if (!c.directShow)
            WithoutDirectShow();
        // The recorder and the family are set before the codec is built, because the constructor
        // builds the table from them.
        VELRecord recorder(c.recorder);
        VELRecord::SetMain(&recorder);
        VELSetOperatingSystemFamily(c.family);
        CoreLibPtr codec = NewCodec();
        EXPECT_EQ(Access::DirectShowAvailable(*codec), c.directShow ? 1 : 0);
        EXPECT_EQ(Names(codec->GetAvailableFormats()), c.names);
        EXPECT_EQ(Names(codec->GetAvailableSuffixes()), c.suffixes);
        // Counts the formats that come from the platform and leaves the built-in ones out: with
        // DirectShow it is 2 whether the list has four entries or, without the generic AVI, three.
        EXPECT_EQ(Access::PlatformCount(*codec), c.directShow ? 2 : 1);
        EXPECT_EQ(codec->GetFastInternalCompressionExtension(), ".avi");
        for (const auto& [index, engine] : c.engines)
            EXPECT_EQ(Access::Engine(*codec, index), engine) << "format index " << index;
        // The recorder is a local of this pass, so the global pointer must be cleared before it
        // goes out of scope.
        VELRecord::SetMain(nullptr);
    }
}

TEST_F(CoreLibTest, OldVideoForWindowsWithoutDirectShowBuildsNoTable) {
    WithoutDirectShow();
    // The version is carried in the upper half of the number: 0x01090000 is 1.9, and that half,
    // 0x0109, is the 265 the message gives as return code.
    VELPlatformFaults::SetVideoForWindowsVersion(0x01090000);
    CoreLibPtr codec = NewCodec();
    EXPECT_EQ(codec->GetAvailableFormats(), nullptr);
    EXPECT_EQ(codec->GetAvailableSuffixes(), nullptr);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1001);
    EXPECT_STREQ(codec->GetLastErrorMsg(), "VFW :1001 (RC:265)");
    // The constructor's error is sticky like any other, so opening is refused with the general
    // 1999 and the format has no name.
    EXPECT_EQ(codec->OpenMovie(dir.File("any.avi").c_str()), 1999);
    EXPECT_EQ(codec->GetMovieFormat(), nullptr);

    // Version 1.10 is enough; with DirectShow the version is not asked.
    SetUp();
    WithoutDirectShow();
    VELPlatformFaults::SetVideoForWindowsVersion(0x010A0000);
    EXPECT_EQ(Names(NewCodec()->GetAvailableFormats()),
              "VFW Codec|Generic AVI|Still Image Capture");
    SetUp();
    VELPlatformFaults::SetVideoForWindowsVersion(0x01000000);
    // Taking the count before and comparing it after building the codec proves the version was not
    // asked for, which a mere success would not.
    const int asked = VELPlatformFaults::Calls("VideoForWindowsVersion");
    CoreLibPtr withDirectShow = NewCodec();
    EXPECT_EQ(VELPlatformFaults::Calls("VideoForWindowsVersion"), asked);
    EXPECT_EQ(withDirectShow->GetLastErrorNumber(), 0);
    EXPECT_EQ(withDirectShow->GetAvailableFormats()->Size(), 4);
}

TEST_F(CoreLibTest, MovieFormatNamesAndFastCompression) {
    struct Case {
        int index;
        VELRecord::Mode recorder;
        const char* format;
        int fast;
    };
    // The fast-compression answer belongs to the engine, not the name: the AVI formats say 1,
    // DirectShow and still images 0. An index that names no format, such as 9, is answered as if
    // it were the first.
    const std::vector<Case> cases = {
        {1, VELRecord::None, "VFW Codec", 1},
        {1, VELRecord::Capture, "Microsoft AVI", 1},
        {2, VELRecord::None, "DirectShow Filter", 0},
        {2, VELRecord::Replay, "Microsoft MPEG", 0},
        {3, VELRecord::None, "Audio Video Interlaced (AVI) Format", 1},
        {4, VELRecord::None, "Still Image Format", 0},
        {100, VELRecord::None, "VFW Codec", 1},
        {9, VELRecord::None, "VFW Codec", 1},  // names no format
    };
    // The codec is built before any recorder is set, so a change from "VFW Codec" to "Microsoft
    // AVI" below shows that the name is picked at the time of the call and not stored by the
    // constructor.
    CoreLibPtr codec = NewCodec();
    for (const Case& c : cases) {
        VELRecord recorder(c.recorder);
        VELRecord::SetMain(&recorder);
        codec->SetMovieFormatIdx(c.index);
        EXPECT_STREQ(codec->GetMovieFormat(), c.format) << "format index " << c.index;
        EXPECT_EQ(codec->IsFastInternalCompressionSupported(0), c.fast) << "index " << c.index;
        // Index 0 above meant the current format. With the still image now current, whose answer
        // is 0, a 1 for the AVI indexes can come only from the index passed in.
        codec->SetMovieFormatIdx(4);
        EXPECT_EQ(codec->IsFastInternalCompressionSupported(c.index), c.fast) << c.index;
        VELRecord::SetMain(nullptr);
    }
}

TEST_F(CoreLibTest, NewCodecStartsWithTheFormatOfTheLastMovieCreated) {
    CoreLibPtr first = NewCodec();
    EXPECT_EQ(first->GetMovieFormatIdx(), 1);
    // The index is remembered by creating the file; no track or frame is needed for it. The codec
    // built afterwards starts at 3 although the first one still exists.
    ASSERT_NE(first->CreateMovieFile(dir.File("a").c_str(), 3), nullptr);
    EXPECT_EQ(first->CloseMovie(nullptr), 0);
    EXPECT_EQ(NewCodec()->GetMovieFormatIdx(), 3);
}

// ---------------------------------------------------------------------------
// CreateMovieFile: name completion and index rules

TEST_F(CoreLibTest, CreateMovieFileCompletesNamesAndIndexes) {
    struct Case {
        const char* name;
        int index;
        const char* file;  // what lands on disk
        int stored;        // the current format index afterwards
    };
    // A suffix is added only to a name that has none, so "named.vid" stays as it is. The table
    // holds four formats, which makes 5 the first index past its end; it, 0 and -3 all fall back
    // to 1. The alias 100 is valid and is stored as 100, not turned into 1.
    const std::vector<Case> cases = {
        {"plain", 1, "plain.avi", 1},     {"named.vid", 1, "named.vid", 1},
        {"alias", 100, "alias.avi", 100}, {"zero", 0, "zero.avi", 1},
        {"past", 5, "past.avi", 1},       {"negative", -3, "negative.avi", 1},
        {"generic", 3, "generic.avi", 3},
    };
    CoreLibPtr codec = NewCodec();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir.File(c.name);
        ASSERT_NE(codec->CreateMovieFile(name.c_str(), c.index), nullptr);
        EXPECT_EQ(codec->GetMovieFormatIdx(), c.stored);
        // The shared index takes the corrected value, so a bad index passed here does not reach
        // the next codec.
        EXPECT_EQ(Access::LastFormatIdx(), c.stored);
        ASSERT_EQ(codec->AddImageTrack(Track(16, 16, 25.0f).get()), 0);
        const std::vector<unsigned char> picture = velmtest::RgbaPicture(16, 16, 0);
        ASSERT_EQ(codec->AddImageFrame(picture.data(), 16, 16, 4, 0, 1, nullptr), 0);
        ASSERT_EQ(codec->CloseMovie(nullptr), 0);
        EXPECT_TRUE(velmtest::FileExists(dir.File(c.file)));
        EXPECT_FALSE(Probe(dir.File(c.file)).empty());
    }
}

TEST_F(CoreLibTest, DirectShowCreateMovieFileMakesARecordWithoutHandles) {
    CoreLibPtr codec = NewCodec();
    ASSERT_EQ(Access::DirectShowAvailable(*codec), 1);
    VELMMediaMovie* movie = codec->CreateMovieFile(dir.File("ds").c_str(), 2);
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(movie, codec->GetCurrentMovie());
    // For this engine the record exists before anything is opened, so callers must not take a null
    // movie ID or stream for a failed CreateMovieFile; the returned pointer is what tells.
    EXPECT_EQ(movie->GetMovieID(), nullptr);
    EXPECT_EQ(movie->GetStream(), nullptr);
    // Closing with no frame writes nothing; the record stays current.
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_EQ(codec->GetCurrentMovie(), movie);
}

// ---------------------------------------------------------------------------
// Errors: numbers, messages, the clean-up before them, stickiness

struct FaultCase {
    // A fault to inject and what it must lead to. The operation is the name the platform layer
    // counts and fails calls under, and skip places the fault: with skip 4 the calls for frames 0
    // to 3 pass and the one for frame 4 fails.
    const char* operation;
    int32_t result;
    int skip;  // calls of the operation that pass first
    int errorNumber;
    int returnCode;
    int framesOnDisk;  // -1: no file is expected; -2: no frame was written
};

TEST_F(CoreLibTest, RecordingFailuresCloseTheMovieAndRecordTheirNumber) {
    // The rows follow the order in which a recording calls the platform, and the error number
    // tells how far it got: 1003 opening, 1005 the stream, 1006 the compressor, 1007 the format,
    // 1008 a write. A write that answers 1 instead of an error code is reported as 1009, the
    // number that also stands for a full movie.
    const std::vector<FaultCase> cases = {
        {"AVIFileOpenW", AVIERR_FILEOPEN, 0, 1003, AVIERR_FILEOPEN, -1},
        {"AVIFileCreateStreamW", AVIERR_MEMORY, 0, 1005, AVIERR_MEMORY, -2},
        {"AVIMakeCompressedStream", AVIERR_NOCOMPRESSOR, 0, 1006, AVIERR_NOCOMPRESSOR, -2},
        {"AVIStreamSetFormat", AVIERR_BADFORMAT, 0, 1007, AVIERR_BADFORMAT, -2},
        {"AVIStreamWrite", AVIERR_FILEWRITE, 4, 1008, AVIERR_FILEWRITE, 4},
        {"AVIStreamWrite", 1, 2, 1009, 1, 2},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " skip " + std::to_string(c.skip));
        SetUp();
        CoreLibPtr codec = NewCodec();
        const std::string file =
            dir.File(std::string("fault_") + c.operation + std::to_string(c.skip) + ".avi");
        // The fault strikes once, so the clean-up that follows it and the reading further down
        // meet a working platform.
        VELPlatformFaults::SetOnce(c.operation, c.result, c.skip);
        const int step = RecordVfw(*codec, file, 64, 48, 8);
        EXPECT_NE(step, 0);
        EXPECT_EQ(codec->GetLastErrorNumber(), c.errorNumber);
        const std::string message =
            "VFW :" + std::to_string(c.errorNumber) + " (RC:" + std::to_string(c.returnCode) + ")";
        EXPECT_EQ(codec->GetLastErrorMsg(), message);
        // The failure closed the movie; the error stays until the next
        // CreateMovieFile.
        EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
        // Position 9 would be a fine next frame; it is refused because the error is sticky, and
        // the close after it for the same reason.
        EXPECT_EQ(
            codec->AddImageFrame(velmtest::RgbaPicture(64, 48, 0).data(), 64, 48, 4, 9, 1, nullptr),
            1999);
        EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
        if (c.framesOnDisk == -1) {
            EXPECT_FALSE(velmtest::FileExists(file));
        }
        // Both negative values end the case here, since there is no frame to probe or read back.
        if (c.framesOnDisk < 0)
            continue;
        // What was written before the failure is complete on disk.
        EXPECT_EQ(Probe(file), "rawvideo,64,48,25/1," + std::to_string(c.framesOnDisk));
        CoreLibPtr reader = NewCodec();
        ASSERT_EQ(reader->OpenMovie(file.c_str()), 0);
        // The codec's frame count is the stream's length plus one, hence the + 1 against the
        // number ffprobe finds.
        EXPECT_EQ(reader->GetMovieNBFrames(nullptr), c.framesOnDisk + 1);
        for (int f = 0; f < c.framesOnDisk; ++f) {
            unsigned char* frame = reader->GetImageFrame(nullptr, f, 1, 0);
            ASSERT_NE(frame, nullptr) << "frame " << f;
            EXPECT_TRUE(SameRGB(frame, velmtest::RgbaPicture(64, 48, f).data(), 64 * 48))
                << "frame " << f;
            std::free(frame);
        }
        EXPECT_EQ(reader->CloseMovie(nullptr), 0);
    }
}

TEST_F(CoreLibTest, AMovieThatCannotBeCompletedIsAFailedClose) {
    // A full disk: every frame of an AVI goes to the file as it is written,
    // so the first frame already fails as a write (not the close, long
    // after), and the records are gone all the same.
    const std::string full = dir.File("full.avi");
    // The link lets the movie have an ordinary name while every write through it fails for lack of
    // space, so the error comes from the system and not from an injected fault.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    CoreLibPtr codec = NewCodec();
    EXPECT_EQ(RecordVfw(*codec, full, 32, 16, 3), 3);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
    // A single blank is the message for return code 0, so anything else means the system's failure
    // was recorded with a code.
    EXPECT_NE(std::string(codec->GetLastErrorMsg()), " ");
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);

    // A failure that shows only when the file is completed: the close
    // reports it as a failed write instead of a success.
    CoreLibPtr other = NewCodec();
    // All three frames pass and the fault waits for the completing step, so RecordVfw must return
    // 4. Were the close to ignore it, the caller would take a broken file for a finished one.
    VELPlatformFaults::SetOnce("AVIFileComplete", AVIERR_FILEWRITE, 0);
    EXPECT_EQ(RecordVfw(*other, dir.File("faulted.avi"), 32, 16, 3), 4);
    EXPECT_STREQ(other->GetLastErrorMsg(),
                 ("VFW :1008 (RC:" + std::to_string(AVIERR_FILEWRITE) + ")").c_str());
    EXPECT_EQ(other->GetCurrentMovie(), nullptr);
    // CreateMovieFile clears the error; the next movie records normally.
    EXPECT_EQ(RecordVfw(*other, dir.File("after.avi"), 32, 16, 3), 0);
    EXPECT_EQ(other->GetLastErrorNumber(), 0);
}

TEST_F(CoreLibTest, EachCodecKeepsItsOwnMessage) {
    // The text one codec handed out stays its own while another codec
    // answers with a different one.
    CoreLibPtr first = NewCodec();
    // A frame without a track is a cheap way to a known message: 1008 with -9999.
    ASSERT_NE(first->CreateMovieFile(dir.File("first").c_str(), 1), nullptr);
    EXPECT_EQ(first->AddImageFrame(velmtest::RgbaPicture(8, 8, 0).data(), 8, 8, 4, 0, 1, nullptr),
              1999);
    // The pointer is kept, not the text, because the test is about the buffer behind it: it must
    // survive another codec's error and that codec's destruction.
    const char* firstMessage = first->GetLastErrorMsg();

    CoreLibPtr second = NewCodec();
    ASSERT_NE(second->CreateMovieFile(dir.File("second").c_str(), 3), nullptr);  // built-in
    EXPECT_EQ(second->AddImageTrack(Track(0, 0, 25.0f).get()), 1999);
    EXPECT_STREQ(second->GetLastErrorMsg(), "VFW :1999 (RC:1)");
    EXPECT_STREQ(firstMessage, "VFW :1008 (RC:-9999)");
    second.reset();
    EXPECT_STREQ(firstMessage, "VFW :1008 (RC:-9999)");
    first->CloseMovie(nullptr);
}

TEST_F(CoreLibTest, SharedCompressorRecordsAreCopiedInAndOut) {
    // The options record: stored and handed out as copies whose blocks are
    // their own, so that whoever drops one never frees another's.
    unsigned char format[6] = {1, 2, 3, 4, 5, 6};
    AVICOMPRESSOPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.fccType = streamtypeVIDEO;
    options.fccHandler = static_cast<uint32_t>(kMJPG);
    options.lpFormat = format;
    options.cbFormat = sizeof format;
    ASSERT_TRUE(Access::StoreOptions(options));
    auto* stored = static_cast<AVICOMPRESSOPTIONS*>(Access::Options());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->fccHandler, static_cast<uint32_t>(kMJPG));
    ASSERT_NE(stored->lpFormat, nullptr);
    EXPECT_NE(stored->lpFormat, static_cast<void*>(format));
    EXPECT_EQ(std::memcmp(stored->lpFormat, format, sizeof format), 0);

    AVICOMPRESSOPTIONS copy;
    std::memset(&copy, 0, sizeof copy);
    ASSERT_TRUE(Access::CopyOptions(&copy));
    EXPECT_EQ(copy.fccHandler, static_cast<uint32_t>(kMJPG));
    EXPECT_EQ(copy.cbFormat, sizeof format);
    ASSERT_NE(copy.lpFormat, nullptr);
    EXPECT_NE(copy.lpFormat, stored->lpFormat);
    // A block that was absent stays null in the copy instead of becoming an empty allocation.
    EXPECT_EQ(copy.lpParms, nullptr);
    // From here on the pointer in stored is dead; the copy's block must still hold the six bytes.
    Access::FreeOptions();  // the copy outlives the record
    EXPECT_EQ(Access::Options(), nullptr);
    EXPECT_EQ(std::memcmp(copy.lpFormat, format, sizeof format), 0);
    // The block of a copy belongs to whoever asked for it and goes back with std::free.
    std::free(copy.lpFormat);
    AVICOMPRESSOPTIONS none;
    // The pattern makes any write visible: with no record stored the call must return false and
    // leave the caller's structure alone, not clear it.
    std::memset(&none, 0x5A, sizeof none);
    EXPECT_FALSE(Access::CopyOptions(&none));
    EXPECT_EQ(none.fccHandler, 0x5A5A5A5Au);  // untouched

    // The selection record: the last choice until it is forgotten.
    COMPVARS selection;
    std::memset(&selection, 0, sizeof selection);
    selection.cbSize = sizeof selection;
    selection.fccHandler = static_cast<uint32_t>(kMJPG);
    // COMPVARS goes in and comes out by value here; forgetting it makes the query answer false, so
    // a caller has to test the result before using the structure.
    Access::StoreSelection(selection);
    COMPVARS got;
    std::memset(&got, 0, sizeof got);
    ASSERT_TRUE(Access::Selection(&got));
    EXPECT_EQ(got.fccHandler, static_cast<uint32_t>(kMJPG));
    Access::ForgetSelection();
    EXPECT_FALSE(Access::Selection(&got));

    // The description: cut to the 127 units its record holds.
    Access::SetName(u"Motion JPEG");
    EXPECT_EQ(Access::Name(), u"Motion JPEG");
    // 300 units go in and 127 come out. An overlong description is cut quietly and not refused.
    Access::SetName(std::u16string(300, u'x'));
    EXPECT_EQ(Access::Name(), std::u16string(127, u'x'));
    // The description is shared state, so it is emptied again and the row of x's does not reach a
    // later test.
    Access::SetName(u"");
}

TEST_F(CoreLibTest, ErrorsWithoutCleanUp) {
    CoreLibPtr codec = NewCodec();
    // A frame before any track: 1008 with -9999, the movie stays open.
    ASSERT_NE(codec->CreateMovieFile(dir.File("notrack").c_str(), 1), nullptr);
    EXPECT_EQ(codec->AddImageFrame(velmtest::RgbaPicture(8, 8, 0).data(), 8, 8, 4, 0, 1, nullptr),
              1999);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
    EXPECT_STREQ(codec->GetLastErrorMsg(), "VFW :1008 (RC:-9999)");
    EXPECT_NE(codec->GetCurrentMovie(), nullptr);
    // The movie is still open, but the sticky error refuses the close too. The CreateMovieFile
    // below is what clears the error and lets the codec go on.
    EXPECT_EQ(codec->CloseMovie(nullptr), 1999);

    // A track without a movie file: 1005 with return code 0, which reads as
    // one blank. A record the codec did not make is not taken as current.
    ASSERT_NE(codec->CreateMovieFile(dir.File("other").c_str(), 1), nullptr);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    // The record lives on the stack and was never handed out by this codec. Had the codec accepted
    // it, the track call below would work on a record it does not own; instead there is no current
    // movie.
    VELMMediaMovie stranger;
    codec->SetCurrentMovie(&stranger);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_EQ(codec->AddImageTrack(Track(8, 8, 25.0f).get()), 1999);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1005);
    // A caller who shows the message sees one blank here, so the error number has to be read to
    // notice the failure.
    EXPECT_STREQ(codec->GetLastErrorMsg(), " ");
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
}

TEST_F(CoreLibTest, OpeningFailuresAndTheStickyError) {
    const std::string text = dir.File("notes.avi");
    // The file exists and has bytes in it but no AVI structure, so it fails at a later point than
    // the missing file while giving the same error number.
    velmtest::WriteFile(text, std::vector<uint8_t>(300, 'x'));
    const std::string good = dir.File("good.avi");
    {
        CoreLibPtr recorder = NewCodec();
        ASSERT_EQ(RecordVfw(*recorder, good, 32, 16, 3), 0);
    }
    // movieStays depends on where the opening fails. If the file itself cannot be opened there is
    // no record; if the file opens and its stream cannot be had, the record stays current and
    // still needs completing, which the next CreateMovieFile does.
    struct Case {
        const char* what;
        std::string file;
        const char* fault;
        bool movieStays;
    };
    const std::vector<Case> cases = {
        {"missing file", dir.File("missing.avi"), nullptr, false},
        {"not a movie", text, nullptr, false},
        {"no stream", good, "AVIFileGetStream", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        CoreLibPtr codec = NewCodec();
        if (c.fault)
            VELPlatformFaults::SetOnce(c.fault, AVIERR_NODATA);
        EXPECT_EQ(codec->OpenMovie(c.file.c_str()), 1999);
        EXPECT_EQ(codec->GetLastErrorNumber(), 1004);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix: number 1004 and some negative return code, whose exact value differs between the
        // cases.
        EXPECT_EQ(std::string(codec->GetLastErrorMsg()).rfind("VFW :1004 (RC:-", 0), 0u)
            << codec->GetLastErrorMsg();
        EXPECT_EQ(codec->GetCurrentMovie() != nullptr, c.movieStays);

        // Every operation with an error check refuses without side effects.
        const int opens = VELPlatformFaults::Calls("AVIFileOpenW");
        // The good file would open, so 1999 comes from the error. The unchanged call count shows
        // the refusal happens before the platform is reached.
        EXPECT_EQ(codec->OpenMovie(good.c_str()), 1999);
        EXPECT_EQ(VELPlatformFaults::Calls("AVIFileOpenW"), opens);
        EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
        // Passing no track is harmless here because the error check comes before the parameters
        // are looked at.
        EXPECT_EQ(codec->AddImageTrack(nullptr), 1999);
        EXPECT_EQ(codec->GetImageFrame(nullptr, 0, 1, 0), nullptr);
        // With an error set the size is 0, which differs from the -1 a codec without a movie
        // answers.
        EXPECT_EQ(codec->GetImageWidth(nullptr), 0);
        EXPECT_EQ(codec->GetImageHeight(nullptr), 0);
        EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 0);
        EXPECT_EQ(codec->GetImageRate(nullptr), 0.0);
        EXPECT_EQ(codec->GetMovieFormat(), nullptr);
        EXPECT_EQ(codec->GetMovieTitle(), nullptr);
        EXPECT_EQ(codec->GetMovieComment(), nullptr);

        // CreateMovieFile clears it (and completes what was left open).
        const std::string next = dir.File(std::string("after_") + std::to_string(c.movieStays));
        ASSERT_NE(codec->CreateMovieFile(next.c_str(), 1), nullptr);
        EXPECT_EQ(codec->GetLastErrorNumber(), 0);
        EXPECT_EQ(codec->AddImageTrack(Track(8, 8, 10.0f).get()), 0);
        EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    }
}

// ---------------------------------------------------------------------------
// The Video for Windows recording

TEST_F(CoreLibTest, StreamHeaderOptionsAndCompressorCodes) {
    // Three different codes meet in a recording: what the track asks for, what the dialog chose,
    // and what really compresses. fccHandler is what the codec reports, codec what ends up in the
    // file, and for an unknown code the two disagree.
    struct Case {
        const char* what;
        int code;
        VELMovieImageCompScheme scheme;
        int ownCode;        // 0: no compressor chosen in the dialog
        int fccHandler;     // what the header and the record name
        const char* codec;  // what ffprobe finds in the file
    };
    // A code that no compressor answers. The recording must not fail on it: the codec keeps
    // reporting the code, while the stream and the file hold plain frames.
    const int unknown = static_cast<int>(mmioFOURCC('Z', 'Z', 'Z', 'Z'));
    const std::vector<Case> cases = {
        {"no code stores frames", 0, VELMovieCompSchemeDefault, 0, kDIB, "rawvideo"},
        {"MJPG", kMJPG, VELMovieCompSchemeDefault, 0, kMJPG, "mjpeg"},
        {"scheme 7 overrides the code", kMJPG, VELMovieCompSchemeUncompressed, 0, kDIB, "rawvideo"},
        {"scheme 7 overrides the dialog", 0, VELMovieCompSchemeUncompressed, kMJPG, kDIB,
         "rawvideo"},
        {"the dialog's code wins", 0, VELMovieCompSchemeDefault, kMJPG, kMJPG, "mjpeg"},
        {"unknown code: header names it, frames stored", unknown, VELMovieCompSchemeDefault, 0,
         unknown, "rawvideo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreLibPtr codec = NewCodec();
        if (c.ownCode)
            Access::ChooseOwnCodec(*codec, c.ownCode);
        // The row's position in the table gives every case a file of its own. The name has no
        // suffix, so the codec adds one and the probe below has to add ".avi" itself.
        const std::string file = dir.File(std::string("codes") + std::to_string(&c - &cases[0]));
        ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
        ASSERT_EQ(codec->AddImageTrack(Track(96, 64, 29.97f, c.code, c.scheme).get()), 0);
        EXPECT_EQ(Access::FccHandler(), c.fccHandler);
        EXPECT_EQ(codec->GetCurrentVideoCodec(nullptr), c.fccHandler);
        // 29.97 is recognised as the broadcast rate and stored as the exact fraction 30000/1001,
        // about 29.97003. That is why the stream header below has scale 1001 and rate 30000, and
        // ffprobe prints the same pair.
        EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 30000.0 / 1001.0);
        EXPECT_EQ(codec->GetImageWidth(nullptr), 96);
        EXPECT_EQ(codec->GetImageHeight(nullptr), 64);
        // While a movie is being recorded there is no count to give, and -1 says so.
        EXPECT_EQ(codec->GetMovieNBFrames(nullptr), -1);

        // The stream header as the compressing stream carries it on.
        auto* stream = static_cast<PAVISTREAM>(codec->GetTrackID(nullptr));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream, codec->GetCompressedTrackID(nullptr));
        AVISTREAMINFOW info;
        ASSERT_EQ(AVIStreamInfoW(stream, &info, sizeof info), 0);
        EXPECT_EQ(info.fccType, streamtypeVIDEO);
        EXPECT_EQ(info.dwScale, 1001u);
        EXPECT_EQ(info.dwRate, 30000u);
        EXPECT_EQ(info.dwFlags, 0u);
        // A row is 96 x 3 = 288 bytes, already a multiple of four, so the size has no padding in
        // it: 288 x 64 = 18,432. The suggestion is the uncompressed size even when the stream is
        // compressed.
        EXPECT_EQ(info.dwSuggestedBufferSize, 96u * 64u * 3u);
        EXPECT_EQ(info.rcFrame.left, 0);
        EXPECT_EQ(info.rcFrame.top, 0);
        EXPECT_EQ(info.rcFrame.right, 96);
        EXPECT_EQ(info.rcFrame.bottom, 64);
        // The compressing stream names the compressor that serves it.
        EXPECT_EQ(static_cast<int>(info.fccHandler),
                  std::string(c.codec) == "rawvideo" ? kDIB : kMJPG);

        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(codec->AddImageFrame(velmtest::RgbaPicture(96, 64, f).data(), 96, 64, 4, f, 1,
                                           nullptr),
                      0);
        ASSERT_EQ(codec->CloseMovie(nullptr), 0);
        EXPECT_EQ(Probe(file + ".avi"), std::string(c.codec) + ",96,64,30000/1001,3");
    }
}

TEST_F(CoreLibTest, DialogOptionsAreUsedAndDroppedByAFailure) {
    // The record and its format block come from calloc and malloc because the codec takes them
    // over and releases them when it drops the options; neither may be on the stack or come from
    // new. The test does not free them.
    auto* options = static_cast<AVICOMPRESSOPTIONS*>(std::calloc(1, sizeof(AVICOMPRESSOPTIONS)));
    options->fccType = streamtypeVIDEO;
    options->fccHandler = static_cast<uint32_t>(kMJPG);
    options->lpFormat = std::malloc(16);
    options->cbFormat = 16;
    Access::SetOptions(options);

    CoreLibPtr codec = NewCodec();
    const std::string file = dir.File("opts.avi");
    // Code 0 leaves the compressor to the options. The handler the codec reports and the
    // compressor in the file are then not the same, as the next two checks show.
    ASSERT_EQ(RecordVfw(*codec, file, 32, 32, 2, 0), 0);
    EXPECT_EQ(Access::FccHandler(), kDIB);         // the track asked for none
    EXPECT_EQ(Probe(file), "mjpeg,32,32,25/1,2");  // the options chose MJPG
    EXPECT_EQ(Access::Options(), options);         // a success keeps them

    const int frees = VELPlatformFaults::Calls("AVISaveOptionsFree");
    // On one thread the failed write is its own call's (with several, the
    // next call's or the close's: MotionJpegWritesOnThePool...).
    velmtest::PoolThreads oneThread(1);
    VELPlatformFaults::SetOnce("AVIStreamWrite", AVIERR_FILEWRITE);
    // A failed recording drops the options with one call of AVISaveOptionsFree, where the
    // successful one above kept the very same record. The next recording would start without them.
    EXPECT_EQ(RecordVfw(*codec, dir.File("opts2.avi"), 32, 32, 2, 0), 3);
    EXPECT_EQ(Access::Options(), nullptr);
    EXPECT_EQ(VELPlatformFaults::Calls("AVISaveOptionsFree"), frees + 1);
}

TEST_F(CoreLibTest, RowsArePaddedToFourBytes) {
    for (int width : {100, 101}) {
        SCOPED_TRACE(width);
        CoreLibPtr codec = NewCodec();
        const std::string file = dir.File("w" + std::to_string(width) + ".avi");
        ASSERT_EQ(RecordVfw(*codec, file, width, 6, 2), 0);
        // Rows of 24-bit pixels are filled up to a multiple of four: 100 pixels take 300 bytes and
        // need nothing, 101 take 303 and become 304. Six rows give packets of 1,800 and 1,824
        // bytes. Reading back must drop the filling, or the picture would slant.
        const int row = width == 100 ? 300 : 304;
        EXPECT_EQ(PacketSizes(file), std::vector<int>({row * 6, row * 6}));
        CoreLibPtr reader = NewCodec();
        ASSERT_EQ(reader->OpenMovie(file.c_str()), 0);
        for (int f = 0; f < 2; ++f) {
            unsigned char* frame = reader->GetImageFrame(nullptr, f, 1, 0);
            ASSERT_NE(frame, nullptr);
            EXPECT_TRUE(SameRGB(frame, velmtest::RgbaPicture(width, 6, f).data(), width * 6u));
            std::free(frame);
        }
    }
}

TEST_F(CoreLibTest, RoundingToEightAndScaledFrames) {
    // Set before the codec is built, on purpose: the first movie must keep 642 x 483 because the
    // constructor clears the setting again.
    Access::SetRoundTo8(1);
    CoreLibPtr codec = NewCodec();
    // The constructor clears the setting; a compressor choice sets it again.
    EXPECT_EQ(codec->CreateMovieFile(dir.File("plain8").c_str(), 1) != nullptr, true);
    ASSERT_EQ(codec->AddImageTrack(Track(642, 483, 25.0f).get()), 0);
    EXPECT_EQ(codec->GetImageWidth(nullptr), 642);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);

    // Set after construction, as a compressor choice would do, the setting holds for the next
    // track: 642 becomes 640 and 483 becomes 480, both multiples of eight.
    Access::SetRoundTo8(1);
    const std::string file = dir.File("round8.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(642, 483, 25.0f).get()), 0);
    EXPECT_EQ(codec->GetImageWidth(nullptr), 640);
    EXPECT_EQ(codec->GetImageHeight(nullptr), 480);
    // A frame of the caller's size is scaled to the track; a flat picture
    // stays flat.
    std::vector<unsigned char> flat(642u * 483u * 4u);
    // One colour everywhere means that the scaled picture can be checked exactly whichever way
    // pixels are combined, and three different values would show red and blue swapped.
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 10;
        flat[i + 1] = 120;
        flat[i + 2] = 230;
        flat[i + 3] = 255;
    }
    ASSERT_EQ(codec->AddImageFrame(flat.data(), 642, 483, 4, 0, 1, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    // The setting is shared, so it is put back before anything else is recorded or read.
    Access::SetRoundTo8(0);
    EXPECT_EQ(Probe(file), "rawvideo,640,480,25/1,1");

    CoreLibPtr reader = NewCodec();
    ASSERT_EQ(reader->OpenMovie(file.c_str()), 0);
    unsigned char* frame = reader->GetImageFrame(nullptr, 0, 1, 0);
    ASSERT_NE(frame, nullptr);
    for (size_t i = 0; i < 640u * 480u; ++i) {
        ASSERT_EQ(frame[4 * i], 10) << i;
        ASSERT_EQ(frame[4 * i + 1], 120) << i;
        ASSERT_EQ(frame[4 * i + 2], 230) << i;
    }
    std::free(frame);
}

TEST_F(CoreLibTest, SizeLimitClosesTheMovieWithTheFrameThatFilledIt) {
    // Frames of 64 x 48 "DIB " are 9,216 bytes; after the third there is
    // no room for a fourth.
    const double frameBytes = 64 * 48 * 3;
    // The limit is 32,256 bytes. After each frame the codec looks whether one more of 9,216 would
    // fit: after two, 18,432 + 9,216 = 27,648 does; after three, 27,648 + 9,216 = 36,864 does not.
    Access::SetSizeLimit(3.5 * frameBytes);
    CoreLibPtr codec = NewCodec();
    const std::string file = dir.File("limit.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(64, 48, 25.0f).get()), 0);
    for (int f = 0; f < 2; ++f)
        ASSERT_EQ(
            codec->AddImageFrame(velmtest::RgbaPicture(64, 48, f).data(), 64, 48, 4, f, 1, nullptr),
            0);
    // The call returns a failure although its frame is in the file, as the probe below shows. A
    // caller must not record that frame again, say in a follow-up movie, on the strength of the
    // 1999 alone.
    EXPECT_EQ(
        codec->AddImageFrame(velmtest::RgbaPicture(64, 48, 2).data(), 64, 48, 4, 2, 1, nullptr),
        1999);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1009);
    EXPECT_STREQ(codec->GetLastErrorMsg(), "VFW :1009 (RC:1)");
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_EQ(
        codec->AddImageFrame(velmtest::RgbaPicture(64, 48, 3).data(), 64, 48, 4, 3, 1, nullptr),
        1999);

    // The movie is complete with all three frames.
    EXPECT_EQ(Probe(file), "rawvideo,64,48,25/1,3");
    CoreLibPtr reader = NewCodec();
    ASSERT_EQ(reader->OpenMovie(file.c_str()), 0);
    EXPECT_EQ(reader->GetMovieNBFrames(nullptr), 4);
    unsigned char* last = reader->GetImageFrame(nullptr, 2, 1, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(SameRGB(last, velmtest::RgbaPicture(64, 48, 2).data(), 64 * 48));
    std::free(last);

    // A new movie starts counting again.
    EXPECT_EQ(RecordVfw(*codec, dir.File("limit2.avi"), 64, 48, 2), 0);
}

TEST_F(CoreLibTest, ReadingByIndexAndTheFrameCount) {
    const std::string file = dir.File("index.avi");
    {
        CoreLibPtr recorder = NewCodec();
        ASSERT_EQ(RecordVfw(*recorder, file, 40, 30, 5, kDIB, 12.0f), 0);
    }
    CoreLibPtr codec = NewCodec();
    ASSERT_EQ(codec->OpenMovie(dir.File("index").c_str()), 0);  // ".avi" completed
    EXPECT_EQ(codec->GetImageWidth(nullptr), 40);
    EXPECT_EQ(codec->GetImageHeight(nullptr), 30);
    EXPECT_EQ(codec->GetImageRate(nullptr), 12.0);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 6);  // stream length + 1
    EXPECT_EQ(codec->GetCurrentVideoCodec(nullptr), kDIB);
    EXPECT_EQ(codec->GetImageOrientation(nullptr), VELMovieOrientationNormal);

    // The order jumps back and forth so that reading cannot lean on the frame before. The caller
    // owns every frame returned and gives it back with std::free.
    for (int f : {4, 0, 2, 3, 1}) {
        unsigned char* frame = codec->GetImageFrame(nullptr, f, 1, 0);
        ASSERT_NE(frame, nullptr) << f;
        EXPECT_TRUE(SameRGB(frame, velmtest::RgbaPicture(40, 30, f).data(), 40 * 30)) << f;
        EXPECT_EQ(frame[3], 0);  // alpha of decoded frames
        std::free(frame);
    }
    // Indexes 5 and 6 pass the range check (the decoder has nothing for
    // them); 7 and -1 do not reach the decoder.
    struct Case {
        int index;
        bool decoderOpened;
    };
    // The range check uses the reported count of 6, which is one more than the five frames, and
    // takes the count itself as well. So 5 and 6 get as far as opening the decoder and 7 does not.
    // All four calls return null.
    for (const Case& c : std::vector<Case>{{5, true}, {6, true}, {7, false}, {-1, false}}) {
        const int opened = VELPlatformFaults::Calls("AVIStreamGetFrameOpen");
        EXPECT_EQ(codec->GetImageFrame(nullptr, c.index, 1, 0), nullptr) << c.index;
        EXPECT_EQ(VELPlatformFaults::Calls("AVIStreamGetFrameOpen") - opened,
                  c.decoderOpened ? 1 : 0)
            << c.index;
    }
    // A close that returns 0 shows that the four refused reads left no sticky error behind.
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    // Without a record the getters answer -1, -1, 5.0 and 0.
    EXPECT_EQ(codec->GetImageWidth(nullptr), -1);
    EXPECT_EQ(codec->GetImageHeight(nullptr), -1);
    EXPECT_EQ(codec->GetImageRate(nullptr), 5.0);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 0);
    // There is no movie left to close, so a second close is an error and not a quiet success.
    EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
}

TEST_F(CoreLibTest, FramesOfThreeBytesAPixelAreRefusedAndTheMovieKept) {
    CoreLibPtr codec = NewCodec();
    const std::string file = dir.File("rgb.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(16, 16, 25.0f).get()), 0);
    ASSERT_EQ(
        codec->AddImageFrame(velmtest::RgbaPicture(16, 16, 0).data(), 16, 16, 4, 0, 1, nullptr), 0);
    // The buffer holds exactly three bytes a pixel; taking it for four would read past its end, so
    // the codec has to refuse it before touching the pixels.
    const std::vector<unsigned char> rgb(16 * 16 * 3, 77);
    EXPECT_EQ(codec->AddImageFrame(rgb.data(), 16, 16, 3, 1, 1, nullptr), 1999);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
    // The file is probed without a close: the frame added before the refusal can already be read.
    EXPECT_EQ(Probe(file), "rawvideo,16,16,25/1,1");
}

TEST_F(CoreLibTest, TracksOfNoSizeAreRefused) {
    // Zero, a negative width and a negative height each have to be caught. The number 1005 is the
    // same as for a track without a movie file, but there the return code is 0 and here it is
    // AVIERR_BADPARAM, so the message tells them apart.
    for (auto [width, height] : std::vector<std::pair<int, int>>{{0, 0}, {-8, 16}, {16, -8}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        CoreLibPtr codec = NewCodec();
        ASSERT_NE(codec->CreateMovieFile(dir.File("nosize").c_str(), 1), nullptr);
        EXPECT_EQ(codec->AddImageTrack(Track(width, height, 25.0f).get()), 1999);
        EXPECT_EQ(codec->GetLastErrorNumber(), 1005);
        EXPECT_EQ(std::string(codec->GetLastErrorMsg()),
                  "VFW :1005 (RC:" + std::to_string(AVIERR_BADPARAM) + ")");
        EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    }
}

// ---------------------------------------------------------------------------
// A movie keeps its engine

TEST_F(CoreLibTest, AMovieKeepsTheEngineItWasMadeWith) {
    // The engine is tied to the movie's record when the file is created. SetMovieFormatIdx changes
    // the name and the index the codec reports, and decides about the next movie, but frames and
    // the close of this one still go to Video for Windows.
    CoreLibPtr codec = NewCodec();
    const std::string file = dir.File("keep.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(24, 24, 25.0f).get()), 0);
    // The caller switches to the still-image format in the middle.
    codec->SetMovieFormatIdx(4);
    EXPECT_STREQ(codec->GetMovieFormat(), "Still Image Format");
    EXPECT_EQ(codec->GetImageWidth(nullptr), 24);
    ASSERT_EQ(
        codec->AddImageFrame(velmtest::RgbaPicture(24, 24, 0).data(), 24, 24, 4, 0, 1, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    // Closing does not bring back the index the movie was made with.
    EXPECT_EQ(codec->GetMovieFormatIdx(), 4);
    EXPECT_EQ(Probe(file), "rawvideo,24,24,25/1,1");

    // A movie still open when the next one is created is completed first.
    const std::string open = dir.File("left_open.avi");
    codec->SetMovieFormatIdx(1);
    ASSERT_NE(codec->CreateMovieFile(open.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(24, 24, 25.0f).get()), 0);
    ASSERT_EQ(
        codec->AddImageFrame(velmtest::RgbaPicture(24, 24, 0).data(), 24, 24, 4, 0, 1, nullptr), 0);
    // The next movie uses another engine, and still the open one is completed by its own before
    // the new record replaces it. The probe comes before any close, so CreateMovieFile alone must
    // have done it.
    ASSERT_NE(codec->CreateMovieFile(dir.File("next").c_str(), 3), nullptr);
    EXPECT_EQ(Probe(open), "rawvideo,24,24,25/1,1");
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(CoreLibTest, DestructionCompletesAMovieLeftOpen) {
    const std::string file = dir.File("unclosed.avi");
    // Taken before the codec exists, so that the check after its destruction finds any
    // initialisation of the AVI library it failed to give back.
    const int initialised = VELAVIFileInitCount();
    {
        CoreLibPtr codec = NewCodec();
        ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
        ASSERT_EQ(codec->AddImageTrack(Track(24, 24, 25.0f).get()), 0);
        for (int f = 0; f < 2; ++f)
            ASSERT_EQ(codec->AddImageFrame(velmtest::RgbaPicture(24, 24, f).data(), 24, 24, 4, f, 1,
                                           nullptr),
                      0);
    }
    EXPECT_EQ(Probe(file), "rawvideo,24,24,25/1,2");
    EXPECT_LE(VELAVIFileInitCount(), initialised);
}

}  // namespace

// ---------------------------------------------------------------------------
// Motion-JPEG written on the pool

// Reads every frame of a movie through the Video for Windows path.
std::vector<std::vector<unsigned char>> ReadVfwFrames(const std::string& file, int frames,
                                                      int width, int height) {
    // A frame that cannot be read becomes an empty entry, which keeps the index equal to the frame
    // number. Two readings that both failed would compare equal, so callers first check that the
    // last frame is not empty. The reading runs on whatever pool the caller has set.
    std::vector<std::vector<unsigned char>> out;
    CoreLibPtr reader = NewCodec();
    EXPECT_EQ(reader->OpenMovie(file.c_str()), 0);
    for (int f = 0; f < frames; ++f) {
        unsigned char* frame = reader->GetImageFrame(nullptr, f, 1, 0);
        out.emplace_back(frame ? std::vector<unsigned char>(frame, frame + width * height * 4)
                               : std::vector<unsigned char>());
        std::free(frame);
    }
    EXPECT_EQ(reader->CloseMovie(nullptr), 0);
    return out;
}

TEST_F(CoreLibTest, MotionJpegOnThePoolDecodesToTheSamePicturesInFramesOfTheSameSize) {
    // Neither side is a multiple of eight, so the blocks at the right and lower edges are only
    // partly covered by the picture. Twelve frames are more than the largest pool here has
    // threads.
    constexpr int W = 97, H = 61, kFrames = 12;
    std::vector<std::vector<unsigned char>> one;
    std::vector<int> oneSizes;
    {
        // The pool setting lasts for this block; it ends before the loop below sets up pools of
        // its own.
        velmtest::PoolThreads pool(1);
        CoreLibPtr codec = NewCodec();
        ASSERT_EQ(RecordVfw(*codec, dir.File("one.avi"), W, H, kFrames, kMJPG), 0);
        one = ReadVfwFrames(dir.File("one.avi"), kFrames, W, H);
        oneSizes = PacketSizes(dir.File("one.avi"));
    }
    ASSERT_FALSE(one[kFrames - 1].empty());
    for (int threads : {2, 4, 8}) {
        SCOPED_TRACE(threads);
        velmtest::PoolThreads pool(threads);
        const std::string file = dir.File("many" + std::to_string(threads) + ".avi");
        CoreLibPtr codec = NewCodec();
        ASSERT_EQ(RecordVfw(*codec, file, W, H, kFrames, kMJPG), 0);
        EXPECT_EQ(Probe(file), "mjpeg,97,61,25/1,12");
        // The same quantised picture, in the same order.
        EXPECT_TRUE(ReadVfwFrames(file, kFrames, W, H) == one);
        // Every frame gets Huffman tables of its own, on one thread as on
        // many: the same frames, byte for byte the same size.
        EXPECT_EQ(PacketSizes(file), oneSizes);
    }
}

// A picture in which every pixel differs from its neighbours and the unused
// fourth bytes vary: a row turned over or shifted, a chroma pair taken from
// the wrong pixels, or the fourth byte read as a colour shows in the decoded
// pictures.
std::vector<unsigned char> NoisyPicture(int width, int height, int frame) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    // The start value depends on the frame number alone, so recording the same frame again, on any
    // number of threads, gets the same picture. Unsigned overflow wraps, which the generator
    // relies on, and the top byte is used because the low bits of such a generator repeat quickly.
    uint32_t state = 2654435761u * static_cast<uint32_t>(frame + 1);
    for (size_t i = 0; i < pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        pixels[i] = static_cast<unsigned char>(state >> 24);
    }
    // A smooth band at the bottom, where quantising keeps more of each pixel.
    for (int y = 0; y < height / 3; ++y) {
        // Only red and green are replaced; blue and the fourth byte stay noisy in the band too.
        // Pictures less than three rows high, such as the 1 x 1 case, have no band.
        for (int x = 0; x < width; ++x) {
            unsigned char* p = pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = static_cast<unsigned char>(x * 5 + frame * 7);
            p[1] = static_cast<unsigned char>(y * 9);
        }
    }
    return pixels;
}

// A picture size with the pool sizes to try it on. The large one is run on two threads only, with
// fewer frames than the others.
struct PoolPicturesCase {
    int width;
    int height;
    int frames;  // more than a pool of two threads holds at once
    std::vector<int> threads;
};

TEST_F(CoreLibTest, MotionJpegOnThePoolDecodesToTheSamePicturesAtAwkwardSizes) {
    // The sizes go from a single pixel, far below one block, over odd widths and heights that
    // leave partial blocks, to full pictures where 1,080 rows are still not a multiple of sixteen.
    const PoolPicturesCase cases[] = {{1, 1, 6, {2, 8}},     {17, 9, 6, {2, 8}},
                                      {35, 21, 18, {2, 8}},  {161, 97, 18, {2, 8}},
                                      {640, 480, 6, {2, 8}}, {1920, 1080, 5, {2}}};
    for (const PoolPicturesCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Does what RecordVfw does, but with NoisyPicture, and builds each picture anew for every
        // recording, so the runs share no buffer.
        auto record = [&](const std::string& file) {
            CoreLibPtr codec = NewCodec();
            if (!codec->CreateMovieFile(file.c_str(), 1) ||
                codec->AddImageTrack(Track(c.width, c.height, 25.0f, kMJPG).get()) != 0)
                return false;
            for (int f = 0; f < c.frames; ++f) {
                const std::vector<unsigned char> picture = NoisyPicture(c.width, c.height, f);
                if (codec->AddImageFrame(picture.data(), c.width, c.height, 4, f, 1, nullptr) != 0)
                    return false;
            }
            return codec->CloseMovie(nullptr) == 0;
        };
        std::vector<std::vector<unsigned char>> one;
        std::vector<int> oneSizes;
        {
            velmtest::PoolThreads pool(1);
            ASSERT_TRUE(record(dir.File("one.avi")));
            one = ReadVfwFrames(dir.File("one.avi"), c.frames, c.width, c.height);
            oneSizes = PacketSizes(dir.File("one.avi"));
        }
        ASSERT_EQ(one.size(), static_cast<size_t>(c.frames));
        ASSERT_FALSE(one.back().empty());
        for (int threads : c.threads) {
            SCOPED_TRACE(threads);
            velmtest::PoolThreads pool(threads);
            const std::string file = dir.File("many.avi");
            ASSERT_TRUE(record(file));
            EXPECT_TRUE(ReadVfwFrames(file, c.frames, c.width, c.height) == one);
            // The pixels must be equal, but the sizes need not be: a frame from the pool may be
            // smaller than the one from a single thread, never larger. The counts are compared
            // first because the loop indexes both lists.
            const std::vector<int> sizes = PacketSizes(file);
            ASSERT_EQ(sizes.size(), oneSizes.size());
            for (size_t i = 0; i < sizes.size(); ++i)
                EXPECT_LE(sizes[i], oneSizes[i]) << i;
        }
    }
}

TEST_F(CoreLibTest, MotionJpegOnThePoolRefusesAFrameWhosePositionDoesNotGrow) {
    constexpr int W = 32, H = 16;
    // A position that does not grow can be seen without compressing anything, so the pool makes no
    // difference to who reports it, unlike a failed write.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        velmtest::PoolThreads pool(threads);
        const std::string file = dir.File("again" + std::to_string(threads) + ".avi");
        CoreLibPtr codec = NewCodec();
        ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
        ASSERT_EQ(codec->AddImageTrack(Track(W, H, 25.0f, kMJPG).get()), 0);
        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(
                codec->AddImageFrame(velmtest::RgbaPicture(W, H, f).data(), W, H, 4, f, 1, nullptr),
                0);
        // Refused by its own call on one thread and on several.
        EXPECT_EQ(
            codec->AddImageFrame(velmtest::RgbaPicture(W, H, 2).data(), W, H, 4, 2, 1, nullptr),
            1999);
        EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
        EXPECT_EQ(codec->GetLastErrorMsg(),
                  "VFW :1008 (RC:" + std::to_string(AVIERR_BADPARAM) + ")");
        EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
        // The frames before it are in the completed file.
        EXPECT_EQ(Probe(file), "mjpeg,32,16,25/1,3");
    }
}

TEST_F(CoreLibTest, MotionJpegWriteFailureOnThePoolIsReportedOnceByALaterCall) {
    constexpr int W = 64, H = 48;
    // The fault hits the first write, one in the middle and a late one, so the error meets both a
    // pool that has just started and one with frames in flight.
    for (int skip : {0, 3, 7}) {
        SCOPED_TRACE(skip);
        SetUp();
        velmtest::PoolThreads pool(4);
        const std::string file = dir.File("fail" + std::to_string(skip) + ".avi");
        VELPlatformFaults::SetOnce("AVIStreamWrite", AVIERR_FILEWRITE, skip);
        CoreLibPtr codec = NewCodec();
        ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
        ASSERT_EQ(codec->AddImageTrack(Track(W, H, 25.0f, kMJPG).get()), 0);
        int firstFailure = -1;
        for (int f = 0; f < 10; ++f) {
            // The result is kept for every call, since which later call learns of the failure
            // depends on timing and only the bounds can be checked.
            const int result =
                codec->AddImageFrame(velmtest::RgbaPicture(W, H, f).data(), W, H, 4, f, 1, nullptr);
            if (result != 0 && firstFailure < 0)
                firstFailure = f;
            if (firstFailure >= 0) {
                EXPECT_EQ(result, 1999) << f;  // sticky from then on
            }
        }
        // The close returns 1999 either way: because a frame call already made the error sticky,
        // or because the close itself waited for the last writes and found it.
        const int closed = codec->CloseMovie(nullptr);
        EXPECT_EQ(closed, 1999);
        // Not the failed frame's own call (it returned at once), and by the
        // close at the latest.
        if (firstFailure >= 0) {
            // With skip 3 the write of frame 3 fails while its call has returned 0, so call 4 is
            // the earliest that can report it.
            EXPECT_GT(firstFailure, skip);
        }
        EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
        EXPECT_EQ(codec->GetLastErrorMsg(),
                  "VFW :1008 (RC:" + std::to_string(AVIERR_FILEWRITE) + ")");
        EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
        // Every frame before the failed one is in the complete file.
        if (skip > 0) {
            // Frames 0 to skip - 1 were written, so their number is skip. With skip 0 there is no
            // frame for ffprobe to find, and the file is not looked at.
            EXPECT_EQ(Probe(file), "mjpeg,64,48,25/1," + std::to_string(skip));
        }
    }
}

TEST_F(CoreLibTest, MotionJpegSizeLimitOnThePoolRefusesTheNextFrameAsOneThreadDoes) {
    constexpr int W = 64, H = 48, kFrames = 10;
    const double frameBytes = 64 * 48 * 3;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        velmtest::PoolThreads pool(threads);
        // The frames' sizes on this many threads (their Huffman tables
        // differ from one thread's).
        CoreLibPtr first = NewCodec();
        const std::string free = dir.File("free" + std::to_string(threads) + ".avi");
        ASSERT_EQ(RecordVfw(*first, free, W, H, kFrames, kMJPG), 0);
        const std::vector<int> sizes = PacketSizes(free);
        ASSERT_EQ(sizes.size(), static_cast<size_t>(kFrames));
        for (int full : {0, 4, kFrames - 1}) {
            SCOPED_TRACE(full);
            // The frame `full` leaves no room for one more frame of its size.
            double written = 0;
            for (int f = 0; f <= full; ++f)
                written += sizes[f];
            // The room kept for the next frame is its uncompressed size of 9,216 bytes, as
            // compressed sizes are not known beforehand. Once frame `full` is written, the bytes
            // so far plus 9,216 reach the limit exactly, which counts as full; one frame earlier
            // they stay below it by the size of frame `full`.
            Access::SetSizeLimit(written + frameBytes);
            const std::string file = dir.File("limit" + std::to_string(threads) + ".avi");
            CoreLibPtr codec = NewCodec();
            ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
            ASSERT_EQ(codec->AddImageTrack(Track(W, H, 25.0f, kMJPG).get()), 0);
            int refused = -1;
            for (int f = 0; f < kFrames && refused < 0; ++f) {
                if (codec->AddImageFrame(velmtest::RgbaPicture(W, H, f).data(), W, H, 4, f, 1,
                                         nullptr) != 0)
                    refused = f;
            }
            const int closed = codec->CloseMovie(nullptr);
            // One thread: the frame's own call. Several: the call after it,
            // which waits for the frames in flight, or the close.
            const int expected = threads == 1 ? full : full + 1;
            if (expected < kFrames) {
                EXPECT_EQ(refused, expected);
                EXPECT_EQ(closed, 1999);  // the error stands
            } else {
                EXPECT_EQ(refused, -1);
                EXPECT_EQ(closed, 1999);
            }
            EXPECT_EQ(codec->GetLastErrorNumber(), 1009);
            EXPECT_STREQ(codec->GetLastErrorMsg(), "VFW :1009 (RC:1)");
            // The frame that filled the movie is in the file on one thread and on several, and
            // nothing after it is: full = 4 leaves five frames.
            EXPECT_EQ(Probe(file), "mjpeg,64,48,25/1," + std::to_string(full + 1));
            // The limit is shared by all codecs, and the unlimited recording of the next thread
            // count needs the default back.
            Access::SetSizeLimit(VELMMediaMovieCoreLib::kMovieSizeLimit);
        }
    }
}
