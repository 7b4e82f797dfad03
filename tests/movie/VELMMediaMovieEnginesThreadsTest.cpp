// The built-in engines with the pool: stills and Motion-JPEG movies written
// on several threads are the files one thread writes, failures still reach
// the caller once, and movies read in order decode ahead to the same frames.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "host/VELPixelImage.h"
#include "movie/CodecTestSupport.h"
#include "movie/VELMMediaMovieCodec.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

using velmtest::MovingPicture;
using velmtest::PoolThreads;
using velmtest::ReadFile;
using velmtest::TempDir;
using velmtest::TestCodec;

namespace {

// Both rows index the table that TestCodec::WithBuiltInRows() supplies, and they pick the engine
// in CreateMovieFile and SetMovieFormatIdx.
constexpr int kAviRow = 1;    // "Generic AVI" in the base's own table
constexpr int kStillRow = 2;  // "Still Image Capture"

using velmtest::CodecPtr;

// Lets unique_ptr give up the parameters through Release() instead of delete, on early returns
// from a failed ASSERT too.
struct ParamsReleaser {
    void operator()(VELMMediaVideoParameters* p) const { p->Release(); }
};

// Records `frames` frames with the codec's built-in engine of the row.
void Record(const std::string& name, int row, int width, int height, int bpp, int frames) {
    // A failed ASSERT leaves only this helper and the calling test runs on, so the tests check the
    // reference file's size before they compare.
    CodecPtr codec(TestCodec::WithBuiltInRows());
    ASSERT_NE(codec->CreateMovieFile(name.c_str(), row), nullptr);
    std::unique_ptr<VELMMediaVideoParameters, ParamsReleaser> track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    for (int k = 0; k < frames; ++k) {
        std::vector<unsigned char> picture = MovingPicture(width, height, k, bpp);
        ASSERT_EQ(codec->AddImageFrame(picture.data(), width, height, bpp, k, 0, nullptr), 0);
        // An engine that still read the caller's memory after AddImageFrame returned would encode
        // these 0x3C bytes, and its files could differ from the one-thread ones.
        picture.assign(picture.size(), 0x3C);  // the caller reuses its buffer at once
    }
    // The close also hands over a failure of a frame still in flight, so 0 here covers the frames
    // whose own calls returned before they were written.
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
}

class EnginesThreadsTest : public ::testing::Test {
  protected:
    TempDir dir;
};

TEST_F(EnginesThreadsTest, StillsAreTheSameFilesOnEveryThreadCount) {
    struct Case {
        int width, height, bpp;
    };
    // The sizes go from a single pixel over ones that leave partial JPEG blocks (17 = 2 * 8 + 1,
    // 101 = 12 * 8 + 5) to 640x480, which divides evenly by 16.
    for (const Case c : {Case{1, 1, 4}, Case{17, 9, 3}, Case{101, 75, 4}, Case{640, 480, 4}}) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        {
            // The block destroys this PoolThreads before the loop makes the next, so two settings
            // never overlap.
            PoolThreads one(1);
            Record(dir.File("one" + size), kStillRow, c.width, c.height, c.bpp, 9);
        }
        for (int threads : {2, 8}) {
            PoolThreads many(threads);
            const std::string base = "many" + std::to_string(threads) + size;
            // Nine frames are one more than the largest thread count here. The engine appends the
            // number and extension, as in many817x9_0.jpg for 8 threads.
            Record(dir.File(base), kStillRow, c.width, c.height, c.bpp, 9);
            for (int k = 0; k < 9; ++k) {
                const std::vector<uint8_t> expected =
                    ReadFile(dir.File("one" + size + "_" + std::to_string(k) + ".jpg"));
                // Two empty reads would compare equal, so the reference has to hold something
                // first.
                ASSERT_FALSE(expected.empty()) << size << " " << k;
                // Comparing inside ASSERT_TRUE keeps a mismatch from printing both files byte by
                // byte, as ASSERT_EQ would.
                ASSERT_TRUE(ReadFile(dir.File(base + "_" + std::to_string(k) + ".jpg")) == expected)
                    << size << " frame " << k << " on " << threads << " threads";
            }
        }
    }
}

