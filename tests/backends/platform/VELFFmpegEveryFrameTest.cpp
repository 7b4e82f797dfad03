// Every frame of movies as phones, screen recorders and broken recordings
// leave them, read through the AVI file library: frame n is the n-th
// picture ffmpeg decodes with -fps_mode passthrough, found by the stream's
// own times, whatever order the frames are asked in and however many
// threads the pool has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/platform/StreamReaderTest.h"
#include "backends/vfw/VELVfw.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

// One picture ffmpeg decodes: a bottom-up BGR DIB and its time stamp.
struct Picture {
    std::vector<uint8_t> dib;
    int64_t pts = 0;
};

// Every picture ffmpeg decodes from the file, in order, with nothing
// dropped or repeated (-fps_mode passthrough).
std::vector<Picture> PassthroughPictures(const std::string& path, int width, int height) {
    velmtest::TempDir dir;
    const std::string raw = dir.File("frames.rgb");
    std::string md5;
    if (velmtest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                       "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw}) != 0 ||
        velmtest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                       "passthrough", "-f", "framemd5", "-"},
                      &md5) != 0)
        return {};
    const std::vector<uint8_t> rgb = velmtest::ReadFile(raw);
    std::vector<int64_t> times;
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);) {
        long long stream = 0, dts = 0, pts = 0;
        if (!line.empty() && line[0] != '#' &&
            std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3)
            times.push_back(pts);
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<Picture> pictures;
    for (size_t f = 0; (f + 1) * frameBytes <= rgb.size(); ++f) {
        Picture p;
        p.dib.assign(stride * height, 0);
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = &rgb[f * frameBytes + static_cast<size_t>(y) * width * 3];
            uint8_t* dst = &p.dib[(height - 1 - y) * stride];
            for (int x = 0; x < width; ++x) {
                dst[x * 3 + 0] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3 + 0];
            }
        }
        p.pts = f < times.size() ? times[f] : -1;
        pictures.push_back(std::move(p));
    }
    if (times.size() != pictures.size())
        return {};
    return pictures;
}

std::vector<std::vector<uint8_t>> Dibs(const std::vector<Picture>& pictures) {
    std::vector<std::vector<uint8_t>> dibs;
    for (const Picture& p : pictures)
        dibs.push_back(p.dib);
    return dibs;
}

int RunFfmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    return velmtest::Run(args);
}

// The first `keep` of the file's bytes, as a copy cut short leaves it.
bool CutFile(const std::string& from, const std::string& to, size_t keep) {
    std::vector<uint8_t> bytes = velmtest::ReadFile(from);
    if (bytes.size() <= keep)
        return false;
    bytes.resize(keep);
    return velmtest::WriteFile(to, bytes);
}

class EveryFrame : public StreamReaderTest {
  public:
    // Opens the file on 1 and on 4 pool threads and reads every frame in
    // order, then backwards, then in a shuffled order: each is truth[n].
    void ExpectFrames(const std::string& path, const std::vector<std::vector<uint8_t>>& truth) {
        ASSERT_FALSE(truth.empty());
        const int count = static_cast<int>(truth.size());
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            velmtest::PoolThreads pool(threads);
            std::vector<int> inOrder(count);
            for (int f = 0; f < count; ++f)
                inOrder[f] = f;
            std::vector<int> backwards(inOrder.rbegin(), inOrder.rend());
            std::vector<int> shuffled = inOrder;
            std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(threads));
            for (const std::vector<int>* order : {&inOrder, &backwards, &shuffled}) {
                ASSERT_EQ(Open(path), 0);
                EXPECT_EQ(AVIStreamLength(stream), count);
                int wrong = 0;
                for (int f : *order) {
                    const std::vector<uint8_t> got = Frame(f);
                    const bool same = got == truth[f];
                    if (!same && ++wrong <= 5)
                        ADD_FAILURE()
                            << "frame " << f << " (order starting " << order->front() << ")";
                }
                EXPECT_EQ(wrong, 0);
                EXPECT_TRUE(Frame(count).empty());
                Close();
            }
        }
    }

    // Each frame of `firsts` asked first after the open, then frame 0 and
    // the frame before it: each is truth[n].
    void ExpectFirstReads(const std::string& path, const std::vector<std::vector<uint8_t>>& truth,
                          const std::vector<int>& firsts) {
        for (int first : firsts) {
            ASSERT_EQ(Open(path), 0);
            for (int f : {first, 0, std::max(first - 1, 0)})
                EXPECT_TRUE(Frame(f) == truth[f]) << "frame " << f << " after " << first;
            Close();
        }
    }
};

