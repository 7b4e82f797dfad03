// What callers written for the library's first behaviour rely on: a movie
// left open is complete on disk once the next one is made, DirectShow takes a
// second movie after rendering the first and records on past a frame that
// failed, still tracks take any rate, the AVI stream header names the code
// recorded with, and an empty or refused generic AVI recording leaves no
// empty file of its own behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FormatIndex;
using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::RgbaImage;
using velmtest::ServicesPtr;
using velmtest::TempDir;

constexpr int kDIB = 0x20424944;                               // "DIB "
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);  // E_FAIL

int Code(const char* text) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
                            static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24);
}

ParametersPtr Track(int width, int height, float rate = 10.0f, int code = kDIB) {
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(rate);
    track->SetCodec(code);
    return track;
}

std::string Message(const VELMMediaMovieServices& services) {
    return services.GetLastErrorMsg().str();
}

// What the file's own headers say of its video stream, then what ffprobe
// counts by decoding it: "width,height,frames in the headers,frames read".
std::string ProbeCounts(const std::string& file) {
    std::string out;
    velmtest::Run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_frames,nb_read_frames", "-of", "csv=p=0", file},
        &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Descriptors the process holds open.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// The 56 bytes of the first stream header ("strh") of an AVI file; empty
// when there is none.
std::vector<uint8_t> StreamHeader(const std::string& file) {
    const std::vector<uint8_t> bytes = velmtest::ReadFile(file);
    for (size_t at = 12; at + 8 + 56 <= bytes.size(); ++at) {
        if (std::memcmp(&bytes[at], "strh", 4) == 0)
            return std::vector<uint8_t>(bytes.begin() + at + 8, bytes.begin() + at + 8 + 56);
    }
    return {};
}

// The biCompression field of the first stream format ("strf").
std::string FormatCompression(const std::string& file) {
    const std::vector<uint8_t> bytes = velmtest::ReadFile(file);
    for (size_t at = 12; at + 8 + 40 <= bytes.size(); ++at) {
        if (std::memcmp(&bytes[at], "strf", 4) == 0)
            return std::string(bytes.begin() + at + 8 + 16, bytes.begin() + at + 8 + 20);
    }
    return "";
}

class OldCallers : public ::testing::Test {
  protected:
    void SetUp() override { velmtest::ResetPlatform(); }
    void TearDown() override { velmtest::ResetPlatform(); }
    TempDir dir;
};

// The stream header of a "VFW Codec" AVI names the code chosen: "DIB " for
// compression scheme 7 and for frames stored as they are, the code asked for
// otherwise (also one that no compressor handles, whose frames are then
// stored as they are).
TEST_F(OldCallers, StreamHeaderNamesTheCodeChosen) {
    struct Case {
        int code;
        bool scheme7;
        const char* handler;      // strh fccHandler
        const char* compression;  // strf biCompression
    };
    const std::string zero("\0\0\0\0", 4);
    const Case cases[] = {
        {kDIB, false, "DIB ", zero.c_str()},        {0, false, "DIB ", zero.c_str()},
        {Code("MJPG"), true, "DIB ", zero.c_str()}, {Code("MJPG"), false, "MJPG", "MJPG"},
        {Code("FMP4"), false, "FMP4", "FMP4"},      {Code("ZZZZ"), false, "ZZZZ", zero.c_str()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + (c.scheme7 ? " scheme 7" : ""));
        const std::string file = dir.File("handler" + std::to_string(n++) + ".avi");
        {
            ServicesPtr services(new VELMMediaMovieServices());
            ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "VFW Codec")),
                      0);
            ParametersPtr track = Track(32, 16, 10.0f, c.code);
            if (c.scheme7)
                track->SetImageCompScheme(VELMovieCompSchemeUncompressed);
            ASSERT_EQ(services->AddImageTrack(track.get()), 0) << Message(*services);
            for (int f = 0; f < 2; ++f)
                ASSERT_EQ(services->AddImageFrame(RgbaImage(32, 16, f).get()), 0);
            ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
        }
        const std::vector<uint8_t> strh = StreamHeader(file);
        ASSERT_EQ(strh.size(), 56u);
        EXPECT_EQ(std::string(strh.begin(), strh.begin() + 4), "vids");
        EXPECT_EQ(std::string(strh.begin() + 4, strh.begin() + 8), c.handler);
        EXPECT_EQ(FormatCompression(file), std::string(c.compression, 4));
        EXPECT_EQ(ProbeCounts(file), "32,16,2,2");
    }
}

