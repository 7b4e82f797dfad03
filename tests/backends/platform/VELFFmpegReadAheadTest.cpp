// Motion-JPEG movies read on several pool threads: frames asked for one
// after the other are decoded ahead, and every request, in order or not,
// gives the bytes and the decoding counts that one thread gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELFFmpegMovieReader.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "util/VELMMediaPixelConversions.h"

using namespace platformtest;

namespace {

constexpr int kFrames = 12;

struct Request {
    int64_t index;
    int width = 0;  // 0: the stream's own
    int height = 0;
    bool rgba = false;  // ReadFrameRgba instead of ReadFrame
};

struct Answer {
    bool ok = false;
    std::vector<uint8_t> dib;
};

struct Reading {
    bool opened = false;
    std::vector<Answer> answers;
    velplatform::DecodeStats stats;
};

Reading Read(const std::string& path, int threads, const std::vector<Request>& requests) {
    velmtest::PoolThreads pool(threads);
    Reading r;
    velplatform::MovieReader reader;
    r.opened = reader.Open(path) == 0 && reader.StreamCount() == 1;
    if (!r.opened)
        return r;
    for (const Request& q : requests) {
        Answer a;
        if (q.rgba) {
            const int w = q.width > 0 ? q.width : reader.Info(0).width;
            const int h = q.height > 0 ? q.height : reader.Info(0).height;
            unsigned char* block = reader.ReadFrameRgba(0, q.index, q.width, q.height);
            a.ok = block != nullptr;
            if (block)
                a.dib.assign(block, block + static_cast<size_t>(w) * h * 4);
            std::free(block);
        } else {
            a.ok = reader.ReadFrame(0, q.index, q.width, q.height, &a.dib);
        }
        r.answers.push_back(std::move(a));
    }
    r.stats = reader.Stats(0);
    return r;
}

void ExpectSameAsOneThread(const std::string& path, const std::vector<Request>& requests) {
    const Reading one = Read(path, 1, requests);
    const Reading four = Read(path, 4, requests);
    ASSERT_TRUE(one.opened);
    ASSERT_TRUE(four.opened);
    ASSERT_EQ(four.answers.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i) + ": frame " +
                     std::to_string(requests[i].index));
        EXPECT_EQ(four.answers[i].ok, one.answers[i].ok);
        // Compared as a whole: EXPECT_EQ on a 1 MB vector would print it all.
        EXPECT_TRUE(four.answers[i].dib == one.answers[i].dib);
    }
    EXPECT_EQ(four.stats.framesDecoded, one.stats.framesDecoded);
    EXPECT_EQ(four.stats.seeks, one.stats.seeks);
}

struct Case {
    const char* source;  // "ours" (the AVI file library) or an ffmpeg container
    int width;
    int height;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.source << "_" << c.width << "x" << c.height;
}

class ReadAhead : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const Case c = GetParam();
        const std::string kind = c.source;
        if (kind == "ours") {
            _path = _dir.File("ours.avi");
            ASSERT_EQ(
                RecordMovie(_path, mmioFOURCC('M', 'J', 'P', 'G'), c.width, c.height, kFrames, 25),
                0);
            return;
        }
        if (!velmtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not on PATH";
        _path = _dir.File("theirs." + kind);
        ASSERT_EQ(velmtest::FfmpegMovingMjpeg(_path, c.width, c.height, kFrames, "yuvj420p"), 0);
    }

    velmtest::TempDir _dir;
    std::string _path;
};

TEST_P(ReadAhead, InOrderGivesTheFramesOfOneThread) {
    std::vector<Request> requests;
    for (int f = 0; f <= kFrames; ++f)
        requests.push_back({f});
    const Reading one = Read(_path, 1, requests);
    const Reading four = Read(_path, 4, requests);
    ASSERT_TRUE(one.opened);
    ASSERT_TRUE(four.opened);
    const Case c = GetParam();
    const size_t bytes = static_cast<size_t>(velplatform::DibStride(c.width) * c.height);
    for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        ASSERT_TRUE(one.answers[f].ok);
        ASSERT_TRUE(four.answers[f].ok);
        ASSERT_EQ(four.answers[f].dib.size(), bytes);
        EXPECT_TRUE(four.answers[f].dib == one.answers[f].dib);
        // The frames differ from one to the next, so the order is seen.
        if (f > 0) {
            EXPECT_FALSE(four.answers[f].dib == four.answers[f - 1].dib);
        }
    }
    EXPECT_FALSE(one.answers[kFrames].ok);
    EXPECT_FALSE(four.answers[kFrames].ok);
    EXPECT_EQ(four.stats.framesDecoded, kFrames);
    EXPECT_EQ(four.stats.framesDecoded, one.stats.framesDecoded);
    // Every frame stands alone: all of them were decoded ahead.
    EXPECT_EQ(four.stats.framesAhead, kFrames);
    EXPECT_EQ(one.stats.framesAhead, 0);
    EXPECT_EQ(four.stats.seeks, one.stats.seeks);
}

