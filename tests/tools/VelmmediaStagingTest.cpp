// DirectShow recordings of real velmmedia processes and their staged
// frames: a process killed (SIGKILL) while recording leaves its staging
// directory, which the next recording removes; a live one (stopped with
// SIGSTOP mid-recording) keeps its own; a file size limit (as on a full
// disk) fails the recording at the frame that cannot be staged, with the
// reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::DirectoryEntries;
using velmtest::ScopedEnv;
using velmtest::ServicesPtr;
using velmtest::StagingDirectories;
using velmtest::TempDir;

// velmmedia recording a long DirectShow movie with TMPDIR set to `tmp`,
// its output thrown away. The process id.
pid_t StartRecording(const std::string& tmp, const std::string& movie) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    setenv("TMPDIR", tmp.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(VELM_TOOL_FILE, VELM_TOOL_FILE, "record", movie.c_str(), "--format", "DirectShow Filter",
          "--size", "64x48", "--frames", "1000000", static_cast<char*>(nullptr));
    _exit(127);
}

// Waits (up to 60 s) until a staging directory other than `except` holds at
// least `frames` staged frames; its name, or "".
std::string WaitForStaging(const std::string& tmp, size_t frames, const std::string& except = "") {
    for (int i = 0; i < 30000; ++i) {
        for (const std::string& dir : StagingDirectories(tmp)) {
            if (dir != except && DirectoryEntries(tmp + "/" + dir).size() >= frames)
                return dir;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
}

bool KillAndWait(pid_t pid) {
    int status = 0;
    return kill(pid, SIGKILL) == 0 && waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

// One frame recorded in this process through the DirectShow format, the
// movie left open.
ServicesPtr RecordOneFrame(const std::string& movie) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = velmtest::FormatIndex(*services, "DirectShow Filter");
    EXPECT_NE(format, 0);
    EXPECT_EQ(services->CreateMovieFile(movie.c_str(), format), 0);
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(32, 16);
    track->SetRate(25);
    EXPECT_EQ(services->AddImageTrack(track), 0);
    track->Release();
    VELPixelImage* frame =
        new VELPixelImage(32, 16, VELPixelImage::FormatRGBA, nullptr, VELPixelImage::TakeOwnership);
    EXPECT_EQ(services->AddImageFrame(frame), 0);
    frame->Release();
    return services;
}

TEST(VelmmediaStaging, AKilledRecordingsFramesGoAtTheNextStartAndALiveOnesStay) {
    TempDir tmp;
    ScopedEnv tmpEnv("TMPDIR", tmp.path().c_str());

    // kill -9 in the middle of a recording: its staged frames stay behind.
    const pid_t killed = StartRecording(tmp.path(), tmp.File("killed.avi"));
    ASSERT_GT(killed, 0);
    const std::string dead = WaitForStaging(tmp.path(), 3);
    ASSERT_TRUE(KillAndWait(killed));
    ASSERT_FALSE(dead.empty());
    EXPECT_GE(DirectoryEntries(tmp.File(dead)).size(), 3u);

    // The next recording's start removes them; that recording is then
    // stopped in its middle, alive, with its own frames staged.
    const pid_t live = StartRecording(tmp.path(), tmp.File("live.avi"));
    ASSERT_GT(live, 0);
    const std::string held = WaitForStaging(tmp.path(), 3, dead);
    ASSERT_EQ(kill(live, SIGSTOP), 0);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(StagingDirectories(tmp.path()), std::vector<std::string>{held});
    const size_t heldFrames = DirectoryEntries(tmp.File(held)).size();

    // What only looks like an abandoned staging directory: one with a file
    // of someone else's, a link to a directory of staged-looking frames, and
    // one of an earlier version (which took no lock, and may be in use).
    ASSERT_EQ(mkdir(tmp.File("VELMMediaMovieDX-locked-notour").c_str(), 0700), 0);
    ASSERT_TRUE(velmtest::WriteFile(tmp.File("VELMMediaMovieDX-locked-notour/test_0.bmp"), {'a'}));
    ASSERT_TRUE(velmtest::WriteFile(tmp.File("VELMMediaMovieDX-locked-notour/notes.txt"), {'b'}));
    ASSERT_EQ(mkdir(tmp.File("target").c_str(), 0700), 0);
    ASSERT_TRUE(velmtest::WriteFile(tmp.File("target/test_0.bmp"), {'c'}));
    ASSERT_EQ(
        symlink(tmp.File("target").c_str(), tmp.File("VELMMediaMovieDX-locked-linked").c_str()), 0);
    ASSERT_EQ(mkdir(tmp.File("VELMMediaMovieDX-a1b2c3").c_str(), 0700), 0);
    ASSERT_TRUE(velmtest::WriteFile(tmp.File("VELMMediaMovieDX-a1b2c3/test_0.bmp"), {'d'}));

    // A recording here takes none of them.
    {
        ServicesPtr services = RecordOneFrame(tmp.File("here.avi"));
        const std::vector<std::string> dirs = StagingDirectories(tmp.path());
        EXPECT_EQ(dirs.size(), 5u);
        EXPECT_NE(std::find(dirs.begin(), dirs.end(), held), dirs.end());
        EXPECT_EQ(DirectoryEntries(tmp.File(held)).size(), heldFrames);
        EXPECT_EQ(DirectoryEntries(tmp.File("VELMMediaMovieDX-locked-notour")),
                  (std::vector<std::string>{"notes.txt", "test_0.bmp"}));
        EXPECT_EQ(DirectoryEntries(tmp.File("target")), (std::vector<std::string>{"test_0.bmp"}));
        EXPECT_EQ(DirectoryEntries(tmp.File("VELMMediaMovieDX-a1b2c3")),
                  (std::vector<std::string>{"test_0.bmp"}));
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
    }
    std::vector<std::string> expected = {held, "VELMMediaMovieDX-a1b2c3",
                                         "VELMMediaMovieDX-locked-linked",
                                         "VELMMediaMovieDX-locked-notour"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StagingDirectories(tmp.path()), expected);

    // Killed while stopped: the next recording's start takes its frames too.
    ASSERT_TRUE(KillAndWait(live));
    {
        ServicesPtr services = RecordOneFrame(tmp.File("after.avi"));
        EXPECT_FALSE(velmtest::FileExists(tmp.File(held)));
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
    }
    EXPECT_EQ(StagingDirectories(tmp.path()),
              (std::vector<std::string>{"VELMMediaMovieDX-a1b2c3", "VELMMediaMovieDX-locked-linked",
                                        "VELMMediaMovieDX-locked-notour"}));
}

// A staged frame of 320 x 240 is 230,454 bytes; under a file size limit of
// 100 KiB (as a full disk would) the first one cannot be written.
TEST(VelmmediaStaging, AFileSizeLimitFailsTheRecordingAtTheFirstFrameWithTheReason) {
    TempDir tmp;
    const std::string movie = tmp.File("limited.avi");
    std::string out, err;
    const int code = velmtest::Run(
        // On one pool thread the first frame's own call fails (with more, a
        // later call or the close says so).
        {"sh", "-c",
         "trap '' XFSZ; ulimit -f 100; VELM_THREADS=1 TMPDIR=\"$1\" exec \"$0\" record "
         "\"$2\" --format 'DirectShow Filter' --size 320x240 --frames 3",
         VELM_TOOL_FILE, tmp.path(), movie},
        &out, &err);
    EXPECT_NE(code, 0);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("VFW :1008 (RC:27): DirectShow: frame 0 cannot be staged as " + tmp.path() +
                       "/VELMMediaMovieDX-locked-"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("/test_0.bmp: File too large"), std::string::npos) << err;
    EXPECT_FALSE(velmtest::FileExists(movie));
    EXPECT_TRUE(StagingDirectories(tmp.path()).empty());
}

}  // namespace
