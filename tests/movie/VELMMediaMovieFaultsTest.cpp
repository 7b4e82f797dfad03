// The movie services under faults and hostile input, through the facade:
// recordings killed part way, full disks, destinations that cannot be
// created, FIFOs, pictures beyond the pixel limit, frame counts no file can
// hold, files truncated while being read.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/HostileFiles.h"
#include "support/PoolThreads.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

constexpr int kMJPG = static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'));
constexpr int kDIB = static_cast<int>(mmioFOURCC('D', 'I', 'B', ' '));

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

// A picture that differs from frame to frame, bottom row first.
ImagePtr Picture(int width, int height, int frame) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, p += 4) {
            p[0] = static_cast<unsigned char>(20 + x * 200 / width);
            p[1] = static_cast<unsigned char>(30 + y * 180 / height);
            p[2] = static_cast<unsigned char>(10 + frame * 19 % 230);
            p[3] = 255;
        }
    }
    return image;
}

ParametersPtr Track(int width, int height, int code) {
    ParametersPtr parameters(new VELMMediaVideoParameters());
    parameters->SetSize(width, height);
    parameters->SetRate(25.0f);
    parameters->SetCodec(code);
    return parameters;
}

double MeanDifference(const VELPixelImage* a, const VELPixelImage* b) {
    int aw = 0, ah = 0, bw = 0, bh = 0;
    a->GetSize(aw, ah);
    b->GetSize(bw, bh);
    if (aw != bw || ah != bh)
        return 1e9;
    const unsigned char* pa = a->GetPixelsToRead();
    const unsigned char* pb = b->GetPixelsToRead();
    double sum = 0.0;
    for (int i = 0; i < aw * ah; ++i) {
        for (int c = 0; c < 3; ++c)
            sum += std::abs(pa[4 * i + c] - pb[4 * i + c]);
    }
    return sum / (3.0 * aw * ah);
}

using velmtest::FormatIndex;

std::string Message(const VELMMediaMovieServices& services) {
    return VELString(services.GetLastErrorMsg()).CastToCharPtr();
}

// Frames that the facade of the format reads from the file, in order, until
// the first that does not come; each compared with the recorded picture.
int FramesReadBack(const char* format, const std::string& file, int width, int height, int most,
                   double maxDifference) {
    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(FormatIndex(*reader, format));
    if (reader->OpenMovieFile(file.c_str()) != 0)
        return -1;
    int frames = 0;
    for (; frames < most; ++frames) {
        VELPixelImage* raw = nullptr;
        if (reader->GetImageFrame(&raw, nullptr, frames, 1, 0) != 0 || !raw)
            break;
        ImagePtr frame(raw);
        EXPECT_LE(MeanDifference(frame.get(), Picture(width, height, frames).get()), maxDifference)
            << format << " frame " << frames;
    }
    reader->CloseMovieFile(nullptr);
    return frames;
}

