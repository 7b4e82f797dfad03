// Video file services: the name rules, previews of every kind of file the
// engines read, bad names and files (0 or null, nothing printed).
#include "services/VELVideo.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieDX.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELTestSeams.h"
#include "host/VELDlgDialog.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "services/ServicesTestSupport.h"
#include "siblings/video/VELMMediaVideoPlayerDialog.h"
#include "siblings/video/VELMMediaVideoPropertiesDialog.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;
using namespace velmservicestest;

// ---------------------------------------------------------------------------
// Names

TEST(VELVideoNames, SuffixDecidesTheTypeCaseByCase) {
    // Unsets the variable so that the ".mpg" rows hold on any machine: set, together with a
    // console session, it would turn their type into VELVideoTypeNone.
    ScopedEnv ati("GRAPHIC_CARD_ATI", nullptr);
    struct Case {
        const char* name;
        VELVideoType type;
    };
    // The length rule counts the whole string, not the part after the last slash: "x/.avi" has six
    // characters and passes, while ".avi" alone has four and fails. The suffix must match exactly,
    // in lower case and as the very last characters, so "clip.avi " with its trailing blank is
    // refused.
    const Case cases[] = {
        {"a.avi", VELVideoTypeAVI},  // five characters are enough
        {"/movies/clip.avi", VELVideoTypeAVI},
        {"C:\\movies\\clip.avi", VELVideoTypeAVI},
        {"x/.avi", VELVideoTypeAVI},
        {"clip.mpg", VELVideoTypeMPEG},
        {"a.mpg", VELVideoTypeMPEG},
        {".avi", VELVideoTypeNone},  // four characters are not
        {".mpg", VELVideoTypeNone},
        {"avi", VELVideoTypeNone},
        {"", VELVideoTypeNone},
        {"a.AVI", VELVideoTypeNone},
        {"a.Avi", VELVideoTypeNone},
        {"a.avI", VELVideoTypeNone},
        {"a.MPG", VELVideoTypeNone},
        {"clip.mp4", VELVideoTypeNone},
        {"clip.mpeg", VELVideoTypeNone},
        {"clip.jpg", VELVideoTypeNone},
        {"clip.avi.txt", VELVideoTypeNone},
        {"clip.avi ", VELVideoTypeNone},
        {"clipavi", VELVideoTypeNone},
        {"clip_avi", VELVideoTypeNone},
        {".....", VELVideoTypeNone},
        {"\xC3\xA9t\xC3\xA9.avi", VELVideoTypeAVI},  // non-ASCII
    };
    // The name is printed in quotes so that the empty string and the trailing blank can be seen in
    // a failure message.
    for (const Case& c : cases)
        EXPECT_EQ(VELVideo::IsValidFile(c.name), c.type) << '"' << c.name << '"';
    // Very long names are judged by their end like any other.
    EXPECT_EQ(VELVideo::IsValidFile(std::string(10000, 'a').append(".avi").c_str()),
              VELVideoTypeAVI);
    // Long enough for the length rule, but the last four characters are dots, so length alone must
    // not be taken for a match.
    EXPECT_EQ(VELVideo::IsValidFile(std::string(10000, '.').c_str()), VELVideoTypeNone);
}

// Refusal needs both variables at once: GRAPHIC_CARD_ATI present with any value, and SESSIONNAME
// starting with "Console". The ".avi" question in the same loop shows that the rule touches MPEG
// names alone.
TEST(VELVideoNames, ConsoleSessionWithAnAtiCardRefusesMpegAtEveryTest) {
    struct Case {
        const char* ati;      // null: not set
        const char* session;  // null: not set
        VELVideoType mpg;
    };
    // The session is compared from its first character and with case: "Console#1" matches, "
    // Console" fails on the leading blank, and "Consol" is one character short of the seven
    // needed.
    const Case cases[] = {
        {"1", "Console", VELVideoTypeNone},
        {"", "Console", VELVideoTypeNone},       // set to anything, even empty
        {"yes", "Console#1", VELVideoTypeNone},  // a prefix is enough
        {"1", "Consol", VELVideoTypeMPEG},       // shorter than the prefix
        {"1", "console", VELVideoTypeMPEG},
        {"1", "CONSOLE", VELVideoTypeMPEG},
        {"1", " Console", VELVideoTypeMPEG},
        {"1", "RDP-Tcp#0", VELVideoTypeMPEG},
        {"1", "", VELVideoTypeMPEG},
        {"1", nullptr, VELVideoTypeMPEG},
        {nullptr, "Console", VELVideoTypeMPEG},
        {nullptr, nullptr, VELVideoTypeMPEG},
    };
    // One after the other in one process: the environment is read again
    // each time.
    for (const Case& c : cases) {
        // Both variables are set inside the loop body, before the questions, so a row never
        // depends on what the row above it used.
        ScopedEnv ati("GRAPHIC_CARD_ATI", c.ati);
        ScopedEnv session("SESSIONNAME", c.session);
        // A null entry must be replaced by "(unset)" here, because adding a null pointer to a
        // std::string is undefined behaviour.
        const std::string what = std::string("ATI ") + (c.ati ? c.ati : "(unset)") +
                                 ", SESSIONNAME " + (c.session ? c.session : "(unset)");
        EXPECT_EQ(VELVideo::IsValidFile("clip.mpg"), c.mpg) << what;
        EXPECT_EQ(VELVideo::IsValidFile("clip.avi"), VELVideoTypeAVI) << what;
    }
}