// The still-image engine never uses the rate: a still track at rate 0 or NaN
// is taken, and its frames are written.
TEST_F(OldCallers, StillTracksTakeAnyRate) {
    const float rates[] = {0.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f};
    int n = 0;
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        const std::string name = dir.File("still" + std::to_string(n++));
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(
            services->CreateMovieFile(name.c_str(), FormatIndex(*services, "Still Image Capture")),
            0);
        EXPECT_EQ(services->AddImageTrack(Track(16, 8, rate).get()), 0) << Message(*services);
        EXPECT_EQ(services->AddImageFrame(RgbaImage(16, 8, 0).get()), 0);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
        ImagePtr still(VELPixelImage::CreateFromFile((name + "_0.jpg").c_str(), 1, 0));
        ASSERT_NE(still, nullptr);
        int width = 0, height = 0;
        still->GetSize(width, height);
        EXPECT_EQ(width, 16);
        EXPECT_EQ(height, 8);
    }
}

// A generic AVI recording that is refused, or given no frame, leaves no
// empty file that the library created; an empty one given a track says at
// its close that no frame was given. A file that stood there before is
// never removed.
TEST_F(OldCallers, EmptyGenericAviLeavesNoFileOfItsOwn) {
    struct Case {
        const char* what;
        int width;            // of the track; 0: no track
        bool stoodBefore;     // a file of that name was there before
        long close;           // the close's result
        const char* message;  // in the close's message
    };
    const Case cases[] = {
        {"refused track", 100000, false, 1999, "more than the limit"},
        {"refused track over a file", 100000, true, 1999, "more than the limit"},
        {"track, no frame", 16, false, 1999, "no frame was given, so "},
        {"track, no frame, over a file", 16, true, 1999, "no frame was given, so "},
        {"no track", 0, false, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.File("empty" + std::to_string(n++) + ".avi");
        if (c.stoodBefore) {
            ASSERT_TRUE(velmtest::WriteFile(file, {'k', 'e', 'e', 'p'}));
        }
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "Generic AVI")),
                  0);
        if (c.width > 0) {
            const long track = services->AddImageTrack(Track(c.width, c.width).get());
            EXPECT_EQ(track, c.width == 16 ? 0 : 1999);
            if (track != 0) {
                EXPECT_EQ(velmtest::FileExists(file), c.stoodBefore) << "after the refusal";
            }
        }
        EXPECT_EQ(services->CloseMovieFile(nullptr), c.close);
        EXPECT_NE(Message(*services).find(c.message), std::string::npos) << Message(*services);
        EXPECT_EQ(velmtest::FileExists(file), c.stoodBefore);
        services.reset();
        EXPECT_EQ(velmtest::FileExists(file), c.stoodBefore);
    }
}

struct Engine {
    const char* format;
    const char* suffix;
    bool goesOn;          // takes frames again once the next movie was made
    const char* refusal;  // the message when it does not
};

const Engine kEngines[] = {
    {"VFW Codec", ".avi", false,
     "VFW :1012 (RC:1): VFW Codec: this movie's file was completed when the next movie was made; "
     "it takes no more frames"},
    {"Generic AVI", ".avi", true, ""},
    {"DirectShow Filter", ".avi", false,
     "VFW :1011 (RC:1): DirectShow: this movie gave way to a newer DirectShow movie of this codec"},
    {"Still Image Capture", ".jpg", true, ""},
};

// The file of movie `name` with its frames 0 .. frames - 1 as the engine
// writes it: for stills, whether each still is there (and no more).
void ExpectComplete(const Engine& e, const std::string& name, int width, int height, int frames) {
    if (std::string(e.suffix) == ".jpg") {
        for (int f = 0; f <= frames; ++f) {
            const std::string still = name + "_" + std::to_string(f) + ".jpg";
            ImagePtr image(VELPixelImage::CreateFromFile(still.c_str(), 1, 0));
            EXPECT_EQ(image != nullptr, f < frames) << still;
        }
        return;
    }
    const std::string counts = std::to_string(width) + "," + std::to_string(height) + "," +
                               std::to_string(frames) + "," + std::to_string(frames);
    EXPECT_EQ(ProbeCounts(name), counts);
}