class MovieFaults : public ::testing::Test {
  protected:
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Killed recordings

struct KillCase {
    const char* format;
    int code;
    const char* name;
};

// Records in a child process that SIGKILLs itself after `frames` frames.
void RecordAndDie(const KillCase& c, const std::string& file, int width, int height, int frames) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* services = new VELMMediaMovieServices();
        if (services->CreateMovieFile(file.c_str(), FormatIndex(*services, c.format)) != 0)
            _exit(2);
        if (services->AddImageTrack(Track(width, height, c.code).get()) != 0)
            _exit(3);
        for (int f = 0; f < frames; ++f) {
            if (services->AddImageFrame(Picture(width, height, f).get()) != 0)
                _exit(4);
        }
        raise(SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(MovieFaults, AKilledRecordingKeepsEveryFrameButTheLast) {
    // On one thread every frame is on disk when its call returns (with more,
    // the frames in flight are lost with the process: see the next test).
    velmtest::PoolThreads oneThread(1);
    const std::vector<KillCase> cases = {{"Generic AVI", 0, "generic"},
                                         {"VFW Codec", kMJPG, "vfw_mjpg"}};
    constexpr int kWidth = 64, kHeight = 48;
    for (const KillCase& c : cases) {
        for (const int k : {1, 2, 11}) {
            SCOPED_TRACE(std::string(c.name) + ", killed after " + std::to_string(k));
            const std::string file = dir.File(std::string(c.name) + std::to_string(k) + ".avi");
            RecordAndDie(c, file, kWidth, kHeight, k);
            ASSERT_TRUE(velmtest::FileExists(file));
            const int wanted = k - 1;  // every frame but possibly the last
            const double tolerance = c.code == kMJPG ? 6.0 : 0.0;
            // Our readers: the one of the format recorded, and the other.
            EXPECT_GE(FramesReadBack(c.format, file, kWidth, kHeight, k, tolerance), wanted);
            const char* other = c.code == kMJPG ? "Generic AVI" : "VFW Codec";
            EXPECT_GE(FramesReadBack(other, file, kWidth, kHeight, k, 6.0), wanted) << other;
            // ffprobe and ffmpeg read it without an error.
            std::string out, err;
            ASSERT_EQ(
                velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file},
                              &out, &err),
                0);
            EXPECT_EQ(err, "");
            EXPECT_GE(std::atoi(out.c_str()), wanted) << out;
            err.clear();
            EXPECT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"},
                                    nullptr, &err),
                      0);
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(MovieFaults, AKilledRecordingOnThePoolLosesAtMostTheFramesInFlight) {
    constexpr int kThreads = 2, kFrames = 16;
    velmtest::PoolThreads pool(kThreads);
    const std::vector<KillCase> cases = {{"Generic AVI", 0, "generic"},
                                         {"VFW Codec", kMJPG, "vfw_mjpg"}};
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(std::string(c.name) + "_pool.avi");
        RecordAndDie(c, file, 64, 48, kFrames);
        // Two frames a thread in flight, and the last one being written.
        const int wanted = kFrames - 1 - 2 * kThreads;
        EXPECT_GE(FramesReadBack(c.format, file, 64, 48, kFrames, 6.0), wanted);
        std::string err;
        EXPECT_EQ(
            velmtest::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, nullptr, &err),
            0);
        EXPECT_EQ(err, "");
    }
}

// ---------------------------------------------------------------------------
// Full disks and destinations that cannot be created

TEST_F(MovieFaults, AFullDiskReachesTheCaller) {
    // On one thread the failed frame's own call says so (with more, a later
    // call or the close: see the next test).
    velmtest::PoolThreads oneThread(1);
    // /dev/full takes the open and refuses every write.
    const std::vector<KillCase> cases = {{"Generic AVI", 0, "generic"},
                                         {"VFW Codec", kMJPG, "vfw_mjpg"},
                                         {"VFW Codec", kDIB, "vfw_dib"}};
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(std::string(c.name) + ".avi");
        ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, c.format)), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, c.code).get()), 0);
        // The first frame is written through to the file, so it fails.
        EXPECT_EQ(services->AddImageFrame(Picture(64, 48, 0).get()), 1999);
        EXPECT_EQ(services->AddImageFrame(Picture(64, 48, 1).get()), 1999);
        const std::string message = Message(*services);
        EXPECT_NE(message, "Video Library failure");
        if (c.code == 0) {
            EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
        }
        EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    }
}

TEST_F(MovieFaults, AFullDiskOnThePoolReachesTheCallerByALaterCallOrTheClose) {
    velmtest::PoolThreads pool(4);
    const std::vector<KillCase> cases = {{"Generic AVI", 0, "generic"},
                                         {"VFW Codec", kMJPG, "vfw_mjpg"}};
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(std::string(c.name) + "_pool.avi");
        ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, c.format)), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, c.code).get()), 0);
        int failed = 0;
        for (int f = 0; f < 6; ++f)
            failed += services->AddImageFrame(Picture(64, 48, f).get()) != 0;
        failed += services->CloseMovieFile(nullptr) != 0;
        EXPECT_GE(failed, 1);
        EXPECT_NE(Message(*services), "Video Library failure");
    }
}