// An empty class has size 1 in C++; a virtual function or a pointer member would make it larger
// and fail here. Assignment must still return its left operand.
TEST(VELVideoNames, ObjectsHaveNoState) {
    VELVideo a;
    VELVideo b;
    EXPECT_EQ(&(a = b), &a);
    EXPECT_EQ(sizeof(VELVideo), 1u);
}

// ---------------------------------------------------------------------------
// Previews

class VELVideoFiles : public ::testing::Test {
  protected:
    // Runs at both ends because tests of this fixture install platform faults and another
    // operating system version. TearDown is reached even when an ASSERT ends a test early, so such
    // settings do not carry over to the next one.
    void SetUp() override { ResetPlatform(); }
    void TearDown() override { ResetPlatform(); }
    TempDir dir;
};

// Writes a three-frame movie whose frames are the marked pictures 0, 1 and so on, then checks that
// the preview has the movie's size, is RGBA, is close to picture 0 and is farther from picture 1.
TEST_F(VELVideoFiles, PreviewOfTheLibrarysOwnAviIsItsFirstFrame) {
    struct Case {
        int width, height;
        int compression;  // 1: Motion-JPEG
        double maxDifference;
    };
    // Uncompressed frames must come back exactly, so their bound is 0. Motion-JPEG loses detail,
    // so its mean difference gets some room, more for the small picture than for the large one.
    // Odd widths matter because DIB rows are padded to four bytes: at 24 bits a row of 33 pixels
    // has 99 bytes and takes up 100.
    const Case cases[] = {
        {33, 17, 0, 0.0},     {1, 1, 0, 0.0},    {641, 481, 0, 0.0},
        {1920, 1080, 0, 0.0}, {33, 17, 1, 10.0}, {641, 481, 1, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.compression ? " MJPG" : " DIB"));
        // One file name serves all rows, so each movie replaces the last, and a preview kept from
        // an earlier row would show up as a wrong size.
        const std::string file = dir.File("own.avi");
        ImagePtr first = MarkedPicture(c.width, c.height, 0);
        WriteOwnAvi(file, c.width, c.height, 3, c.compression);

        EXPECT_EQ(VELVideo::IsValidFile(file.c_str()), VELVideoTypeAVI);
        EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
        // GetPreview hands its caller a reference to give back; ImagePtr takes it over and
        // releases it at the end of the round, also when an ASSERT leaves early.
        ImagePtr preview(VELVideo::GetPreview(file.c_str()));
        ASSERT_NE(preview, nullptr);
        int w = 0, h = 0;
        preview->GetSize(w, h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(preview->GetFormat(), VELPixelImage::FormatRGBA);
        EXPECT_EQ(preview->GetbytesPerPixel(), 4);
        const Difference d = Compare(preview.get(), first.get());
        EXPECT_LE(d.mean, c.maxDifference);
        // With JPEG a single pixel may stray well beyond the mean, so the largest difference is
        // checked just for the exact rows.
        if (c.maxDifference == 0.0) {
            EXPECT_EQ(d.max, 0);
        }
        // Not the second frame, and the right way up.
        ImagePtr second = MarkedPicture(c.width, c.height, 1);
        // A picture of one row has no top to tell from its bottom, so the 1x1 case stops before
        // these checks.
        if (c.height > 1) {
            // Compared with this file's own first-frame result rather than a fixed number, which
            // works for both kinds: exact rows have a mean of 0 there, JPEG rows a small positive
            // one.
            EXPECT_GT(Compare(preview.get(), second.get()).mean, d.mean);
            EXPECT_TRUE(TopRowIsMarked(preview.get(), c.compression ? 40 : 0));
        }
    }
}