TEST_P(ReadAhead, OtherOrdersGiveWhatOneThreadGives) {
    const Case c = GetParam();
    const int halfW = c.width / 2 + 1;
    const int halfH = c.height / 2 + 1;
    const std::vector<std::vector<Request>> orders = {
        // Repeats while reading ahead, then back by one and by many.
        {{0}, {1}, {2}, {2}, {3}, {2}, {4}, {5}, {1}, {2}, {3}},
        // Skips forward, in order again, past the end and back.
        {{0}, {1}, {4}, {5}, {6}, {kFrames - 1}, {kFrames}, {kFrames + 3}, {kFrames - 2}, {3}},
        // Another size in the middle of frames read ahead, then the own one.
        {{0}, {1}, {2}, {3, halfW, halfH}, {4, halfW, halfH}, {5}, {6}, {6, halfW, halfH}},
        // From the end backwards, then from a frame in the middle onwards.
        {{kFrames - 1}, {kFrames - 2}, {7}, {6}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}},
        // RGBA in order, with DIBs, repeats, another size and a jump among
        // the frames made ahead as RGBA, and the other way round.
        {{0, 0, 0, true},
         {1, 0, 0, true},
         {2},
         {3, 0, 0, true},
         {3, 0, 0, true},
         {4, halfW, halfH, true},
         {5, 0, 0, true},
         {6},
         {7},
         {8, 0, 0, true},
         {2, 0, 0, true},
         {3, 0, 0, true},
         {kFrames, 0, 0, true},
         {kFrames - 1, 0, 0, true}},
    };
    for (size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE("order " + std::to_string(i));
        ExpectSameAsOneThread(_path, orders[i]);
    }
}

// What ReadFrameRgba gives, ahead or not, is what BGR2RGBA makes of the
// DIB that ReadFrame gives on one thread.
TEST_P(ReadAhead, RgbaIsTheDibOfOneThreadConverted) {
    const Case c = GetParam();
    std::vector<Request> dibs, rgbas;
    for (int f = 0; f <= kFrames; ++f) {
        dibs.push_back({f});
        rgbas.push_back({f, 0, 0, true});
    }
    const Reading one = Read(_path, 1, dibs);
    ASSERT_TRUE(one.opened);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Reading r = Read(_path, threads, rgbas);
        ASSERT_TRUE(r.opened);
        for (int f = 0; f <= kFrames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            ASSERT_EQ(r.answers[f].ok, one.answers[f].ok);
            if (!one.answers[f].ok)
                continue;
            unsigned char* expected = BGR2RGBA(one.answers[f].dib.data(), c.width, c.height);
            EXPECT_TRUE(r.answers[f].dib ==
                        std::vector<uint8_t>(expected, expected + size_t{4} * c.width * c.height));
            delete[] expected;
        }
        EXPECT_EQ(r.stats.framesDecoded, one.stats.framesDecoded);
        EXPECT_EQ(r.stats.seeks, one.stats.seeks);
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.source) + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(Movies, ReadAhead,
                         ::testing::Values(Case{"ours", 17, 9}, Case{"ours", 161, 97},
                                           Case{"ours", 640, 480}, Case{"avi", 17, 9},
                                           Case{"avi", 161, 97}, Case{"avi", 640, 480},
                                           Case{"mkv", 161, 97}),
                         CaseName);

}  // namespace