TEST_F(MovieFaults, ASmallDiskFillsUpAndTheEarlierFramesStayReadable) {
    // Every frame accepted is on disk on one thread.
    velmtest::PoolThreads oneThread(1);
    const std::string mountPoint = dir.File("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=96k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const std::vector<KillCase> cases = {{"Generic AVI", 0, "generic"},
                                         {"VFW Codec", kMJPG, "vfw_mjpg"}};
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = mountPoint + "/" + c.name + ".avi";
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, c.format)), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, c.code).get()), 0);
        int written = 0;
        // 9 KiB a frame uncompressed, about 2 KiB in Motion-JPEG: the disk is
        // full long before 400 frames.
        while (written < 400 && services->AddImageFrame(Picture(64, 48, written).get()) == 0)
            ++written;
        ASSERT_LT(written, 400);
        EXPECT_GT(written, 1);
        const std::string message = Message(*services);
        EXPECT_NE(message, "Video Library failure");
        if (c.code == 0) {
            EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
        }
        services.reset();  // the writer goes; what it wrote stays
        const int read = FramesReadBack(c.format, file, 64, 48, written, c.code ? 6.0 : 0.0);
        EXPECT_GE(read, written - 1) << "of " << written;
        std::remove(file.c_str());
    }
}

TEST_F(MovieFaults, ADestinationThatCannotBeCreatedFailsTheCreation) {
    ASSERT_TRUE(velmtest::WriteFile(dir.File("plain"), {1}));
    struct Case {
        std::string file;
        int error;
    };
    std::vector<Case> cases = {{dir.File("no-such-dir/take.avi"), ENOENT},
                               {dir.File("plain/take.avi"), ENOTDIR}};
    if (geteuid() != 0) {  // permissions do not hold for root
        const std::string locked = dir.File("locked");
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        cases.push_back({locked + "/take.avi", EACCES});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ServicesPtr services(new VELMMediaMovieServices());
        EXPECT_EQ(services->CreateMovieFile(c.file.c_str(), FormatIndex(*services, "Generic AVI")),
                  1999);
        const std::string message = Message(*services);
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << message;
        EXPECT_EQ(services->AddImageTrack(Track(8, 8, 0).get()), 1999);
        // The next movie starts afresh, without the old reason.
        const std::string good = dir.File("good.avi");
        EXPECT_EQ(services->CreateMovieFile(good.c_str(), FormatIndex(*services, "Generic AVI")),
                  0);
        EXPECT_EQ(Message(*services).find(std::strerror(c.error)), std::string::npos);
        EXPECT_EQ(services->AddImageTrack(Track(8, 8, 0).get()), 0);
        EXPECT_EQ(services->AddImageFrame(Picture(8, 8, 0).get()), 0);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
    }
}

// ---------------------------------------------------------------------------
// Hostile files to read

TEST_F(MovieFaults, NoEngineBlocksOnAFifo) {
    for (const char* format :
         {"Generic AVI", "Still Image Capture", "VFW Codec", "DirectShow Filter"}) {
        SCOPED_TRACE(format);
        const std::string fifo =
            dir.File(std::string("x") + std::to_string(std::rand()) + "_00.avi");
        ASSERT_TRUE(velmtest::MakeFifo(fifo));
        velmtest::BlockGuard guard(30);  // a FIFO without a writer blocks an open
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(FormatIndex(*services, format));
        // The still-image engine opens nothing until the frame is read.
        if (services->OpenMovieFile(fifo.c_str()) == 0) {
            VELPixelImage* frame = nullptr;
            EXPECT_EQ(services->GetImageFrame(&frame, nullptr, 0, 1, 0), 1999);
            EXPECT_EQ(frame, nullptr);
            services->CloseMovieFile(nullptr);
        }
    }
}

TEST_F(MovieFaults, StillsBeyondThePixelLimitAreDeclinedAndDoNotSetTheSize) {
    // A bomb as frame 0, a small still as frame 1: the small one comes back
    // at its own size, not scaled up to the bomb's.
    ASSERT_TRUE(velmtest::WriteFile(dir.File("shot_00.jpg"), velmtest::JpegBomb()));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("shot_01.jpg"), velmtest::SmallJpeg(16, 8)));
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "Still Image Capture"));
    ASSERT_EQ(services->OpenMovieFile(dir.File("shot_00.jpg").c_str()), 0);
    VELPixelImage* raw = nullptr;
    EXPECT_EQ(services->GetImageFrame(&raw, nullptr, 0, 1, 0), 1999);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(services->GetImageFrame(&raw, nullptr, 1, 1, 0), 0);
    ImagePtr frame(raw);
    int width = 0, height = 0;
    frame->GetSize(width, height);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
    EXPECT_EQ(services->GetMovieWidth(nullptr), 16);
    EXPECT_EQ(services->GetMovieHeight(nullptr), 8);
    services->CloseMovieFile(nullptr);
}