// Runs ffmpeg; the first frame it decodes, as RGBA rows bottom first.
std::vector<uint8_t> FfmpegFirstFrame(const std::string& file) {
    // The raw output has no header, so a frame is exactly width * height * 4 bytes. They are
    // passed on in the order ffmpeg writes them, with no row moved. A failed run gives an empty
    // vector, which the caller's size check catches.
    std::string out;
    if (velmtest::Run({"ffmpeg", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                       "-pix_fmt", "rgba", "-"},
                      &out) != 0)
        return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

TEST_F(VELVideoFiles, PreviewOfMoviesMadeByFfmpeg) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    // Row 2 of the services' table is what an ".mpg" name is read with. Its suffix is ".mpg" just
    // when DirectShow provides that row; otherwise the MPEG cases below cannot work and are passed
    // over.
    ServicesPtr probe(new VELMMediaMovieServices());
    const bool mpegRow = probe->GetAvailableSuffixes()[2] == ".mpg";
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        int width, height;
        bool needsMpegRow;
    };
    // These codecs work in blocks of 16x16 pixels. Sizes such as 66x38 (four blocks and 2 pixels
    // by two blocks and 6) check that the preview is cut to the movie's size and not rounded up to
    // whole blocks; 176x144 and 720x576 are whole blocks. All sizes are even, as yuv420p halves
    // its colour planes both ways.
    const Case cases[] = {
        {"mpeg4.avi", {"-c:v", "mpeg4", "-q:v", "2"}, 66, 38, false},
        {"mpeg4_odd.avi", {"-c:v", "mpeg4", "-q:v", "2"}, 352, 290, false},
        {"h264.avi", {"-c:v", "libx264", "-preset", "ultrafast"}, 200, 120, false},
        {"mpeg1.mpg", {"-c:v", "mpeg1video", "-q:v", "2", "-f", "mpeg"}, 176, 144, true},
        {"mpeg2.mpg", {"-c:v", "mpeg2video", "-q:v", "2", "-f", "vob"}, 720, 576, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsMpegRow && !mpegRow) {
            std::cout << "[ SKIPPED  ] " << c.name << ": row 2 is not the DirectShow format\n";
            continue;
        }
        const std::string file = dir.File(c.name);
        std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=" + std::to_string(c.width) + "x" +
                                             std::to_string(c.height) + ":rate=25:duration=1",
                                         "-pix_fmt",
                                         "yuv420p"};
        // ffmpeg applies options to the next file named after them, so the codec must stand
        // between the input and the output name. "-y" keeps it from asking before it overwrites.
        argv.insert(argv.end(), c.codec.begin(), c.codec.end());
        argv.insert(argv.end(), {"-y", file});
        std::string err;
        if (velmtest::Run(argv, nullptr, &err) != 0) {
            // libx264 is not in every ffmpeg build.
            std::cout << "[ SKIPPED  ] " << c.name << ": ffmpeg cannot make it: " << err << "\n";
            continue;
        }
        const std::vector<uint8_t> expected = FfmpegFirstFrame(file);
        // Stops here if ffmpeg could not decode the file, since the comparison reads a full
        // picture from the vector: 66 * 38 * 4 = 10032 bytes for the first row.
        ASSERT_EQ(expected.size(), static_cast<size_t>(c.width) * c.height * 4);

        EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
        ImagePtr preview(VELVideo::GetPreview(file.c_str()));
        ASSERT_NE(preview, nullptr);
        int w = 0, h = 0;
        preview->GetSize(w, h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        ASSERT_EQ(preview->GetbytesPerPixel(), 4);
        // ffmpeg's rows come top first, ours bottom first.
        const Difference d = CompareTopFirst(preview.get(), expected);
        // Both sides decode the same file, so encoding loss cancels out. The bounds leave room for
        // decoders that round or convert colours differently: little on average, more at a single
        // spot.
        EXPECT_LE(d.mean, 1.5);
        EXPECT_LE(d.max, 40);
    }
}