namespace {

// The JPEG picture without its Huffman tables: a decoder then uses the
// ones it kept from the picture before (at first the standard ones).
std::vector<uint8_t> WithoutHuffmanTables(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        const uint8_t marker = jpeg[i + 1];
        const size_t length = (size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        if (marker == 0xDA) {
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
            return out;
        }
        if (marker != 0xC4) {
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        }
        i += 2 + length;
    }
    return {};
}

// Frames that lean on the tables of the frames before them, as camera
// Motion-JPEG does, between frames that carry their own: each gives what
// one thread gives, in order and out of it.
TEST(ReadAheadTables, FramesWithoutTablesAsOnOneThread) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    velmtest::TempDir dir;
    ASSERT_EQ(velmtest::Run({"ffmpeg",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=162x98:rate=25",
                             "-vf",
                             "format=rgb24,crop=161:97:0:0",
                             "-pix_fmt",
                             "yuvj420p",
                             "-frames:v",
                             std::to_string(kFrames),
                             "-c:v",
                             "mjpeg",
                             "-huffman",
                             "optimal",
                             "-q:v",
                             "3",
                             "-y",
                             dir.File("f%02d.jpg")}),
              0);
    // Frames 3 and 4 repeat frame 2, and frames 8 on frame 7, without the
    // tables they were made with: only a decoder that kept those tables
    // from the frame before sees the picture (each frame's tables are its
    // own optimal ones, not the standard ones).
    auto name = [&dir](int f) {
        char file[32];
        std::snprintf(file, sizeof(file), "f%02d.jpg", f + 1);
        return dir.File(file);
    };
    for (int f = 0; f < kFrames; ++f) {
        const int source = f == 3 || f == 4 ? 2 : f >= 8 ? 7 : -1;
        if (source < 0)
            continue;
        const std::vector<uint8_t> bare = WithoutHuffmanTables(velmtest::ReadFile(name(source)));
        ASSERT_FALSE(bare.empty());
        ASSERT_TRUE(velmtest::WriteFile(name(f) + ".bare", bare));
    }
    for (int f = 0; f < kFrames; ++f) {
        if (f == 3 || f == 4 || f >= 8) {
            ASSERT_EQ(std::rename((name(f) + ".bare").c_str(), name(f).c_str()), 0);
        }
    }
    const std::string movie = dir.File("camera.avi");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-framerate", "25", "-i",
                             dir.File("f%02d.jpg"), "-c:v", "copy", "-y", movie}),
              0);
    std::vector<Request> inOrder;
    for (int f = 0; f <= kFrames; ++f)
        inOrder.push_back({f});
    ExpectSameAsOneThread(movie, inOrder);
    const Reading four = Read(movie, 4, inOrder);
    for (int f = 0; f < kFrames; ++f)
        EXPECT_TRUE(four.answers[f].ok) << "frame " << f;
    EXPECT_TRUE(four.answers[3].dib == four.answers[2].dib);
    EXPECT_TRUE(four.answers[4].dib == four.answers[2].dib);
    EXPECT_TRUE(four.answers[11].dib == four.answers[7].dib);
    ExpectSameAsOneThread(movie, {{0}, {1}, {2}, {3}, {5}, {6}, {7}, {8}, {9}, {4}, {5}, {6}});
}

// A camera-style movie: frame f is picture source[f] of the set made with
// the standard Huffman tables ("default") or with tables of its own
// ("optimal"), with its tables (DHT segments) left out where bare[f].
std::string CameraMovie(velmtest::TempDir& dir, const std::vector<int>& source,
                        const std::vector<bool>& bare, const std::vector<bool>& optimal) {
    for (const char* tables : {"default", "optimal"}) {
        if (velmtest::Run({"ffmpeg",
                           "-v",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=162x98:rate=25",
                           "-vf",
                           "format=rgb24,crop=161:97:'mod(n,2)':0",
                           "-pix_fmt",
                           "yuvj420p",
                           "-frames:v",
                           std::to_string(kFrames),
                           "-c:v",
                           "mjpeg",
                           "-huffman",
                           tables,
                           "-q:v",
                           "3",
                           "-y",
                           dir.File(std::string(tables) + "%02d.jpg")}) != 0)
            return "";
    }
    auto name = [&dir](const char* set, int f) {
        char file[32];
        std::snprintf(file, sizeof(file), "%s%02d.jpg", set, f + 1);
        return dir.File(file);
    };
    for (size_t f = 0; f < source.size(); ++f) {
        std::vector<uint8_t> jpeg =
            velmtest::ReadFile(name(optimal[f] ? "optimal" : "default", source[f]));
        if (bare[f])
            jpeg = WithoutHuffmanTables(jpeg);
        if (jpeg.empty() || !velmtest::WriteFile(name("camera", static_cast<int>(f)), jpeg))
            return "";
    }
    const std::string movie = dir.File("camera.avi");
    if (velmtest::Run({"ffmpeg", "-v", "error", "-framerate", "25", "-i",
                       dir.File("camera%02d.jpg"), "-c:v", "copy", "-y", movie}) != 0)
        return "";
    return movie;
}

