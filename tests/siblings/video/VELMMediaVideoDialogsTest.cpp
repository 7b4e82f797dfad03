// The video library's dialog stand-ins: headless dialog windows that hold
// what they were given, and the movie properties the properties dialog
// reads through a facade.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "avi/VELMMediaAVIGenerator.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELTestSeams.h"
#include "host/VELDlgDialog.h"
#include "host/VELPixelImage.h"
#include "host/VELTestSeams.h"
#include "host/VELWindowSystem.h"
#include "movie/VELMMediaMovieServices.h"
#include "siblings/video/VELMMediaVideoPlayerDialog.h"
#include "siblings/video/VELMMediaVideoPropertiesDialog.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

// A movie of `frames` uncompressed frames by the library's own writer.
void WriteMovie(const std::string& file, int width, int height, int frames, double rate) {
    // Every frame is written from the same picture, so movies made here differ in size, frame
    // count and rate only. The ASSERTs return from this helper alone: after a failure here the
    // calling test runs on, with the failure already recorded.
    VELMMediaAVIGenerator writer;
    writer.SetRate(rate);
    ASSERT_NE(writer.CreateMovie(file.c_str(), 0), nullptr);
    VELPixelImage image(width, height, VELPixelImage::FormatRGBA, nullptr,
                        VELPixelImage::TakeOwnership);
    for (int f = 0; f < frames; ++f)
        writer.AddFrame(image.GetPixelsToRead(), width, height, 4, 0);
    ASSERT_EQ(writer.CloseMovie(), 1);
}

// Wraps each test in a balance check: the count of live dialogs must end where it began. A dialog
// on the stack is gone when the test body returns, before TearDown counts. One made with new has
// to be released by the test, or by the father that holds it.
class VideoDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        VELPlatformFaults::Reset();
        // The answer is kept in a global, so one left by an earlier test in the same process would
        // otherwise carry over into this one.
        velseams::ForgetDirectShowOperatingSystemAnswer();
        // The check compares with this value and not with zero, so a dialog that was alive before
        // the test does not count against it.
        liveBefore = VELDialog::GetLiveCount();
    }
    void TearDown() override {
        // Nothing is left behind: every dialog made here went.
        EXPECT_EQ(VELDialog::GetLiveCount(), liveBefore);
        // EXPECT does not return on failure, so the faults are reset even after a leak was found.
        VELPlatformFaults::Reset();
    }
    // Each test gets its own fixture and so its own directory, which is removed after TearDown,
    // when the fixture itself goes.
    TempDir dir;
    int liveBefore = 0;
};

TEST_F(VideoDialogs, PlayerHoldsItsNameAndFile) {
    // The name holds two-byte UTF-8 letters and a space, to be returned byte for byte. A hex
    // escape takes in as many hex digits as follow it; here a t or a space ends each one.
    const char* file = "/movies/\xC3\xA9t\xC3\xA9 clip.avi";
    auto* player = new VELMMediaVideoPlayerDialog(nullptr, "Player", file);
    ASSERT_NE(player, nullptr);
    EXPECT_STREQ(player->GetIdentifier(), "Player");
    EXPECT_EQ(player->GetFile(), file);
    EXPECT_EQ(player->GetFather(), nullptr);
    EXPECT_NE(dynamic_cast<VELDlgDialog*>(player), nullptr);
    EXPECT_TRUE(player->IsAKindOf("VELDlgDialog"));
    EXPECT_STREQ(player->GetMetaObject()->name, "VELMMediaVideoPlayerDialog");
    // Index 0 is the class itself and index 1 its base.
    EXPECT_STREQ(player->GetResourceFilename(0), "VELMMediaVideoPlayerDialog");
    EXPECT_STREQ(player->GetResourceFilename(1), "VELDlgDialog");
    // Its window is a top-level window titled with its name, not shown by
    // the library.
    EXPECT_EQ(VELDialog::FindDialog("Player"), player);
    EXPECT_EQ(player->GetVisibility(), VELDialog::kHide);
    EXPECT_NE(player->GetWindowHandle(), nullptr);

    // The copy registers its own window under the same name, while the original still lives.
    VELMMediaVideoPlayerDialog copy(*player);
    EXPECT_EQ(copy.GetFile(), file);
    player->Release();
    EXPECT_EQ(VELDialog::FindDialog("Player"), &copy);
}

TEST_F(VideoDialogs, AFatherTakesItsDialogsWithIt) {
    auto* father = new VELDlgDialog(nullptr, "Main", 0);
    auto* player = new VELMMediaVideoPlayerDialog(father, "Player", "a.avi");
    // This movie is never written: a dialog with nothing to read is still made and still joins its
    // father.
    auto* properties = new VELMMediaVideoPropertiesDialog(father, "Properties",
                                                          dir.File("none.avi").c_str(), nullptr);
    EXPECT_EQ(player->GetFather(), father);
    EXPECT_EQ(father->FindChild("Player"), player);
    EXPECT_EQ(father->FindChild("Properties"), properties);
    // A dialog its owner releases first leaves its father.
    properties->Release();
    EXPECT_EQ(father->FindChild("Properties"), nullptr);
    // Of the two children the player is left.
    EXPECT_EQ(father->GetChildCount(), 1);
    // A copy of the father copies the player as a player.
    auto* fatherCopy = new VELDlgDialog(*father);
    auto* playerCopy = dynamic_cast<VELMMediaVideoPlayerDialog*>(fatherCopy->FindChild("Player"));
    ASSERT_NE(playerCopy, nullptr);
    EXPECT_NE(playerCopy, player);
    EXPECT_EQ(playerCopy->GetFile(), "a.avi");
    // The copied player goes with the copied father. The original pair is untouched by that and
    // needs the release below; TearDown's count would show either pair left over.
    fatherCopy->Release();
    father->Release();  // and the player with it
}