TEST_F(EnginesThreadsTest, StillsOfThreeAndFourBytesAPixelInOneMovieAreTheSameFiles) {
    // The copies of the stills in flight change size with the bytes a pixel.
    const int bpps[] = {4, 3, 3, 4, 4, 3, 4, 3, 3, 3, 4, 4, 4, 3, 4, 3, 4, 4, 3, 3};
    constexpr int kFrames = sizeof bpps / sizeof bpps[0];
    // A picture has 161 * 97 = 15617 pixels, so its copy takes 62468 bytes at four bytes a pixel
    // and 46851 at three.
    constexpr int W = 161, H = 97;
    // Record takes one pixel size for the whole movie, hence this loop of its own, which looks up
    // bpps[k] for each frame.
    auto record = [&](const std::string& name) {
        CodecPtr codec(TestCodec::WithBuiltInRows());
        ASSERT_NE(codec->CreateMovieFile(name.c_str(), kStillRow), nullptr);
        std::unique_ptr<VELMMediaVideoParameters, ParamsReleaser> track(
            new VELMMediaVideoParameters());
        track->SetSize(W, H);
        ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
        for (int k = 0; k < kFrames; ++k) {
            std::vector<unsigned char> picture = MovingPicture(W, H, k, bpps[k]);
            ASSERT_EQ(codec->AddImageFrame(picture.data(), W, H, bpps[k], k, 0, nullptr), 0);
            picture.assign(picture.size(), 0x3C);
        }
        ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    };
    {
        PoolThreads one(1);
        record(dir.File("one"));
    }
    PoolThreads many(8);
    record(dir.File("many"));
    for (int k = 0; k < kFrames; ++k) {
        const std::vector<uint8_t> expected =
            ReadFile(dir.File("one_" + std::to_string(k) + ".jpg"));
        ASSERT_FALSE(expected.empty()) << k;
        ASSERT_TRUE(ReadFile(dir.File("many_" + std::to_string(k) + ".jpg")) == expected) << k;
    }
}

// All frames share one file here, so a frame written out of turn changes the bytes even when each
// picture is encoded correctly.
TEST_F(EnginesThreadsTest, MotionJpegMovieIsTheSameFileOnEveryThreadCount) {
    {
        PoolThreads one(1);
        Record(dir.File("one.avi"), kAviRow, 97, 61, 4, 25);
    }
    const std::vector<uint8_t> expected = ReadFile(dir.File("one.avi"));
    ASSERT_GT(expected.size(), 2048u);
    for (int threads : {2, 4, 8}) {
        PoolThreads many(threads);
        const std::string name = dir.File("many" + std::to_string(threads) + ".avi");
        Record(name, kAviRow, 97, 61, 4, 25);
        ASSERT_TRUE(ReadFile(name) == expected) << threads << " threads";
    }
}

// With several threads AddImageFrame can return 0 before its file is written; the failure then
// comes back from a later call. One codec records both movies, so the second also shows that
// nothing of the first failure lingers.
TEST_F(EnginesThreadsTest, AStillThatCannotBeWrittenIsReportedOnceLater) {
    PoolThreads many(4);
    constexpr int W = 16, H = 8;
    const std::vector<unsigned char> picture = MovingPicture(W, H, 0);
    // A directory where frame 1's file would go.
    ASSERT_EQ(mkdir(dir.File("a_1.jpg").c_str(), 0700), 0);
    CodecPtr codec(TestCodec::WithBuiltInRows());
    ASSERT_NE(codec->CreateMovieFile(dir.File("a").c_str(), kStillRow), nullptr);
    // No AddImageTrack comes first: the still engine takes frames without a track.
    EXPECT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, 0, 0, nullptr), 0);
    EXPECT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, 1, 0, nullptr), 0);
    // No call came after it: the close says so, and closes all the same.
    EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
    // The return value of the close is the only report; the stored error number is already clear.
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_TRUE(velmtest::FileExists(dir.File("a_0.jpg")));

    // With calls after it, exactly one of them or the close says so.
    ASSERT_EQ(mkdir(dir.File("b_1.jpg").c_str(), 0700), 0);
    ASSERT_NE(codec->CreateMovieFile(dir.File("b").c_str(), kStillRow), nullptr);
    int failures = 0;
    // Each call adds 1 only if it returns 1999. If frame 1's failure surfaces in the call for
    // frame 3, that call counts 1 and the others 0.
    for (int k = 0; k < 6; ++k)
        failures += codec->AddImageFrame(picture.data(), W, H, 4, k, 0, nullptr) == 1999;
    failures += codec->CloseMovie(nullptr) == 1999;
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    // The call that reports frame 1's failure must still write its own frame, so every number but
    // 1 has a file.
    for (int k : {0, 2, 3, 4, 5})
        EXPECT_TRUE(velmtest::FileExists(dir.File("b_" + std::to_string(k) + ".jpg"))) << k;
}