TEST_F(VELVideoFiles, AMovieWhoseFirstFrameCannotBeDecodedHasNoPreview) {
    // A one-frame Motion-JPEG movie whose JPEG bytes are zeroed: the headers
    // are sound, so the movie opens, but there is no picture to decode.
    const std::string file = dir.File("broken.avi");
    // With just one frame there is no later picture that could be shown in place of the broken
    // one.
    WriteOwnAvi(file, 48, 32, 1, 1);
    std::vector<uint8_t> bytes = velmtest::ReadFile(file);
    // FindChunk's 0 stands for "not found"; a frame can never be there, as a RIFF file starts with
    // its own header.
    const size_t frame = FindChunk(bytes, "00dc");
    ASSERT_NE(frame, 0u);
    // The chunk size follows the four-byte code, lowest byte first: 2C 01 00 00 is 0x12C, or 300
    // bytes. The top byte is cast before its shift because it would otherwise be promoted to int,
    // and a value of 128 or more moved up by 24 would reach the sign bit.
    const uint32_t size = bytes[frame + 4] | (bytes[frame + 5] << 8) | (bytes[frame + 6] << 16) |
                          (static_cast<uint32_t>(bytes[frame + 7]) << 24);
    // Makes sure there was a real JPEG to destroy, so that the failure asserted below comes from
    // the zeroing.
    ASSERT_GT(size, 100u);
    // The data starts after the eight bytes of code and size. Those stay as they are, and so does
    // the file's length, so the chunks and index still fit together.
    std::memset(bytes.data() + frame + 8, 0, size);
    ASSERT_TRUE(velmtest::WriteFile(file, bytes));

    ServicesPtr services(new VELMMediaMovieServices());
    // The format has to be chosen before the file is opened. Opening it directly proves that the
    // refusal below comes from decoding the frame and not from the headers, and the movie is
    // closed again before VELVideo is asked.
    services->SetMovieFormat(VELVideoTypeAVI);
    ASSERT_EQ(services->OpenMovieFile(file.c_str()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);

    EXPECT_EQ(VELVideo::IsValidFile(file.c_str()), VELVideoTypeAVI);
    // Playable means more than "can be opened": the name is right and the movie opens, yet the
    // answer is no because the frame cannot be had.
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoNotPlayable);
    EXPECT_EQ(VELVideo::GetPreview(file.c_str()), nullptr);
}

// The name mixes two-byte and three-byte UTF-8 sequences with a space. AVI files are opened
// through AVIFileOpenW, which takes wide characters, so the name has to survive a conversion
// before the file is found.
TEST_F(VELVideoFiles, AMovieUnderANonAsciiNameHasItsPreview) {
    const std::string file = dir.File("\xC3\xA9t\xC3\xA9 \xE6\x98\xA0\xE7\x94\xBB.avi");
    WriteOwnAvi(file, 20, 10, 2, 0);
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
    ImagePtr preview(VELVideo::GetPreview(file.c_str()));
    ASSERT_NE(preview, nullptr);
    ImagePtr first = MarkedPicture(20, 10, 0);
    EXPECT_EQ(Compare(preview.get(), first.get()).max, 0);
}

// Rewrites one file from 16x8 to 24x12 and then deletes it. An answer remembered by name would
// still give the old size, or still call the deleted file playable. The first picture is held
// throughout and does not stand in the way of the rewrite.
TEST_F(VELVideoFiles, APreviewIsReadAnewEveryTime) {
    const std::string file = dir.File("changing.avi");
    WriteOwnAvi(file, 16, 8, 1, 0);
    ImagePtr before(VELVideo::GetPreview(file.c_str()));
    ASSERT_NE(before, nullptr);
    WriteOwnAvi(file, 24, 12, 1, 0);
    ImagePtr after(VELVideo::GetPreview(file.c_str()));
    ASSERT_NE(after, nullptr);
    int w = 0, h = 0;
    after->GetSize(w, h);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 12);
    std::remove(file.c_str());
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoNotPlayable);
}

// Asks about one and the same MPEG file under two sessions, so the different answers can come from
// the environment alone.
TEST_F(VELVideoFiles, RefusedMpegIsNeitherPlayableNorPreviewed) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    ServicesPtr probe(new VELMMediaMovieServices());
    if (probe->GetAvailableSuffixes()[2] != ".mpg")
        GTEST_SKIP() << "row 2 is not the DirectShow format";
    const std::string file = dir.File("clip.mpg");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=64x48:rate=25:duration=0.4", "-c:v", "mpeg1video", "-f",
                             "mpeg", "-y", file}),
              0);
    {
        // These two live in a block of their own so that they are gone before the second pair is
        // set for the other session.
        ScopedEnv ati("GRAPHIC_CARD_ATI", "1");
        ScopedEnv session("SESSIONNAME", "Console");
        EXPECT_EQ(VELVideo::IsValidFile(file.c_str()), VELVideoTypeNone);
        EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoNotPlayable);
        EXPECT_EQ(VELVideo::GetPreview(file.c_str()), nullptr);
    }
    // The ATI variable stays set; "RDP-Tcp#3" does not start with "Console", which is enough to
    // let the file through.
    ScopedEnv ati("GRAPHIC_CARD_ATI", "1");
    ScopedEnv session("SESSIONNAME", "RDP-Tcp#3");
    EXPECT_EQ(VELVideo::IsValidFile(file.c_str()), VELVideoTypeMPEG);
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
    ImagePtr preview(VELVideo::GetPreview(file.c_str()));
    EXPECT_NE(preview, nullptr);
}

