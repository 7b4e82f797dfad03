// A handle of a movie that is closed: every call that takes a handle refuses
// it as it refuses a null handle without a current movie, and touches
// nothing (no freed memory read, no other movie changed, no error recorded),
// in every format, recording or reading.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FormatIndex;
using velmtest::ParametersPtr;
using velmtest::RgbaImage;
using velmtest::ServicesPtr;
using velmtest::TempDir;

constexpr int kWidth = 32, kHeight = 16, kFrames = 3;
constexpr int kMJPG = 0x47504A4D;  // "MJPG"

ParametersPtr Track() {
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    track->SetCodec(kMJPG);
    return track;
}

// Records kFrames frames into `file` under `format`; the movie's handle.
void* Record(VELMMediaMovieServices& services, const std::string& file, int format) {
    if (services.CreateMovieFile(file.c_str(), format) != 0)
        return nullptr;
    void* movie = services.GetCurrentMovie();
    if (services.AddImageTrack(Track().get()) != 0)
        return nullptr;
    for (int f = 0; f < kFrames; ++f) {
        if (services.AddImageFrame(RgbaImage(kWidth, kHeight, f).get()) != 0)
            return nullptr;
    }
    return movie;
}

// One call that takes a movie handle, its answer as text.
struct Call {
    const char* name;
    std::function<std::string(VELMMediaMovieServices&, void*)> answer;
};

std::string Frame(VELMMediaMovieServices& services, const void* movie) {
    VELPixelImage* marker = reinterpret_cast<VELPixelImage*>(0x1);
    VELPixelImage* image = marker;
    const long result = services.GetImageFrame(&image, movie, 0, 1, 0);
    std::string text = std::to_string(result) + (image == marker ? " untouched" : " written");
    if (image != marker && image)
        image->Release();
    return text;
}

const std::vector<Call>& Calls() {
    static const std::vector<Call> calls = {
        {"SetCurrentMovie then GetImageFrame",
         [](VELMMediaMovieServices& s, void* m) {
             s.SetCurrentMovie(m);
             const bool current = s.GetCurrentMovie() != nullptr;
             return std::string(current ? "current " : "none current ") + Frame(s, nullptr);
         }},
        {"GetImageFrame", [](VELMMediaMovieServices& s, void* m) { return Frame(s, m); }},
        {"GetMovieWidth",
         [](VELMMediaMovieServices& s, void* m) { return std::to_string(s.GetMovieWidth(m)); }},
        {"GetMovieHeight",
         [](VELMMediaMovieServices& s, void* m) { return std::to_string(s.GetMovieHeight(m)); }},
        {"GetMovieRate",
         [](VELMMediaMovieServices& s, void* m) { return std::to_string(s.GetMovieRate(m)); }},
        {"GetCurrentMovieNBFrames",
         [](VELMMediaMovieServices& s, void* m) {
             return std::to_string(s.GetCurrentMovieNBFrames(m));
         }},
        {"GetMovieRotation",
         [](VELMMediaMovieServices& s, void* m) {
             int mirrored = -1;
             const int degrees = s.GetMovieRotation(m, &mirrored);
             return std::to_string(degrees) + " " + std::to_string(mirrored);
         }},
    };
    return calls;
}

struct FormatCase {
    const char* format;
    const char* file;      // as recorded
    const char* readName;  // as opened for reading
};

class StaleHandles : public ::testing::TestWithParam<FormatCase> {
  protected:
    TempDir dir;
};

// The answers of every call to `stale` against those to a null handle
// without a current movie; the close comes last, as it may record an error.
// (The DirectShow engine keeps its closed record as the current movie until
// the next one is made; its handle is then still the codec's.)
void ExpectRefusedLikeNull(VELMMediaMovieServices& services, void* stale) {
    if (services.GetCurrentMovie() == stale) {
        for (const Call& call : Calls())
            call.answer(services, stale);
        EXPECT_EQ(services.GetCurrentMovie(), stale);
        return;
    }
    ASSERT_EQ(services.GetCurrentMovie(), nullptr);
    const std::string messageBefore = services.GetLastErrorMsg().str();
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.name);
        const std::string withNull = call.answer(services, nullptr);
        const std::string withStale = call.answer(services, stale);
        EXPECT_EQ(withStale, withNull);
        EXPECT_EQ(services.GetCurrentMovie(), nullptr);
    }
    EXPECT_EQ(services.CloseMovieFile(stale), 1999);
    EXPECT_EQ(services.GetLastErrorMsg().str(), messageBefore);
}