// 10 frames a second for 2 s, then 30 frames a second for 2 s, in MKV and
// in MP4: frame n is the n-th picture, not the one shown at n / rate; the
// rate reported stays the average one.
TEST_F(EveryFrame, VariableFrameRateMoviesGiveEveryPictureInOrder) {
    if (!HaveEncoder("libx264"))
        GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
    const std::string mkv = dir.File("vfr.mkv");
    const std::string mp4 = dir.File("vfr.mp4");
    ASSERT_EQ(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30", "-t", "4", "-vf",
                         "select='if(lt(t,2),not(mod(n,3)),1)'", "-fps_mode", "vfr", "-c:v",
                         "libx264", "-g", "20", mkv}),
              0);
    ASSERT_EQ(RunFfmpeg({"-i", mkv, "-c", "copy", mp4}), 0);
    for (const std::string& path : {mkv, mp4}) {
        SCOPED_TRACE(path);
        const std::vector<Picture> pictures = PassthroughPictures(path, 96, 64);
        ASSERT_EQ(pictures.size(), 80u);
        ExpectFrames(path, Dibs(pictures));
        ASSERT_EQ(Open(path), 0);
        AVISTREAMINFOW info;
        ASSERT_EQ(AVIStreamInfoW(stream, &info, sizeof(info)), 0);
        std::string rate;
        ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0", path},
                                &rate),
                  0);
        int num = 0, den = 1;
        ASSERT_EQ(std::sscanf(rate.c_str(), "%d/%d", &num, &den), 2);
        EXPECT_EQ(static_cast<double>(info.dwRate) / info.dwScale, static_cast<double>(num) / den);
        Close();
    }
}

// An MP4 with its index first, cut at 60 % of its bytes: the frames are
// those ffmpeg decodes from what is left, every one of them.
TEST_F(EveryFrame, CutMp4GivesEveryFrameItStillHolds) {
    if (!HaveEncoder("libx264"))
        GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
    const std::string full = dir.File("full.mp4");
    const std::string cut = dir.File("cut.mp4");
    ASSERT_EQ(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-t", "4", "-c:v",
                         "libx264", "-g", "25", "-movflags", "+faststart", full}),
              0);
    ASSERT_TRUE(CutFile(full, cut, velmtest::ReadFile(full).size() * 60 / 100));
    const std::vector<Picture> pictures = PassthroughPictures(cut, 96, 64);
    ASSERT_GT(pictures.size(), 30u);
    ASSERT_LT(pictures.size(), 100u);
    ExpectFrames(cut, Dibs(pictures));
}

// MPEG-2 program streams of small pictures, with MP2 sound and without:
// whatever the size, the GOP and the sound, a seek lands on the frame asked
// for, asked first or out of order.
TEST_F(EveryFrame, ProgramStreamSeeksLandOnTheFrameAskedFor) {
    struct Case {
        const char* file;
        int frames;
        bool sound;
        const char* gop;
    } cases[] = {{"sound.mpg", 100, true, "12"},
                 {"short.mpg", 12, false, "12"},
                 {"longgop.mpg", 100, true, "50"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.File(c.file);
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25"};
        if (c.sound)
            args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                     "-c:a", "mp2"});
        args.insert(args.end(), {"-frames:v", std::to_string(c.frames), "-c:v", "mpeg2video", "-g",
                                 c.gop, "-f", "mpeg", path});
        if (c.sound)
            args.insert(args.end() - 1, {"-t", std::to_string(c.frames / 25.0)});
        ASSERT_EQ(RunFfmpeg(args), 0);
        const std::vector<Picture> pictures = PassthroughPictures(path, 32, 32);
        ASSERT_EQ(static_cast<int>(pictures.size()), c.frames);
        const std::vector<std::vector<uint8_t>> truth = Dibs(pictures);
        ExpectFrames(path, truth);
        ExpectFirstReads(path, truth, {5, c.frames - 1, c.frames / 2, 1, 11});
    }
}