// Counts directory entries, which include ".", ".." and the descriptor opendir itself uses, so the
// number is useful just for comparing two calls. Gives 0 when the directory cannot be opened.
int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

TEST_F(VELVideoFiles, EveryReadGoesThroughAFacadeOfItsOwnThatIsGoneAfterward) {
    const std::string file = dir.File("movie.avi");
    WriteOwnAvi(file, 24, 16, 2, 0);
    // Nothing stays open: the facade, its codec and the movie are gone when
    // the call returns.
    const int descriptors = OpenDescriptors();
    // The count was taken after the movie was written, so whatever the writer may hold open is in
    // both numbers. Five rounds turn a leak of one descriptor per call into a clear difference.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
        ImagePtr preview(VELVideo::GetPreview(file.c_str()));
        EXPECT_NE(preview, nullptr);
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // An AVI file is read with format 1, the Video for Windows format: when
    // the platform cannot open the file, there is no preview.
    VELPlatformFaults::Set("AVIFileOpenW", AVIERR_FILEOPEN);
    EXPECT_EQ(VELVideo::GetPreview(file.c_str()), nullptr);
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoNotPlayable);
    // The lower bound stands for the two questions just asked, one open for each.
    EXPECT_GE(VELPlatformFaults::Calls("AVIFileOpenW"), 2);
    // With the fault lifted the same file works again, so a failed open leaves nothing behind that
    // spoils later calls.
    VELPlatformFaults::Reset();
    EXPECT_EQ(VELVideo::IsPlayableFile(file.c_str()), VELVideoPlayable);
}

TEST_F(VELVideoFiles, WithoutDirectShowAnMpegNameIsReadWithRowTwoAllTheSame) {
    // On a server edition DirectShow does not count, and row 2 is the
    // generic AVI format: an ".mpg" name is still type 2 and is read with
    // that row, so the library's own AVI under an ".mpg" name is shown and
    // an MPEG file is not.
    VELPlatformFaults::SetOperatingSystemVersion(6, 0, 3);
    // Belongs after the version is set and before the first services object is made; an answer
    // remembered from an earlier test could otherwise still decide what row 2 is.
    velseams::ForgetDirectShowOperatingSystemAnswer();
    {
        ServicesPtr probe(new VELMMediaMovieServices());
        // Checks the precondition for the rest of the test: if row 2 were still DirectShow's, the
        // results below would say nothing about the generic AVI format.
        ASSERT_EQ(probe->GetAvailableFormats()[2], "Generic AVI");
    }
    const std::string disguised = dir.File("own.mpg");
    WriteOwnAvi(disguised, 21, 13, 2, 0);
    // The type comes from the name alone; that the contents are AVI plays no part until the file
    // is opened.
    EXPECT_EQ(VELVideo::IsValidFile(disguised.c_str()), VELVideoTypeMPEG);
    ImagePtr preview(VELVideo::GetPreview(disguised.c_str()));
    ASSERT_NE(preview, nullptr);
    ImagePtr first = MarkedPicture(21, 13, 0);
    EXPECT_EQ(Compare(preview.get(), first.get()).max, 0);
    if (velmtest::HaveProgram("ffmpeg")) {
        const std::string mpeg = dir.File("clip.mpg");
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=25:duration=0.4", "-c:v", "mpeg1video",
                                 "-f", "mpeg", "-y", mpeg}),
                  0);
        // Same suffix and same row as the disguised AVI, opposite result: the generic AVI format
        // cannot read an MPEG stream.
        EXPECT_EQ(VELVideo::IsPlayableFile(mpeg.c_str()), VELVideoNotPlayable);
    }
}

// ---------------------------------------------------------------------------
// Bad names and files

// The file questions on one name, with standard output caught.
struct Answers {
    VELVideoType type;
    VELVideoPlayType playable;
    // Holds just whether a picture came back; the picture itself is released inside Ask.
    bool preview;
    std::string printed;
};