TEST_F(MovieFaults, PlatformReadersDeclinePicturesBeyondTheLimit) {
    const std::string file = dir.File("vfw.avi");
    {
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "VFW Codec")), 0);
        ASSERT_EQ(services->AddImageTrack(Track(40, 30, kMJPG).get()), 0);
        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(services->AddImageFrame(Picture(40, 30, f).get()), 0);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
    }
    for (const char* format : {"VFW Codec", "DirectShow Filter"}) {
        SCOPED_TRACE(format);
        {
            velmtest::ScopedPixelLimit limit(40 * 30 - 1);
            ServicesPtr services(new VELMMediaMovieServices());
            services->SetMovieFormat(FormatIndex(*services, format));
            EXPECT_EQ(services->OpenMovieFile(file.c_str()), 1999);
        }
        velmtest::ScopedPixelLimit limit(40 * 30);
        EXPECT_GE(FramesReadBack(format, file, 40, 30, 1, 12.0), 1);
    }
}

// The 32-bit field at `offset` of the first chunk or list with that code.
void Patch32(std::vector<uint8_t>& file, const char* code, size_t offset, uint32_t value) {
    for (size_t i = 0; i + 8 + offset + 4 <= file.size(); ++i) {
        if (std::memcmp(&file[i], code, 4) == 0) {
            for (int b = 0; b < 4; ++b)
                file[i + 8 + offset + b] = static_cast<uint8_t>(value >> (8 * b));
            return;
        }
    }
    ADD_FAILURE() << "no " << code;
}

TEST_F(MovieFaults, FrameCountsThatOverflowAreBoundedByTheFile) {
    // A movie of 3 frames whose headers claim 0x7fffffff frames (and, in the
    // other case, 0xffffffff).
    const std::string recorded = dir.File("three.avi");
    {
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(recorded.c_str(), FormatIndex(*services, "VFW Codec")),
                  0);
        ASSERT_EQ(services->AddImageTrack(Track(16, 8, kDIB).get()), 0);
        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(services->AddImageFrame(Picture(16, 8, f).get()), 0);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
    }
    for (const uint32_t claimed : {0x7fffffffu, 0xffffffffu, 0x80000000u}) {
        SCOPED_TRACE(claimed);
        std::vector<uint8_t> bytes = velmtest::ReadFile(recorded);
        Patch32(bytes, "avih", 16, claimed);  // dwTotalFrames
        Patch32(bytes, "strh", 32, claimed);  // dwLength
        const std::string file = dir.File("claims.avi");
        ASSERT_TRUE(velmtest::WriteFile(file, bytes));
        for (const char* format : {"VFW Codec", "Generic AVI"}) {
            SCOPED_TRACE(format);
            ServicesPtr services(new VELMMediaMovieServices());
            services->SetMovieFormat(FormatIndex(*services, format));
            ASSERT_EQ(services->OpenMovieFile(file.c_str()), 0);
            VELPixelImage* raw = nullptr;
            ASSERT_EQ(services->GetImageFrame(&raw, nullptr, 0, 1, 0), 0);
            ImagePtr first(raw);
            const int count = services->GetCurrentMovieNBFrames(nullptr);
            EXPECT_GE(count, 0);
            EXPECT_LE(count, static_cast<int>(bytes.size()));
            if (std::string(format) == "VFW Codec") {
                EXPECT_EQ(count, 3 + 1);  // the packets counted, plus the platform's one
            }
            services->CloseMovieFile(nullptr);
        }
    }
}