// Every call of a codec reading the movie opened as `opened` in the row,
// for the frame numbers in turn: the buffer (empty for null). The error
// number after each call goes into *errors when given.
std::vector<std::vector<unsigned char>> ReadFrames(const std::string& opened, int row,
                                                   const std::vector<int>& order,
                                                   std::vector<int>* errors = nullptr) {
    std::vector<std::vector<unsigned char>> frames;
    CodecPtr codec(TestCodec::WithBuiltInRows());
    codec->SetMovieFormatIdx(row);
    EXPECT_EQ(codec->OpenMovie(opened.c_str()), 0);
    for (int k : order) {
        unsigned char* frame = codec->GetImageFrame(nullptr, k, 0, 0);
        const size_t bytes = static_cast<size_t>(codec->GetImageWidth(nullptr)) *
                             static_cast<size_t>(codec->GetImageHeight(nullptr)) * 4;
        frames.emplace_back(frame ? std::vector<unsigned char>(frame, frame + bytes)
                                  : std::vector<unsigned char>());
        std::free(frame);
        if (errors)
            errors->push_back(codec->GetLastErrorNumber());
    }
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    return frames;
}

// Every call of a codec reading the AVI movie for frames 0 to calls - 1.
std::vector<std::vector<unsigned char>> ReadAll(const std::string& name, int calls) {
    std::vector<int> order;
    for (int k = 0; k < calls; ++k)
        order.push_back(k);
    return ReadFrames(name, kAviRow, order);
}

TEST_F(EnginesThreadsTest, MotionJpegMovieReadsTheSameFramesDecodedAhead) {
    constexpr int kFrames = 21;
    {
        PoolThreads one(1);
        Record(dir.File("read.avi"), kAviRow, 83, 45, 4, kFrames);
    }
    std::vector<std::vector<unsigned char>> expected;
    {
        PoolThreads one(1);
        // Past the last frame every call gives null.
        expected = ReadAll(dir.File("read.avi"), 2 * kFrames + 5);
    }
    for (int k = 0; k < 2 * kFrames + 5; ++k)
        ASSERT_EQ(expected[static_cast<size_t>(k)].empty(), k >= kFrames) << "frame " << k;
    for (int threads : {2, 8}) {
        PoolThreads many(threads);
        EXPECT_TRUE(ReadAll(dir.File("read.avi"), 2 * kFrames + 5) == expected) << threads;
    }
}

// True when two RGBA buffers of one size hold the same red, green and blue.
bool SameRGB(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2])
            return false;
    }
    return true;
}

TEST_F(EnginesThreadsTest, MotionJpegMovieCutShortReadsTheSameFramesDecodedAhead) {
    // A Motion-JPEG recording killed on its way, as it leaves the file:
    // headers that count no frames, no index, the last frame cut. The
    // frames read ahead reach the end of its data.
    constexpr int kFrames = 21, W = 83, H = 45;
    {
        PoolThreads one(1);
        Record(dir.File("s"), kStillRow, W, H, 4, kFrames);
    }
    avitest::Bytes movi;
    // Each picture as the JPEG decoder gives it, in RGBA.
    std::vector<std::vector<unsigned char>> pictures;
    for (int k = 0; k < kFrames; ++k) {
        const std::vector<uint8_t> jpeg = ReadFile(dir.File("s_" + std::to_string(k) + ".jpg"));
        ASSERT_FALSE(jpeg.empty()) << k;
        avitest::Append(movi, avitest::Chunk("00dc", jpeg));
        VELPixelImage* decoded =
            ReadMemoryJPEGPixelImage(jpeg.data(), static_cast<int>(jpeg.size()), 1);
        ASSERT_NE(decoded, nullptr) << k;
        ASSERT_EQ(decoded->ChangeFormat(VELPixelImage::FormatRGBA), 0);
        const unsigned char* p = decoded->GetPixelsToRead();
        pictures.emplace_back(p, p + W * H * 4);
        decoded->Release();
        ASSERT_TRUE(k == 0 || pictures[k] != pictures[k - 1]) << k;
    }
    avitest::Bytes bytes =
        avitest::Avi(avitest::Avih(W, H, 0), avitest::VideoStreamList(W, H, "MJPG"), movi, false);
    bytes.resize(bytes.size() - 40);
    const std::string cut = dir.File("cut.avi");
    ASSERT_TRUE(velmtest::WriteFile(cut, bytes));

    constexpr int kHeld = kFrames - 1;
    std::vector<int> order;
    for (int k = 0; k < kFrames + 2; ++k)
        order.push_back(k);
    for (int k : {3, 20, 1, 2, 2, 19, 9, 0, 18, 17, 16, 15, 14, 25, 19})
        order.push_back(k);
    std::vector<std::vector<unsigned char>> expected;
    {
        PoolThreads one(1);
        expected = ReadFrames(cut, kAviRow, order);
    }
    // Each frame before the cut is its own picture, in every order; none
    // comes after it.
    ASSERT_EQ(expected.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(expected[i].empty(), order[i] >= kHeld) << "frame " << order[i];
        if (order[i] < kHeld) {
            EXPECT_TRUE(SameRGB(expected[i], pictures[static_cast<size_t>(order[i])]))
                << "frame " << order[i];
        }
    }
    for (int threads : {2, 8}) {
        PoolThreads many(threads);
        const std::vector<std::vector<unsigned char>> frames = ReadFrames(cut, kAviRow, order);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i] == expected[i])
                << "call " << i << ", frame " << order[i] << ", " << threads << " threads";
    }
}