// Puts the three questions to one name while standard output goes to captureFile, which has to be
// writable by the current user. The name may be of any kind, also empty or longer than the system
// allows.
Answers Ask(const std::string& name, const std::string& captureFile) {
    StdoutCapture capture(captureFile);
    Answers a;
    a.type = VELVideo::IsValidFile(name.c_str());
    a.playable = VELVideo::IsPlayableFile(name.c_str());
    // Held as a plain pointer so that it can be released before Finish; anything printed while the
    // picture is destroyed is then caught as well.
    VELPixelImage* preview = VELVideo::GetPreview(name.c_str());
    a.preview = preview != nullptr;
    if (preview)
        preview->Release();
    a.printed = capture.Finish();
    return a;
}

TEST_F(VELVideoFiles, BadNamesAndFilesGiveZeroOrNullAndPrintNothing) {
    // On Linux a directory can be opened for reading and fails at the first read, so these two
    // names reach further than a missing file does.
    const std::string directory = dir.File("folder.avi");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string directoryMpg = dir.File("folder.mpg");
    ASSERT_EQ(mkdir(directoryMpg.c_str(), 0755), 0);
    const std::string empty = dir.File("empty.avi");
    ASSERT_TRUE(velmtest::WriteFile(empty, {}));
    const std::string emptyMpg = dir.File("empty.mpg");
    ASSERT_TRUE(velmtest::WriteFile(emptyMpg, {}));
    const std::string jpeg = dir.File("photo.avi");
    ASSERT_TRUE(WriteJpeg(jpeg, 40, 30));
    const std::string jpegMpg = dir.File("photo.mpg");
    ASSERT_TRUE(WriteJpeg(jpegMpg, 40, 30));
    const std::string text = dir.File("notes.avi");
    // Starts with the right four letters, so a check of "RIFF" alone would accept it; the place
    // for the form type, bytes 8 to 11, holds " not" instead of "AVI ".
    const std::string words = "RIFF but not really an AVI file at all\n";
    ASSERT_TRUE(velmtest::WriteFile(text, std::vector<uint8_t>(words.begin(), words.end())));
    // A real movie under names that do not reach it.
    const std::string movie = dir.File("movie.avi");
    WriteOwnAvi(movie, 16, 16, 1, 0);

    struct Case {
        const char* what;
        std::string name;
        VELVideoType type;
    };
    // The type column follows the name even where nothing can be read: a missing file or a
    // directory named ".avi" is still VELVideoTypeAVI. The very long names exceed Linux's limits
    // of 255 bytes for a name and 4096 for a path, so opening them fails in the system, and the
    // code must carry them that far without cutting them.
    const std::vector<Case> cases = {
        {"empty", "", VELVideoTypeNone},
        {"four characters", ".avi", VELVideoTypeNone},
        {"four characters, mpg", ".mpg", VELVideoTypeNone},
        {"all dots", "........", VELVideoTypeNone},
        {"dots and suffix", dir.File("....avi"), VELVideoTypeAVI},
        {"very long", dir.path() + "/" + std::string(10000, 'v') + ".avi", VELVideoTypeAVI},
        {"very long path", dir.path() + std::string(5000, '/') + std::string(5000, 'w') + ".mpg",
         VELVideoTypeMPEG},
        {"non-ASCII, missing", dir.File("\xE2\x80\x9Cmovie\xE2\x80\x9D\xC3\xB1.avi"),
         VELVideoTypeAVI},
        {"invalid UTF-8", dir.File("\xFF\xFE\x80.avi"), VELVideoTypeAVI},
        {"missing", dir.File("missing.avi"), VELVideoTypeAVI},
        {"directory", directory, VELVideoTypeAVI},
        {"directory, mpg", directoryMpg, VELVideoTypeMPEG},
        {"zero bytes", empty, VELVideoTypeAVI},
        {"zero bytes, mpg", emptyMpg, VELVideoTypeMPEG},
        {"JPEG named .avi", jpeg, VELVideoTypeAVI},
        {"JPEG named .mpg", jpegMpg, VELVideoTypeMPEG},
        {"text named .avi", text, VELVideoTypeAVI},
        {"movie under another case", dir.File("movie.AVI"), VELVideoTypeNone},
        {"movie without suffix", dir.File("movie"), VELVideoTypeNone},
    };
    ServicesPtr probe(new VELMMediaMovieServices());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answers a = Ask(c.name, dir.File("stdout.txt"));
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.playable, VELVideoNotPlayable);
        EXPECT_FALSE(a.preview);
        EXPECT_EQ(a.printed, "");
    }
    // The real movie itself is read, so the names above failed for what
    // they are.
    const Answers good = Ask(movie, dir.File("stdout.txt"));
    EXPECT_EQ(good.playable, VELVideoPlayable);
    EXPECT_TRUE(good.preview);
    // Reading a good movie must be just as silent, so the empty output above is no special case of
    // early failure.
    EXPECT_EQ(good.printed, "");
}

