// Damaged AVI files that ffmpeg made (uncompressed and Motion-JPEG, with PCM
// sound between the frames) read through "Generic AVI": a frame chunk whose
// size cannot be right is a frame that cannot be read, and every other frame
// is the one the intact file holds, on one thread and on four, asked for in
// order or backwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ImagePtr;
using velmtest::ServicesPtr;
using velmtest::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 12;
constexpr int kDamaged = 5;  // the frame whose chunk is damaged

struct Damage {
    const char* name;
    uint32_t size;  // the frame chunk's size field becomes this; 0: the file is cut there
};

struct Kind {
    const char* name;
    std::vector<std::string> codec;
    int width, height;
};

// Offsets of the video chunks' headers ("00dc" or "00db") in the movie data.
std::vector<size_t> VideoChunks(const Bytes& file) {
    std::vector<size_t> at;
    // From the movie data on: the headers' index ("indx") names the chunks.
    const char movi[] = "movi";
    const auto list = std::search(file.begin(), file.end(), movi, movi + 4);
    for (size_t i = static_cast<size_t>(list - file.begin()); i + 8 <= file.size(); ++i) {
        if (std::equal(file.begin() + i, file.begin() + i + 4, "idx1"))
            break;  // its entries name the chunks too
        if (file[i] == '0' && file[i + 1] == '0' && file[i + 2] == 'd' &&
            (file[i + 3] == 'c' || file[i + 3] == 'b')) {
            const uint32_t size = file[i + 4] | file[i + 5] << 8 | file[i + 6] << 16 |
                                  static_cast<uint32_t>(file[i + 7]) << 24;
            at.push_back(i);
            i += 7 + size + (size & 1);
        }
    }
    return at;
}

// Every frame n (and two past the count) through "Generic AVI", asked for in
// the order given.
std::vector<Bytes> Read(const std::string& path, const std::vector<int>& order) {
    return velmtest::ReadFramesInOrder(path, "Generic AVI", order);
}

class DamagedGenericAvi : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
    }
    TempDir _dir;
};

TEST_P(DamagedGenericAvi, AFrameThatCannotBeReadLeavesTheOthersOnAnyThreadsAndOrder) {
    const Kind& k = GetParam();
    const std::string intact = _dir.File("intact.avi");
    std::vector<std::string> argv = {
        "ffmpeg",
        "-v",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc2=size=" + std::to_string(k.width) + "x" + std::to_string(k.height) + ":rate=10",
        "-f",
        "lavfi",
        "-i",
        "sine=sample_rate=8000",
        "-frames:v",
        std::to_string(kFrames),
        "-shortest"};
    argv.insert(argv.end(), k.codec.begin(), k.codec.end());
    argv.insert(argv.end(), {"-c:a", "pcm_s16le", "-y", intact});
    ASSERT_EQ(velmtest::Run(argv), 0);
    const Bytes file = velmtest::ReadFile(intact);
    const std::vector<size_t> chunks = VideoChunks(file);
    ASSERT_EQ(chunks.size(), static_cast<size_t>(kFrames));

    std::vector<int> inOrder, backwards;
    for (int n = 0; n < kFrames + 2; ++n) {
        inOrder.push_back(n);
        backwards.insert(backwards.begin(), n);
    }
    const std::vector<Bytes> expected = Read(intact, inOrder);
    for (int n = 0; n < kFrames; ++n)
        ASSERT_FALSE(expected[static_cast<size_t>(n)].empty()) << "intact frame " << n;

    const Damage damages[] = {
        {"a size past the end of the file", 0x00F00000u},
        {"a size of 2^31 - 1", 0x7FFFFFFFu},
        {"a size beyond what a chunk holds", 0xFFFFFFF0u},
        {"the file cut inside the frame", 0},
    };
    for (const Damage& d : damages) {
        Bytes damaged = file;
        const size_t at = chunks[kDamaged];
        if (d.size == 0) {
            damaged.resize(at + 8 + 10);
        } else {
            for (int i = 0; i < 4; ++i)
                damaged[at + 4 + i] = static_cast<uint8_t>(d.size >> (8 * i));
        }
        const std::string path = _dir.File("damaged.avi");
        ASSERT_TRUE(velmtest::WriteFile(path, damaged));
        std::vector<Bytes> first;
        for (int threads : {1, 4}) {
            velmtest::PoolThreads pool(threads);
            for (const std::vector<int>* order : {&inOrder, &backwards}) {
                std::ostringstream trace;
                trace << d.name << ", " << threads << " threads, "
                      << (order == &inOrder ? "in order" : "backwards");
                SCOPED_TRACE(trace.str());
                const std::vector<Bytes> frames = Read(path, *order);
                const int readable = d.size == 0 ? kDamaged : kFrames;
                for (int n = 0; n < kFrames + 2; ++n) {
                    if (n == kDamaged || n >= readable)
                        EXPECT_TRUE(frames[n].empty()) << "frame " << n;
                    else
                        EXPECT_TRUE(frames[n] == expected[n]) << "frame " << n;
                }
                if (first.empty())
                    first = frames;
                EXPECT_TRUE(frames == first);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedGenericAvi,
    testing::Values(Kind{"Uncompressed", {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}, 32, 24},
                    Kind{"MotionJpeg", {"-c:v", "mjpeg", "-q:v", "3"}, 64, 48},
                    Kind{"MotionJpegOddHeight", {"-c:v", "mjpeg", "-q:v", "3"}, 33, 17}),
    [](const testing::TestParamInfo<Kind>& info) { return info.param.name; });

}  // namespace