std::vector<Request> InOrder() {
    std::vector<Request> requests;
    for (int f = 0; f <= kFrames; ++f)
        requests.push_back({f});
    return requests;
}

// Frames without tables of their own, in a movie where no frame has any:
// every decoder has the standard tables, so they are decoded ahead, and
// they are the pictures of the same frames with the standard tables in.
TEST(ReadAheadTables, FramesOnTheStandardTablesGoAhead) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    velmtest::TempDir dir;
    std::vector<int> source;
    for (int f = 0; f < kFrames; ++f)
        source.push_back(f);
    const std::vector<bool> none(kFrames, false);
    const std::string movie = CameraMovie(dir, source, std::vector<bool>(kFrames, true), none);
    ASSERT_FALSE(movie.empty());
    ExpectSameAsOneThread(movie, InOrder());
    ExpectSameAsOneThread(movie, {{0},
                                  {1},
                                  {2},
                                  {1},
                                  {3},
                                  {4},
                                  {9},
                                  {10},
                                  {2},
                                  {3},
                                  {4},
                                  {5},
                                  {6, 0, 0, true},
                                  {7, 0, 0, true},
                                  {8},
                                  {9}});
    const Reading four = Read(movie, 4, InOrder());
    EXPECT_EQ(four.stats.framesAhead, kFrames);
    // With the standard tables in each frame: the same pictures.
    const std::string withTables = movie + ".tables.avi";
    ASSERT_EQ(std::rename(movie.c_str(), withTables.c_str()), 0);
    ASSERT_EQ(CameraMovie(dir, source, none, none), movie);
    const Reading tables = Read(movie, 1, InOrder());
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(four.answers[f].ok) << f;
        EXPECT_TRUE(four.answers[f].dib == tables.answers[f].dib) << f;
    }
}

// Once a frame has defined tables of its own, the frames after it that
// have none lean on those: they are decoded by the track's decoder, which
// kept them. (Decoded ahead on a decoder with the standard tables, frames 5
// to 7 and 9 to 11 would be other pictures.)
TEST(ReadAheadTables, AfterAFrameWithTablesOfItsOwnFramesWithoutGoInTurn) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    velmtest::TempDir dir;
    // 0-3: standard tables left out; 4 and 8: tables of their own; 5-7
    // repeat 4 and 9-11 repeat 8 without them.
    const std::vector<int> source = {0, 1, 2, 3, 4, 4, 4, 4, 8, 8, 8, 8};
    const std::vector<bool> bare = {true, true, true,  true, false, true,
                                    true, true, false, true, true,  true};
    const std::vector<bool> optimal = {false, false, false, false, true, true,
                                       true,  true,  true,  true,  true, true};
    const std::string movie = CameraMovie(dir, source, bare, optimal);
    ASSERT_FALSE(movie.empty());
    ExpectSameAsOneThread(movie, InOrder());
    const Reading four = Read(movie, 4, InOrder());
    for (int f = 0; f < kFrames; ++f)
        EXPECT_TRUE(four.answers[f].ok) << f;
    EXPECT_TRUE(four.answers[5].dib == four.answers[4].dib);
    EXPECT_TRUE(four.answers[7].dib == four.answers[4].dib);
    EXPECT_TRUE(four.answers[11].dib == four.answers[8].dib);
    EXPECT_FALSE(four.answers[8].dib == four.answers[4].dib);
    // Frames 0 to 4 ahead; from 5 on in turn.
    EXPECT_EQ(four.stats.framesAhead, 5);
    // Back by one (the frame before is at hand) and on. (A frame decoded
    // after a seek with tables it was not made with is not a picture, and
    // its bytes are whatever its buffer held, on one thread or several.)
    ExpectSameAsOneThread(
        movie, {{0}, {1}, {2}, {1}, {3}, {4}, {5}, {6}, {5}, {7}, {8}, {9}, {8}, {10}, {11}, {12}});
}

}  // namespace