// Takes one of two ways. An ordinary user is locked out by mode 0 and asks directly; root is not,
// so the question moves to a child process with fewer rights.
TEST_F(VELVideoFiles, AFileWithoutReadPermissionGivesZeroOrNull) {
    const std::string movie = dir.File("locked.avi");
    WriteOwnAvi(movie, 16, 16, 1, 0);
    ASSERT_EQ(chmod(movie.c_str(), 0), 0);
    if (access(movie.c_str(), R_OK) != 0) {
        const Answers a = Ask(movie, dir.File("stdout.txt"));
        EXPECT_EQ(a.playable, VELVideoNotPlayable);
        EXPECT_FALSE(a.preview);
        EXPECT_EQ(a.printed, "");
        return;
    }
    // Running as root, who reads every file: ask from a child process that
    // has given up root for an ordinary user, who may walk to the file but
    // not read it.
    if (geteuid() != 0)
        GTEST_SKIP() << "the file stays readable without permission";
    // The other user needs search permission on the directory to get to the file; without it the
    // path would fail and not the file's own mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string printed = dir.File("stdout.txt");
    // Created and opened to all while still root: the other user may not create files in this
    // directory, so the capture in the child needs one that is already there.
    ASSERT_TRUE(velmtest::WriteFile(printed, {}));
    ASSERT_EQ(chmod(printed.c_str(), 0666), 0);
    // The child's answer comes back through a pipe, not its exit status,
    // which a memory checker may replace with its own.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child writes and never reads, so it gives up its copy of the reading end.
        close(answer[0]);
        char code = '0';
        constexpr uid_t kNobody = 65534;
        // The group has to change first; once setuid has given up root, setgid would no longer be
        // allowed.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            code = 'S';
        } else if (access(movie.c_str(), R_OK) == 0) {
            // Mode 0 did not keep this user out, so the questions would prove nothing and are not
            // asked.
            code = 'R';
        } else {
            const Answers a = Ask(movie, printed);
            // The first wrong answer in this order gives the letter; '0' is left for the case
            // where all three are as they should be.
            code = a.playable != VELVideoNotPlayable ? 'P'
                   : a.preview                       ? 'I'
                   : !a.printed.empty()              ? 'O'
                                                     : '0';
        }
        const ssize_t written = write(answer[1], &code, 1);
        // _exit leaves at once, without running destructors or the test framework's ending in the
        // child. A normal return would carry on with the remaining tests in a second process and
        // clean up the directory the parent still uses.
        _exit(written == 1 ? 0 : 1);
    }
    // Must be closed before the read: while the parent holds a writing end, a child that died
    // without answering would leave the read waiting forever instead of returning 0.
    close(answer[1]);
    char code = 0;
    const ssize_t got = read(answer[0], &code, 1);
    close(answer[0]);
    int status = 0;
    // The child is collected before the result of the read is judged, so it does not stay behind
    // as a zombie when no answer came.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1);
    if (code == 'S')
        GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(code, '0') << "P: playable, I: previewed, O: printed, R: still readable";
    // And the same file, readable again, is a movie.
    ASSERT_EQ(chmod(movie.c_str(), 0644), 0);
    EXPECT_EQ(VELVideo::IsPlayableFile(movie.c_str()), VELVideoPlayable);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dialogs

namespace {

using velmservicestest::ScopedEnv;

// Gives each test a hidden-from-view parent dialog and a count of live dialogs from before it was
// made. A test must release the dialogs it gets, or the count in TearDown does not come back to
// its start.
class VELVideoDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        velmservicestest::ResetPlatform();
        // Read before the parent is created, so that releasing the parent in TearDown brings the
        // count back to this value.
        liveBefore = VELDialog::GetLiveCount();
        parent = new VELDlgDialog(nullptr, "Application", 0);
    }
    void TearDown() override {
        parent->Release();
        EXPECT_EQ(VELDialog::GetLiveCount(), liveBefore);
        velmservicestest::ResetPlatform();
    }
    TempDir dir;
    int liveBefore = 0;
    VELDlgDialog* parent = nullptr;
};