TEST_P(StaleHandles, ARecordedMovieClosedIsRefused) {
    const FormatCase& c = GetParam();
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, c.format);
    if (format == 0)
        GTEST_SKIP() << c.format << " is not offered here";
    void* movie = Record(*services, dir.File(c.file), format);
    ASSERT_NE(movie, nullptr) << services->GetLastErrorMsg().str();
    ASSERT_EQ(services->CloseMovieFile(movie), 0) << services->GetLastErrorMsg().str();
    ExpectRefusedLikeNull(*services, movie);
}

TEST_P(StaleHandles, AMovieReadAndClosedIsRefused) {
    const FormatCase& c = GetParam();
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, c.format);
    if (format == 0)
        GTEST_SKIP() << c.format << " is not offered here";
    void* recorded = Record(*services, dir.File(c.file), format);
    ASSERT_NE(recorded, nullptr) << services->GetLastErrorMsg().str();
    ASSERT_EQ(services->CloseMovieFile(recorded), 0);

    services->SetMovieFormat(format);
    ASSERT_EQ(services->OpenMovieFile(dir.File(c.readName).c_str()), 0)
        << services->GetLastErrorMsg().str();
    void* movie = services->GetCurrentMovie();
    if (std::string(c.format) == "DirectShow Filter")
        GTEST_SKIP() << "DirectShow reads without a movie record of its own";
    ASSERT_NE(movie, nullptr);
    ASSERT_EQ(Frame(*services, movie), "0 written");
    ASSERT_EQ(services->CloseMovieFile(movie), 0);
    ExpectRefusedLikeNull(*services, movie);
}

// A closed movie's handle leaves the movie still open alone: it stays
// current, and records and closes as if nothing had been asked.
TEST_P(StaleHandles, AnotherOpenMovieIsLeftAlone) {
    const FormatCase& c = GetParam();
    if (std::string(c.format) == "DirectShow Filter")
        GTEST_SKIP() << "DirectShow records one movie at a time";
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, c.format);
    if (format == 0)
        GTEST_SKIP() << c.format << " is not offered here";
    void* first = Record(*services, dir.File(std::string("a_") + c.file), format);
    ASSERT_NE(first, nullptr) << services->GetLastErrorMsg().str();
    // Made while the first one is open, so that it cannot take its place in
    // memory.
    void* second = Record(*services, dir.File(std::string("b_") + c.file), format);
    ASSERT_NE(second, nullptr) << services->GetLastErrorMsg().str();
    ASSERT_EQ(services->CloseMovieFile(first), 0) << services->GetLastErrorMsg().str();

    services->SetCurrentMovie(second);
    for (const Call& call : Calls()) {
        SCOPED_TRACE(call.name);
        call.answer(*services, first);
        EXPECT_EQ(services->GetCurrentMovie(), second);
    }
    EXPECT_EQ(services->CloseMovieFile(first), 1999);
    EXPECT_EQ(services->GetMovieWidth(second), kWidth);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(kWidth, kHeight, kFrames).get()), 0)
        << services->GetLastErrorMsg().str();
    EXPECT_EQ(services->CloseMovieFile(second), 0) << services->GetLastErrorMsg().str();

    // Read back: every frame given to the second movie is there.
    services->SetMovieFormat(format);
    const std::string name = std::string("b_") + c.readName;
    ASSERT_EQ(services->OpenMovieFile(dir.File(name).c_str()), 0);
    for (int f = 0; f <= kFrames; ++f) {
        VELPixelImage* image = nullptr;
        ASSERT_EQ(services->GetImageFrame(&image, nullptr, f, 1, 0), 0) << "frame " << f;
        ASSERT_NE(image, nullptr);
        image->Release();
    }
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, StaleHandles,
                         ::testing::Values(FormatCase{"VFW Codec", "vfw.avi", "vfw.avi"},
                                           FormatCase{"Generic AVI", "generic.avi", "generic.avi"},
                                           FormatCase{"Still Image Capture", "shot.jpg",
                                                      "shot_0.jpg"},
                                           FormatCase{"DirectShow Filter", "ds.mpg", "ds.mpg"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             std::string name;
                             for (const char* p = info.param.format; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             }
                             return name;
                         });

}  // namespace