// Recordings killed at 43, 61 and 87 % of an H.264 MKV with B-frames: the
// last picture is the one ffmpeg decodes from what is left (a P picture
// whose B-frames were lost), not a copy of the one before.
TEST_F(EveryFrame, KilledMkvKeepsItsLastPicture) {
    if (!HaveEncoder("libx264"))
        GTEST_SKIP() << "no libx264 encoder in this FFmpeg";
    const std::string whole = dir.File("whole.mkv");
    ASSERT_EQ(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-t", "3", "-c:v",
                         "libx264", whole}),
              0);
    const size_t bytes = velmtest::ReadFile(whole).size();
    for (int percent : {43, 61, 87}) {
        SCOPED_TRACE(std::to_string(percent) + " %");
        const std::string killed = dir.File("killed" + std::to_string(percent) + ".mkv");
        ASSERT_TRUE(CutFile(whole, killed, bytes * percent / 100));
        const std::vector<Picture> pictures = PassthroughPictures(killed, 96, 64);
        ASSERT_GT(pictures.size(), 10u);
        ExpectFrames(killed, Dibs(pictures));
    }
}

// The video chunks of an AVI's idx1 index, by their sizes.
std::vector<uint32_t> IndexedVideoSizes(const std::string& path) {
    const std::vector<uint8_t> b = velmtest::ReadFile(path);
    std::vector<uint32_t> sizes;
    const std::string code = "idx1";
    const auto at = std::search(b.begin(), b.end(), code.begin(), code.end());
    if (at == b.end() || b.end() - at < 8)
        return sizes;
    const size_t start = static_cast<size_t>(at - b.begin()) + 8;
    const uint32_t length = b[start - 4] | (b[start - 3] << 8) | (b[start - 2] << 16) |
                            (static_cast<uint32_t>(b[start - 1]) << 24);
    for (size_t e = start; e + 16 <= b.size() && e + 16 <= start + length; e += 16) {
        if (b[e] == '0' && b[e + 1] == '0' && b[e + 2] == 'd' && b[e + 3] == 'c')
            sizes.push_back(b[e + 12] | (b[e + 13] << 8) | (b[e + 14] << 16) |
                            (static_cast<uint32_t>(b[e + 15]) << 24));
    }
    return sizes;
}

// An XVID AVI with MP3 sound whose index holds one empty entry (a frame the
// recorder dropped): that frame repeats the picture before it, as ffmpeg
// reads the file, and every other frame keeps its number, the last one too.
TEST_F(EveryFrame, EmptyIndexEntryRepeatsThePictureBeforeIt) {
    if (!HaveEncoder("libmp3lame"))
        GTEST_SKIP() << "no libmp3lame encoder in this FFmpeg";
    const std::string path = dir.File("dropped.avi");
    ASSERT_EQ(RunFfmpeg({"-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=96x64:rate=25",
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
                         "-g",
                         "12",
                         "-c:a",
                         "libmp3lame",
                         "-avoid_negative_ts",
                         "disabled",
                         path}),
              0);
    const std::vector<uint32_t> sizes = IndexedVideoSizes(path);
    ASSERT_EQ(sizes.size(), 100u);
    ASSERT_EQ(std::count(sizes.begin(), sizes.end(), 0u), 1);
    ASSERT_EQ(sizes[10], 0u);
    const std::vector<Picture> pictures = PassthroughPictures(path, 96, 64);
    ASSERT_EQ(pictures.size(), 99u);
    // Frame n: the last picture shown at or before it.
    std::vector<std::vector<uint8_t>> truth;
    size_t next = 0;
    for (int64_t n = 0; n < 100; ++n) {
        while (next < pictures.size() && pictures[next].pts <= n)
            ++next;
        ASSERT_GT(next, 0u);
        truth.push_back(pictures[next - 1].dib);
    }
    EXPECT_TRUE(truth[10] == truth[9]);
    ExpectFrames(path, truth);
}

// An FFV1 AVI whose file ends inside its third frame: frame 2 is what
// ffmpeg decodes of what is left, whatever the threads and the order.
TEST_F(EveryFrame, DamagedFfv1FrameIsDecodedAsFfmpegDecodesIt) {
    const std::string whole = dir.File("whole.avi");
    const std::string cut = dir.File("cut.avi");
    ASSERT_EQ(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v", "5",
                         "-c:v", "ffv1", whole}),
              0);
    std::string packets;
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pos,size", "-of", "csv=p=0", whole},
                            &packets),
              0);
    std::istringstream lines(packets);
    std::string line;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, line)));
    long long pos = 0, size = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &size, &pos), 2);
    ASSERT_TRUE(CutFile(whole, cut, static_cast<size_t>(pos + size / 2)));
    const std::vector<Picture> pictures = PassthroughPictures(cut, 96, 64);
    ASSERT_EQ(pictures.size(), 3u);
    ExpectFrames(cut, Dibs(pictures));
}

}  // namespace