TEST_F(MovieFaults, PlatformReadersSurviveFilesTruncatedWhileBeingRead) {
    const std::string file = dir.File("cut.avi");
    {
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "VFW Codec")), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, kDIB).get()), 0);
        for (int f = 0; f < 8; ++f)
            ASSERT_EQ(services->AddImageFrame(Picture(64, 48, f).get()), 0);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
    }
    for (const char* format : {"VFW Codec", "DirectShow Filter"}) {
        SCOPED_TRACE(format);
        const std::string copy = dir.File("copy.avi");
        ASSERT_TRUE(velmtest::WriteFile(copy, velmtest::ReadFile(file)));
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(FormatIndex(*services, format));
        ASSERT_EQ(services->OpenMovieFile(copy.c_str()), 0);
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(services->GetImageFrame(&raw, nullptr, 0, 1, 0), 0);
        ImagePtr(raw).reset();
        ASSERT_EQ(truncate(copy.c_str(), 3 * 9216), 0);
        int delivered = 0;
        for (int f = 1; f < 8; ++f) {
            raw = nullptr;
            if (services->GetImageFrame(&raw, nullptr, f, 1, 0) == 0 && raw)
                ++delivered;
            ImagePtr(raw).reset();
        }
        // The platform reader's own frames end where the file was cut; the
        // DirectShow engine shows the last picture it has for later times.
        if (std::string(format) == "VFW Codec") {
            EXPECT_LT(delivered, 7);
        }
        ASSERT_EQ(unlink(copy.c_str()), 0);
        raw = nullptr;
        services->GetImageFrame(&raw, nullptr, 7, 1, 0);
        ImagePtr(raw).reset();
        services->CloseMovieFile(nullptr);
    }
}

}  // namespace

namespace {

// Found by fuzz_movie_services: an MPEG program stream of 47 x 4095 with a
// damaged sequence header, which once made the platform readers' scaler
// write past the frame buffer. Every frame either reader gives is of the
// size it reports; run under valgrind too, where overruns inside FFmpeg
// show.
TEST_F(MovieFaults, AFuzzedProgramStreamIsReadWithinItsBuffers) {
    const std::string file = std::string(VELM_TEST_DATA_DIR) + "/fuzzed_mpeg_program_stream.mpg";
    ASSERT_TRUE(velmtest::FileExists(file));
    for (const char* format : {"DirectShow Filter", "VFW Codec"}) {
        SCOPED_TRACE(format);
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(FormatIndex(*services, format));
        if (services->OpenMovieFile(file.c_str()) != 0)
            continue;  // refusing it is as good
        const int width = services->GetMovieWidth(nullptr);
        const int height = services->GetMovieHeight(nullptr);
        for (int f = 0; f < 9; ++f) {
            VELPixelImage* raw = nullptr;
            if (services->GetImageFrame(&raw, nullptr, f, 1, f & 1) != 0 || !raw)
                continue;
            ImagePtr frame(raw);
            int w = 0, h = 0;
            frame->GetSize(w, h);
            EXPECT_EQ(w, width) << f;
            EXPECT_EQ(h, height) << f;
        }
        services->CloseMovieFile(nullptr);
    }
}

}  // namespace

namespace {

// Found by fuzz_movie_services: 3 KB of MPEG program stream that declare
// 4095 x 4095 pictures (16.8 Mi pixels) took 20 s of decoding and scaling
// to read nine frames. Within the default limit that is what such a movie
// costs; below a lower limit both platform engines decline it at once.
TEST_F(MovieFaults, ASmallFileDeclaringHugePicturesIsDeclinedBelowTheLimit) {
    const std::string file = std::string(VELM_TEST_DATA_DIR) + "/fuzzed_mpeg_4095x4095.mpg";
    ASSERT_TRUE(velmtest::FileExists(file));
    velmtest::ScopedPixelLimit limit(4095 * 4095 - 1);
    for (const char* format : {"DirectShow Filter", "VFW Codec"}) {
        SCOPED_TRACE(format);
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(FormatIndex(*services, format));
        EXPECT_EQ(services->OpenMovieFile(file.c_str()), 1999);
        VELPixelImage* frame = nullptr;
        EXPECT_NE(services->GetImageFrame(&frame, nullptr, 0, 1, 0), 0);
        EXPECT_EQ(frame, nullptr);
    }
}

}  // namespace