TEST_F(VideoDialogs, PropertiesOfAMovieAreReadThroughAFacade) {
    struct Case {
        int width, height, frames;
        double rate;
    };
    // All sizes are odd, and the smallest movie is a single pixel in a single frame, so a size
    // rounded to an even number would show.
    const Case cases[] = {{33, 17, 7, 25.0}, {1, 1, 1, 10.0}, {641, 481, 3, 30.0}};
    auto* father = new VELDlgDialog(nullptr, "Main", 0);
    int marker = 0;
    // The address of a local stands for the primitive. The test only compares the pointer and
    // never reads through it.
    auto* primitive = reinterpret_cast<VEL2DVideoGP*>(&marker);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string file = dir.File("movie.avi");
        // Each round writes to the same path, which the round before has cleared by removing its
        // file.
        WriteMovie(file, c.width, c.height, c.frames, c.rate);
        auto* dialog =
            new VELMMediaVideoPropertiesDialog(father, "Properties", file.c_str(), primitive);
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(dialog->GetIdentifier(), "Properties");
        EXPECT_EQ(dialog->GetFile(), file.c_str());
        EXPECT_EQ(dialog->GetPrimitive(), primitive);
        EXPECT_EQ(dialog->IsMovieRead(), 1);
        EXPECT_EQ(dialog->GetMovieWidth(), c.width);
        EXPECT_EQ(dialog->GetMovieHeight(), c.height);
        EXPECT_DOUBLE_EQ(dialog->GetMovieRate(), c.rate);
        // The first ".avi" row is the Video for Windows format, which counts
        // one frame more than the stream holds.
        EXPECT_EQ(dialog->GetMovieFrameCount(), c.frames + 1);
        EXPECT_EQ(dialog->GetMovieFormatName(), "VFW Codec");

        // A copy is not read again: it holds the same values even with the
        // file gone.
        std::remove(file.c_str());
        VELMMediaVideoPropertiesDialog copy(*dialog);
        EXPECT_EQ(copy.IsMovieRead(), 1);
        EXPECT_EQ(copy.GetMovieWidth(), c.width);
        EXPECT_EQ(copy.GetMovieFrameCount(), c.frames + 1);
        EXPECT_EQ(copy.GetMovieFormatName(), "VFW Codec");
        // The pointer itself is carried over, so both dialogs name the same primitive.
        EXPECT_EQ(copy.GetPrimitive(), primitive);
        // Releasing the dialog in each round leaves its name free under the father for the next
        // one.
        dialog->Release();
    }
    father->Release();
}

TEST_F(VideoDialogs, PropertiesOfAnMpegFileComeFromTheDirectShowFormat) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    {
        // The format table depends on what the platform offers, so the row is looked up before the
        // test relies on it. The probe is released ahead of the skip, because GTEST_SKIP returns
        // from the test at once.
        VELMMediaMovieServices* probe = new VELMMediaMovieServices();
        const bool mpegRow = probe->GetAvailableSuffixes()[2] == ".mpg";
        probe->Release();
        if (!mpegRow)
            GTEST_SKIP() << "row 2 is not the DirectShow format";
    }
    const std::string file = dir.File("clip.mpg");
    // Two seconds at 25 frames a second make 50 frames. Run gives 0 only when ffmpeg started and
    // succeeded.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=176x144:rate=25:duration=2", "-c:v", "mpeg1video", "-f",
                             "mpeg", "-y", file}),
              0);
    VELMMediaVideoPropertiesDialog dialog(nullptr, "Properties", file.c_str(), nullptr);
    EXPECT_EQ(dialog.IsMovieRead(), 1);
    EXPECT_EQ(dialog.GetMovieWidth(), 176);
    EXPECT_EQ(dialog.GetMovieHeight(), 144);
    // The DirectShow format reads at half the nominal rate: 12.5 frames a
    // second, 25 of the 50 frames.
    EXPECT_DOUBLE_EQ(dialog.GetMovieRate(), 12.5);
    EXPECT_EQ(dialog.GetMovieFrameCount(), 25);
    EXPECT_EQ(dialog.GetMovieFormatName(), "DirectShow Filter");
}

TEST_F(VideoDialogs, PropertiesOfWhatIsNoMovieAreEmpty) {
    const std::string text = dir.File("notes.avi");
    ASSERT_TRUE(velmtest::WriteFile(text, {'n', 'o', 't', ' ', 'a', 'v', 'i'}));
    // A path with no file, a text file with a movie's suffix, a directory and an empty name: each
    // must leave the dialog usable, with its file name kept and its properties at zero or empty.
    const std::string cases[] = {dir.File("missing.avi"), text, dir.path(), ""};
    for (const std::string& file : cases) {
        SCOPED_TRACE(file);
        VELMMediaVideoPropertiesDialog dialog(nullptr, "Properties", file.c_str(), nullptr);
        EXPECT_EQ(dialog.GetFile(), file.c_str());
        EXPECT_EQ(dialog.IsMovieRead(), 0);
        EXPECT_EQ(dialog.GetMovieWidth(), 0);
        EXPECT_EQ(dialog.GetMovieHeight(), 0);
        EXPECT_EQ(dialog.GetMovieRate(), 0.0);
        EXPECT_EQ(dialog.GetMovieFrameCount(), 0);
        EXPECT_EQ(dialog.GetMovieFormatName(), "");
    }
    // A null name is a case apart from the empty string above, which passes a valid pointer; both
    // end as an empty name.
    VELMMediaVideoPropertiesDialog noName(nullptr, "Properties", nullptr, nullptr);
    EXPECT_EQ(noName.GetFile(), "");
    EXPECT_EQ(noName.IsMovieRead(), 0);
}

}  // namespace
