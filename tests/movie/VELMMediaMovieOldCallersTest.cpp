// What callers written for the library's first behaviour rely on: a movie
// left open is complete on disk once the next one is made, DirectShow takes a
// second movie after rendering the first and records on past a frame that
// failed, still tracks take any rate, the AVI stream header names the code
// recorded with, and an empty or refused generic AVI recording leaves no
// empty file of its own behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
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

constexpr int kDIB = 0x20424944;  // "DIB "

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

// What ffprobe finds in the file's video stream: "width,height,frames".
std::string Probe(const std::string& file) {
    std::string out;
    velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
                  &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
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
        EXPECT_EQ(Probe(file), "32,16,2");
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

}  // namespace
