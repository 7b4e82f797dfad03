// Frames handed over to a compressing stream (VELAVIStreamSetHandOver): what
// the stream reports written is in the file whatever happens next. A child
// process records H.264 with B-frames into an AVI and tells the parent, after
// every write, how many frames from the first on the stream reports written;
// the file is then cut short by a full disk (a file size limit) or by
// kill -9, and ffmpeg must still decode every one of them, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

namespace {

constexpr int kWidth = 128;
constexpr int kHeight = 96;
constexpr int kBlock = velmtest::kNumberBlock;
// Frames recorded, and the numbers a block can tell apart: frame f shows
// f modulo kNumbers.
constexpr int kFrames = 300;
constexpr int kNumbers = 50;

// MakeDib's picture with the frame's number as the grey level of a block in
// its top left corner (the DIB's last rows).
std::vector<uint8_t> NumberedDib(int frame) {
    std::vector<uint8_t> dib = platformtest::MakeDib(kWidth, kHeight, frame);
    const size_t stride = (kWidth * 3 + 3) & ~3;
    for (int y = kHeight - kBlock; y < kHeight; ++y)
        std::memset(&dib[y * stride], velmtest::NumberLevel(frame % kNumbers), kBlock * 3);
    return dib;
}

// In the child: records through the AVI file library with the frames handed
// over, writing the stream's count of frames written to `report` after
// every write; ends at the first failed write. Never returns.
[[noreturn]] void RecordAndReport(const std::string& path, int report, int64_t fileLimit) {
    if (fileLimit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    PAVIFILE file = nullptr;
    const std::u16string name = platformtest::Wide(path);
    if (AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr) != AVIERR_OK)
        _exit(2);
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof info);
    info.fccType = streamtypeVIDEO;
    info.fccHandler = mmioFOURCC('H', '2', '6', '4');
    info.dwScale = 1;
    info.dwRate = 25;
    info.rcFrame = VELRECT{0, 0, kWidth, kHeight};
    PAVISTREAM raw = nullptr;
    PAVISTREAM stream = nullptr;
    AVICOMPRESSOPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.fccType = streamtypeVIDEO;
    options.fccHandler = info.fccHandler;
    const BITMAPINFOHEADER format = platformtest::Rgb24Header(kWidth, kHeight);
    if (AVIFileCreateStreamW(file, &raw, &info) != AVIERR_OK ||
        AVIMakeCompressedStream(&stream, raw, &options, nullptr) != AVIERR_OK ||
        VELAVIStreamSetHandOver(stream, 6) != AVIERR_OK ||
        AVIStreamSetFormat(stream, 0, &format, sizeof format) != AVIERR_OK ||
        VELAVIStreamHandsOver(stream) != 1)
        _exit(3);
    AVIStreamRelease(raw);
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<uint8_t> dib = NumberedDib(f);
        const HRESULT hr = AVIStreamWrite(stream, f, 1, dib.data(),
                                          static_cast<int32_t>(dib.size()), 0, nullptr, nullptr);
        VELAVIStreamWriteState state;
        VELAVIStreamGetWriteState(stream, &state);
        const int64_t written = state.framesWritten;
        if (write(report, &written, sizeof written) != sizeof written || hr != AVIERR_OK)
            break;
        // Slow enough that a kill finds frames in flight.
        usleep(10000);
    }
    AVIStreamRelease(stream);
    AVIFileComplete(file);
    AVIFileRelease(file);
    _exit(0);
}

// Runs the recording in a child; kills it with SIGKILL once it reported
// killAfter frames written (0: lets it end). The last count it reported.
int64_t RecordInChild(const std::string& path, int64_t fileLimit, int64_t killAfter) {
    int pipes[2];
    if (pipe(pipes) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        RecordAndReport(path, pipes[1], fileLimit);
    }
    close(pipes[1]);
    int64_t reported = 0;
    int64_t count = 0;
    while (read(pipes[0], &count, sizeof count) == sizeof count) {
        reported = count;
        if (killAfter > 0 && reported >= killAfter) {
            kill(child, SIGKILL);
            break;
        }
    }
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (killAfter > 0)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return reported;
}

std::vector<int> Leading(const std::vector<int>& numbers, int64_t count) {
    return std::vector<int>(numbers.begin(),
                            numbers.begin() + std::min<int64_t>(count, numbers.size()));
}

std::vector<int> Count(int64_t frames) {
    std::vector<int> numbers;
    for (int f = 0; f < frames; ++f)
        numbers.push_back(f % kNumbers);
    return numbers;
}

class VfwHandOver : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    velmtest::TempDir dir;
};

TEST_F(VfwHandOver, AFullDiskLosesNoFrameReportedWritten) {
    const std::string file = dir.File("full.avi");
    // Room for some frames, not all: the disk fills with frames in flight.
    const int64_t reported = RecordInChild(file, 48 * 1024, 0);
    ASSERT_GT(reported, 0);
    ASSERT_LT(reported, kFrames);
    const std::vector<int> numbers = velmtest::FfmpegFrameNumbers(file, kWidth, kHeight);
    ASSERT_GE(static_cast<int64_t>(numbers.size()), reported);
    EXPECT_EQ(Leading(numbers, reported), Count(reported));
}

TEST_F(VfwHandOver, AKilledRecordingKeepsEveryFrameReportedWritten) {
    const std::string file = dir.File("killed.avi");
    const int64_t reported = RecordInChild(file, 0, 20);
    ASSERT_GE(reported, 20);
    const std::vector<int> numbers = velmtest::FfmpegFrameNumbers(file, kWidth, kHeight);
    ASSERT_GE(static_cast<int64_t>(numbers.size()), reported);
    EXPECT_EQ(Leading(numbers, reported), Count(reported));
}

}  // namespace