TEST_F(VELVideoDialogs, PlayerDialogHoldsTheFileAndTakesANullParent) {
    // Keeps the ".mpg" name acceptable whatever session the tests run in.
    ScopedEnv ati("GRAPHIC_CARD_ATI", nullptr);
    const std::string name = dir.File("\xC3\xA9t\xC3\xA9.mpg");  // need not exist
    // Both entries are cast to the base type because a braced list in a range-for needs a single
    // element type, which nullptr and a VELDlgDialog pointer do not share.
    for (VELDialog* father : {static_cast<VELDialog*>(nullptr), static_cast<VELDialog*>(parent)}) {
        VELDlgDialog* dialog = VELVideo::GetVideoPlayerDialog(father, name.c_str());
        // The function returns a general dialog pointer; the cast checks that a player dialog is
        // behind it and gives access to GetFile.
        auto* player = dynamic_cast<VELMMediaVideoPlayerDialog*>(dialog);
        ASSERT_NE(player, nullptr);
        EXPECT_STREQ(player->GetIdentifier(), "Player");
        EXPECT_EQ(player->GetFather(), father);
        EXPECT_EQ(player->GetFile(), name.c_str());
        // The dialog comes back hidden, so showing it is up to the caller.
        EXPECT_EQ(player->GetVisibility(), VELDialog::kHide);
        dialog->Release();
    }
}

// Unlike the player dialog, this one is refused without a parent, even for a good movie. With a
// parent it carries the movie's data as soon as it is returned.
TEST_F(VELVideoDialogs, PropertiesDialogNeedsAParentAndReadsTheMovie) {
    const std::string movie = dir.File("movie.avi");
    velmservicestest::WriteOwnAvi(movie, 35, 19, 4, 0);
    EXPECT_EQ(VELVideo::GetFilePropertiesDialog(nullptr, movie.c_str()), nullptr);

    VELDlgDialog* dialog = VELVideo::GetFilePropertiesDialog(parent, movie.c_str());
    auto* properties = dynamic_cast<VELMMediaVideoPropertiesDialog*>(dialog);
    ASSERT_NE(properties, nullptr);
    EXPECT_STREQ(properties->GetIdentifier(), "Properties");
    EXPECT_EQ(properties->GetFather(), parent);
    EXPECT_EQ(properties->GetFile(), movie.c_str());
    EXPECT_EQ(properties->GetPrimitive(), nullptr);
    // The size repeats what was written above, 35 by 19, so these values come from the file and
    // not from defaults.
    EXPECT_EQ(properties->IsMovieRead(), 1);
    EXPECT_EQ(properties->GetMovieWidth(), 35);
    EXPECT_EQ(properties->GetMovieHeight(), 19);
    EXPECT_DOUBLE_EQ(properties->GetMovieRate(), 25.0);
    EXPECT_EQ(properties->GetMovieFormatName(), "VFW Codec");
    dialog->Release();

    // A missing file still gets its dialog: the name is what counts.
    dialog = VELVideo::GetFilePropertiesDialog(parent, dir.File("missing.avi").c_str());
    // Has to stop the test on null, as the next step uses the pointer without a check of its own.
    ASSERT_NE(dialog, nullptr);
    // The sole sign that the file could not be read; a caller cannot tell it from whether a dialog
    // came back.
    EXPECT_EQ(dynamic_cast<VELMMediaVideoPropertiesDialog*>(dialog)->IsMovieRead(), 0);
    dialog->Release();
}

TEST_F(VELVideoDialogs, NamesOfNoVideoTypeGetNoDialog) {
    const std::string printed = dir.File("stdout.txt");
    velmservicestest::StdoutCapture capture(printed);
    // Compared again at the end: a dialog that was built and then dropped with a null result would
    // leave this number raised.
    const int live = VELDialog::GetLiveCount();
    // Covers the different ways a name fails: empty, too short, wrong case, another suffix, and
    // long enough but without a suffix. The player is asked with and without a parent, since it
    // accepts both for good names.
    for (const char* name : {"", ".avi", "clip.AVI", "clip.mp4", "....."}) {
        EXPECT_EQ(VELVideo::GetVideoPlayerDialog(parent, name), nullptr) << name;
        EXPECT_EQ(VELVideo::GetVideoPlayerDialog(nullptr, name), nullptr) << name;
        EXPECT_EQ(VELVideo::GetFilePropertiesDialog(parent, name), nullptr) << name;
    }
    {
        // MPEG refused on the console of a machine with an ATI card.
        ScopedEnv ati("GRAPHIC_CARD_ATI", "1");
        ScopedEnv session("SESSIONNAME", "Console");
        EXPECT_EQ(VELVideo::GetVideoPlayerDialog(parent, "clip.mpg"), nullptr);
        EXPECT_EQ(VELVideo::GetFilePropertiesDialog(parent, "clip.mpg"), nullptr);
    }
    EXPECT_EQ(VELDialog::GetLiveCount(), live);
    // The capture has been running since the start of the test, so this covers all the refusals
    // above, the MPEG ones included.
    EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
