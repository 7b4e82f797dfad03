// The whole-track audio file: made exclusively under a unique name and
// written through that one descriptor, never opened again by its name
// (which another process could have pointed elsewhere meanwhile).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "avi/VELMMediaAVIInterpreter.h"
#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "support/TestSupport.h"

namespace {

// Opens of a path naming the reader's audio track, by this program.
std::atomic<int> g_trackOpens{0};

}  // namespace

// Every open() by name of this program passes here first (the library is
// linked into it), and then goes to the system unchanged.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (std::strstr(path, "velm-audio-track"))
        ++g_trackOpens;
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

using namespace avitest;

TEST(AVIReaderAudioFile, TheTrackIsWrittenThroughTheDescriptorOfItsCreation) {
    velmtest::TempDir dir;
    const std::string tmp = dir.File("tmp");
    ASSERT_EQ(velmtest::Run({"mkdir", tmp}), 0);
    velmtest::ScopedEnv env("TMPDIR", tmp.c_str());

    const Bytes format = WaveFormat(1, 1, 8000, 16);
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(1, {}, format));
    const Bytes a = Pattern(40, 1), b = Pattern(24, 2);
    Bytes movi = Chunk("01wb", a);
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));
    Append(movi, Chunk("01wb", b));
    Append(movi, Chunk("00db", DibFrame(3, 2, 2)));
    const std::string path = dir.File("movie.avi");
    ASSERT_TRUE(velmtest::WriteFile(path, Avi(Avih(3, 2, 2), lists, movi)));

    g_trackOpens = 0;
    VELMMediaAVIInterpreter reader;
    const VELString name = reader.OpenMovie(path.c_str(), 1);
    ASSERT_GT(name.length(), 0);
    EXPECT_EQ(g_trackOpens.load(), 0);
    Bytes expected = WavHeader(format, static_cast<uint32_t>(a.size() + b.size()));
    Append(expected, a);
    Append(expected, b);
    EXPECT_EQ(velmtest::ReadFile(name.CastToCharPtr()), expected);
    std::remove(name.CastToCharPtr());
}

}  // namespace