// Every call of a codec reading the stills opened as `opened`, for the frame
// numbers in turn (the buffer, empty for null), none setting an error.
std::vector<std::vector<unsigned char>> ReadStills(const std::string& opened,
                                                   const std::vector<int>& order) {
    std::vector<int> errors;
    std::vector<std::vector<unsigned char>> frames = ReadFrames(opened, kStillRow, order, &errors);
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(errors[i], 0) << "frame " << order[i];
    return frames;
}

TEST_F(EnginesThreadsTest, StillsReadTheSameFramesReadAhead) {
    constexpr int kFrames = 23;
    constexpr int W = 83, H = 45;
    {
        PoolThreads one(1);
        Record(dir.File("s"), kStillRow, W, H, 4, kFrames);
    }
    // One still of another size (scaled to the first one's) and one that is
    // no JPEG, inside runs read in order; runs broken by jumps back and
    // forward; and frames past the last still.
    {
        PoolThreads one(1);
        Record(dir.File("big"), kStillRow, 2 * W, H + 3, 4, 1);
    }
    ASSERT_EQ(std::rename(dir.File("big_0.jpg").c_str(), dir.File("s_14.jpg").c_str()), 0);
    ASSERT_TRUE(velmtest::WriteFile(dir.File("s_17.jpg"), {'n', 'o', 't', ' ', 'J', 'P', 'G'}));
    std::vector<int> order;
    for (int k = 0; k < kFrames + 3; ++k)
        order.push_back(k);
    for (int k : {5, 6, 7, 8, 9, 10, 11, 3, 20, 21, 22, 23, 24, 2, 3, 4, 4, 0, 1})
        order.push_back(k);

    std::vector<std::vector<unsigned char>> expected;
    {
        PoolThreads one(1);
        expected = ReadStills(dir.File("s_0.jpg"), order);
    }
    ASSERT_EQ(expected.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const bool there = order[i] < kFrames && order[i] != 17;
        ASSERT_EQ(expected[i].empty(), !there) << "frame " << order[i];
        if (there) {
            ASSERT_EQ(expected[i].size(), static_cast<size_t>(W) * H * 4) << "frame " << order[i];
        }
    }
    for (int threads : {2, 4, 8}) {
        PoolThreads many(threads);
        const std::vector<std::vector<unsigned char>> frames =
            ReadStills(dir.File("s_0.jpg"), order);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i] == expected[i])
                << "call " << i << ", frame " << order[i] << ", " << threads << " threads";
    }
}

TEST_F(EnginesThreadsTest, MotionJpegFramesAskedOutOfOrderAreThoseReadInOrder) {
    // Later frames are skipped to and earlier ones rewound to, also while
    // frames are decoded ahead on the pool.
    constexpr int kFrames = 12;
    {
        PoolThreads one(1);
        Record(dir.File("order.avi"), kAviRow, 45, 27, 4, kFrames);
    }
    std::vector<std::vector<unsigned char>> inOrder;
    {
        PoolThreads one(1);
        inOrder = ReadAll(dir.File("order.avi"), kFrames);
    }
    const std::vector<int> order = {3, 4, 5, 11, 0, 1, 9, 2, 2, 10, 6, 7, 8, 12, 0};
    ASSERT_EQ(inOrder.size(), static_cast<size_t>(kFrames));
    for (const std::vector<unsigned char>& frame : inOrder)
        ASSERT_EQ(frame.size(), 45u * 27u * 4u);
    for (int threads : {1, 2, 8}) {
        PoolThreads pool(threads);
        std::vector<int> errors;
        const std::vector<std::vector<unsigned char>> frames =
            ReadFrames(dir.File("order.avi"), kAviRow, order, &errors);
        ASSERT_EQ(frames.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i) {
            const int k = order[i];
            if (k >= kFrames) {
                EXPECT_TRUE(frames[i].empty()) << k;
            } else {
                EXPECT_TRUE(frames[i] == inOrder[static_cast<size_t>(k)])
                    << "frame " << k << " on " << threads << " threads";
            }
        }
        EXPECT_EQ(errors.back(), 0);
    }
}

}  // namespace