// The caller of old: create A, its frames, create B, its frames, close. A is
// complete on disk once B is created, in every engine, and its handle still
// closes; B is complete at its close.
TEST_F(OldCallers, TheFirstMovieIsCompleteWhenTheSecondIsCreated) {
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.format);
        const std::string tag = std::to_string(std::strlen(e.format));
        const bool stills = std::string(e.suffix) == ".jpg";
        const std::string a = dir.File("a" + tag + (stills ? "" : e.suffix));
        const std::string b = dir.File("b" + tag + (stills ? "" : e.suffix));
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, e.format);
        ASSERT_NE(format, 0);
        ASSERT_EQ(services->CreateMovieFile(a.c_str(), format), 0);
        ASSERT_EQ(services->AddImageTrack(Track(48, 32).get()), 0);
        for (int f = 0; f < 2; ++f)
            ASSERT_EQ(services->AddImageFrame(RgbaImage(48, 32, f).get()), 0);
        void* first = services->GetCurrentMovie();

        ASSERT_EQ(services->CreateMovieFile(b.c_str(), format), 0) << Message(*services);
        ExpectComplete(e, a, 48, 32, 2);
        const std::vector<uint8_t> completed =
            stills ? std::vector<uint8_t>() : velmtest::ReadFile(a);
        ASSERT_EQ(services->AddImageTrack(Track(40, 24).get()), 0);
        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(services->AddImageFrame(RgbaImage(40, 24, f).get()), 0);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
        ExpectComplete(e, b, 40, 24, 3);
        EXPECT_EQ(services->CloseMovieFile(first), 0) << Message(*services);
        // Its close wrote nothing more.
        if (!stills) {
            EXPECT_EQ(velmtest::ReadFile(a), completed);
        }
    }
}

// Switched back to, a movie whose file was completed goes on where its
// format allows: a still-image movie (each frame a file of its own) and a
// generic AVI one (its file reopened and appended to, the index rewritten at
// its close); the others refuse more frames with a clear error, which does
// not stay for the movie recorded now.
TEST_F(OldCallers, SwitchingBackGoesOnWhereTheFormatAllows) {
    for (const Engine& e : kEngines) {
        SCOPED_TRACE(e.format);
        const std::string tag = std::to_string(std::strlen(e.format));
        const bool stills = std::string(e.suffix) == ".jpg";
        const std::string a = dir.File("back_a" + tag + (stills ? "" : e.suffix));
        const std::string b = dir.File("back_b" + tag + (stills ? "" : e.suffix));
        {
            ServicesPtr services(new VELMMediaMovieServices());
            const int format = FormatIndex(*services, e.format);
            ASSERT_EQ(services->CreateMovieFile(a.c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(48, 32).get()), 0);
            ASSERT_EQ(services->AddImageFrame(RgbaImage(48, 32, 0).get()), 0);
            void* first = services->GetCurrentMovie();
            ASSERT_EQ(services->CreateMovieFile(b.c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(40, 24).get()), 0);
            void* second = services->GetCurrentMovie();

            services->SetCurrentMovie(first);
            EXPECT_EQ(services->GetMovieWidth(nullptr), 48);
            const long result = services->AddImageFrame(RgbaImage(48, 32, 1).get());
            if (e.goesOn) {
                EXPECT_EQ(result, 0) << Message(*services);
            } else {
                EXPECT_EQ(result, 1999);
                EXPECT_NE(Message(*services).find(e.refusal), std::string::npos)
                    << Message(*services);
            }
            services->SetCurrentMovie(second);
            EXPECT_EQ(services->GetMovieWidth(nullptr), 40);
            EXPECT_EQ(services->AddImageFrame(RgbaImage(40, 24, 0).get()), 0) << Message(*services);
            EXPECT_EQ(services->CloseMovieFile(first), 0) << Message(*services);
            EXPECT_EQ(services->CloseMovieFile(second), 0) << Message(*services);
        }
        ExpectComplete(e, a, 48, 32, e.goesOn ? 2 : 1);
        ExpectComplete(e, b, 40, 24, 1);
    }
}

// A hundred movies created one after the other and none closed: each one
// is completed, and its descriptor released, when the next is created.
TEST_F(OldCallers, MoviesLeftOpenHoldNoDescriptors) {
    for (const char* format : {"VFW Codec", "Generic AVI"}) {
        SCOPED_TRACE(format);
        const std::string tag = std::to_string(std::strlen(format));
        ServicesPtr services(new VELMMediaMovieServices());
        const int index = FormatIndex(*services, format);
        std::vector<void*> movies;
        // One movie open, as while any movie is recorded.
        ASSERT_EQ(services->CreateMovieFile(dir.File("m" + tag + "_first.avi").c_str(), index), 0);
        ASSERT_EQ(services->AddImageTrack(Track(16, 16).get()), 0);
        ASSERT_EQ(services->AddImageFrame(RgbaImage(16, 16, 0).get()), 0);
        movies.push_back(services->GetCurrentMovie());
        const int open = OpenDescriptors();
        for (int m = 0; m < 100; ++m) {
            const std::string name = dir.File("m" + tag + "_" + std::to_string(m) + ".avi");
            ASSERT_EQ(services->CreateMovieFile(name.c_str(), index), 0)
                << m << ": " << Message(*services);
            ASSERT_EQ(services->AddImageTrack(Track(16, 16).get()), 0) << m;
            ASSERT_EQ(services->AddImageFrame(RgbaImage(16, 16, m).get()), 0) << m;
            movies.push_back(services->GetCurrentMovie());
            ASSERT_LE(OpenDescriptors(), open) << m;
        }
        for (int m : {0, 50, 98})
            EXPECT_EQ(ProbeCounts(dir.File("m" + tag + "_" + std::to_string(m) + ".avi")),
                      "16,16,1,1");
        for (void* movie : movies)
            EXPECT_EQ(services->CloseMovieFile(movie), 0) << Message(*services);
        EXPECT_EQ(ProbeCounts(dir.File("m" + tag + "_99.avi")), "16,16,1,1");
    }
}

// Part of a DirectShow recording failing once: the frame is told with its
// reason, the next frames and the close go on, and the close fails naming
// the frame missing.
TEST_F(OldCallers, DirectShowGoesOnPastAFrameThatFailedOnce) {
    for (int failing : {0, 1, 3}) {
        SCOPED_TRACE(failing);
        velmtest::ResetPlatform();
        const std::string file = dir.File("once" + std::to_string(failing) + ".avi");
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(
            services->CreateMovieFile(file.c_str(), FormatIndex(*services, "DirectShow Filter")),
            0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
        // The staged file of that frame cannot be created.
        VELPlatformFaults::SetOnce("open", EACCES, failing);
        for (int f = 0; f < 5; ++f) {
            const long result = services->AddImageFrame(RgbaImage(64, 48, f).get());
            if (f == failing) {
                EXPECT_EQ(result, 1999);
                EXPECT_NE(Message(*services).find("DirectShow: frame " + std::to_string(f) +
                                                  " cannot be staged"),
                          std::string::npos)
                    << Message(*services);
                EXPECT_NE(Message(*services).find("Permission denied"), std::string::npos);
            } else {
                EXPECT_EQ(result, 0) << f << ": " << Message(*services);
            }
        }
        EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
        EXPECT_EQ(Message(*services),
                  "VFW :1008 (RC:1): DirectShow: the movie was rendered without frame " +
                      std::to_string(failing) + ", which could not be recorded when given");
        // The movie spans the five frames' times.
        EXPECT_EQ(ProbeCounts(file), "64,48,5,5");
    }
}

// Completing the first movie fails when the next one is made (its file
// cannot be completed, its render fails): the next movie is recorded all the
// same, and the first one's close says why.
TEST_F(OldCallers, TheFirstMoviesCloseAnswersWhatCompletingItGave) {
    struct Case {
        const char* format;
        const char* operation;  // that fails once
        int32_t result;
        std::string message;  // the start of the first movie's close message
    };
    const Case cases[] = {
        {"VFW Codec", "AVIFileComplete", AVIERR_FILEWRITE,
         "VFW :1008 (RC:" + std::to_string(AVIERR_FILEWRITE) + ")"},
        {"DirectShow Filter", "IMediaControl::Run", kEFail,
         "VFW :1010 (RC:-2147467259): DirectShow: rendering 1 frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        velmtest::ResetPlatform();
        const std::string tag = std::to_string(std::strlen(c.format));
        const std::string a = dir.File("failing_a" + tag + ".avi");
        const std::string b = dir.File("failing_b" + tag + ".avi");
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, c.format);
        ASSERT_EQ(services->CreateMovieFile(a.c_str(), format), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
        ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 0);
        void* first = services->GetCurrentMovie();
        VELPlatformFaults::SetOnce(c.operation, c.result);
        ASSERT_EQ(services->CreateMovieFile(b.c_str(), format), 0) << Message(*services);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
        for (int f = 0; f < 2; ++f)
            ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, f).get()), 0) << Message(*services);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
        EXPECT_EQ(ProbeCounts(b), "64,48,2,2");
        EXPECT_EQ(services->CloseMovieFile(first), 1999);
        EXPECT_EQ(Message(*services).rfind(c.message, 0), 0u) << Message(*services);
    }
}
}  // namespace
