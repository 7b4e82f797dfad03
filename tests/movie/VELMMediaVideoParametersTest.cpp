/*
 * Checks the values a fresh parameter object starts with, how its movie path is chosen, and how it
 * shares a linked track image record with its copies. The path is settled while the object is
 * constructed, from the main recorder and two environment variables, so both must be in place
 * before that. Once a record is linked, setting the rate, size or codec also writes into it, until
 * the link is set to null. A final case follows the reference count to the end of a heap object.
 */
#include "movie/VELMMediaVideoParameters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/VELRecord.h"
#include "movie/VELMMediaMovie.h"
#include "movie/CodecTestSupport.h"

namespace {

using velmtest::ScopedEnv;

using velmtest::LinkableParameters;

}  // namespace

TEST(VELMMediaVideoParameters, Defaults) {
    VELMMediaVideoParameters p;
    EXPECT_FLOAT_EQ(p.GetRate(), 15.0f);
    int w = 0, h = 0;
    p.GetSize(w, h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(p.GetMovieFormat(), "Generic AVI");
    EXPECT_EQ(p.GetMovieSuffix(), ".avi");
    EXPECT_EQ(p.GetMovieName(), "movie000.avi");
    EXPECT_EQ(p.GetMovieIndexFormat(), 1);
    EXPECT_EQ(p.GetAutomaticNaming(), 1);
    EXPECT_EQ(p.GetImageCompScheme(), 4);
    // Two sizes are kept apart: GetSize answers 100 by 50, while the video size pair answers 352
    // by 288, the figures in the standard's text.
    EXPECT_EQ(p.GetVideoStandard(), "VDC - PAL (352x288)");
    EXPECT_EQ(p.GetVideoSizeWidth(), 352);
    EXPECT_EQ(p.GetVideoSizeHeight(), 288);
    EXPECT_EQ(p.GetTimerRecording(), 1000);
    // Every other integer and enumeration is 0.
    EXPECT_EQ(p.GetFastCompression(), 0);
    EXPECT_EQ(p.GetRunningMode(), 0);
    EXPECT_EQ(p.GetCurrentCountFileName(), 0);
    EXPECT_EQ(p.GetImageOrientation(), 0);
    EXPECT_EQ(p.GetImagePacking(), 0);
    EXPECT_EQ(p.GetCodec(), 0);
    EXPECT_EQ(p.GetGrabMode(), 0);
    EXPECT_EQ(p.GetEventCaptureMode(), 0);
    EXPECT_EQ(p.GetPostCompressionMode(), 0);
    EXPECT_EQ(p.GetRefCount(), 1u);
}

TEST(VELMMediaVideoParameters, MoviePathFollowsRecorderAndEnvironment) {
    struct Case {
        const char* name;
        VELRecord::Mode recorder;  // None: no recorder installed
        bool installRecorder;
        const char* odtTmp;
        const char* expectedPath;
        const char* expectedIdent;
    };
    // The temporary directory comes from TMPDIR; a backslash path keeps its
    // own separator.
    ScopedEnv tmp("TMPDIR", "C:\\Temp\\");
    const Case cases[] = {
        {"no recorder", VELRecord::None, false, "/odt/", "C:\\Temp\\", "C:\\Temp\\movie000.avi"},
        {"idle recorder", VELRecord::None, true, "/odt/", "C:\\Temp\\", "C:\\Temp\\movie000.avi"},
        {"capturing, variable set", VELRecord::Capture, true, "/odt/", "/odt/",
         "/odt/movie000.avi"},
        {"replaying, variable set", VELRecord::Replay, true, "/odt/", "/odt/", "/odt/movie000.avi"},
        {"capturing, variable unset", VELRecord::Capture, true, nullptr, "C:\\Temp\\",
         "C:\\Temp\\movie000.avi"},
        // No separator is added: the two parts run together.
        {"variable without final separator", VELRecord::Capture, true, "/odt/out", "/odt/out",
         "/odt/outmovie000.avi"},
    };
    for (const Case& c : cases) {
        // A null value stands for the variable being unset, as the fifth row needs. The setting
        // lives for one pass, so no row sees another's.
        ScopedEnv odt("ADL_ODT_TMP", c.odtTmp);
        VELRecord record(c.recorder);
        VELRecord::SetMain(c.installRecorder ? &record : nullptr);
        VELMMediaVideoParameters p;
        // The recorder is removed before the path is read, so a path of /odt/ shows that the
        // choice was made in the constructor. Removal also has to come before record leaves scope,
        // or the main recorder would point at a dead object.
        VELRecord::SetMain(nullptr);
        EXPECT_EQ(p.GetMoviePath(), c.expectedPath) << c.name;
        EXPECT_EQ(p.GetMovieIdent(), c.expectedIdent) << c.name;
    }
}

TEST(VELMMediaVideoParameters, TemporaryDirectoryWithoutRecorder) {
    ScopedEnv tmp("TMPDIR", "/var/velm-tmp");
    // This variable is set but must be ignored, since no recorder is installed.
    ScopedEnv odt("ADL_ODT_TMP", "/odt/");
    VELMMediaVideoParameters p;
    // The host's temporary directory always ends with a separator.
    EXPECT_EQ(p.GetMoviePath(), "/var/velm-tmp/");
    EXPECT_EQ(p.GetMovieIdent(), "/var/velm-tmp/movie000.avi");
}

TEST(VELMMediaVideoParameters, LinkedRecordFollowsRateSizeAndCodec) {
    // The record is declared first and so outlives the object that holds a pointer to it.
    VELMMediaMovieStreamImage record;
    LinkableParameters p;
    p.SetTrackImage(&record);
    // Linking alone copies nothing.
    EXPECT_EQ(record._imageWidth, 0);
    EXPECT_EQ(record._imageRate, 0.0);

    p.SetSize(640, 480);
    p.SetRate(25.0f);
    p.SetCodec(0x47504A4D);
    EXPECT_EQ(record._imageWidth, 640);
    EXPECT_EQ(record._imageHeight, 480);
    EXPECT_DOUBLE_EQ(record._imageRate, 25.0);
    EXPECT_EQ(record._videoCodec, 0x47504A4D);

    // No other setter touches the record.
    p.SetImageCompScheme(VELMovieCompSchemeUncompressed);
    p.SetMovieIdent("other.avi");
    EXPECT_EQ(record._nbFrames, 0);
    EXPECT_EQ(record._imageWidth, 640);

    // Without a link only the parameters change.
    p.SetTrackImage(nullptr);
    // The new values differ from those in the record, so finding 640, 25 and the old codec still
    // there proves that nothing was forwarded.
    p.SetSize(32, 16);
    p.SetRate(5.0f);
    p.SetCodec(7);
    int w = 0, h = 0;
    p.GetSize(w, h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_FLOAT_EQ(p.GetRate(), 5.0f);
    EXPECT_EQ(p.GetCodec(), 7);
    EXPECT_EQ(record._imageWidth, 640);
    EXPECT_DOUBLE_EQ(record._imageRate, 25.0);
    EXPECT_EQ(record._videoCodec, 0x47504A4D);
}

TEST(VELMMediaVideoParameters, CopiesKeepSuffixAndLink) {
    VELMMediaMovieStreamImage record;
    LinkableParameters source;
    source.SetMovieSuffix(".jpg");
    source.SetMovieFormat("Still Image Capture");
    source.SetMovieIndexFormat(2);
    source.SetImagePacking(VELMoviePackingRGBA);
    source.SetTrackImage(&record);
    source.AddRef();  // the count belongs to the object, not to its copies

    // The source's count is 2 by now, so a count of 1 in the copy means the copy constructor
    // started afresh.
    LinkableParameters copied(source);
    EXPECT_EQ(copied.GetMovieSuffix(), ".jpg");
    EXPECT_EQ(copied.GetMovieFormat(), "Still Image Capture");
    EXPECT_EQ(copied.GetMovieIndexFormat(), 2);
    EXPECT_EQ(copied.GetImagePacking(), VELMoviePackingRGBA);
    EXPECT_EQ(copied.GetTrackImage(), &record);
    EXPECT_EQ(copied.GetRefCount(), 1u);

    LinkableParameters assigned;
    assigned = source;
    EXPECT_EQ(assigned.GetMovieSuffix(), ".jpg");
    EXPECT_EQ(assigned.GetTrackImage(), &record);
    EXPECT_EQ(assigned.GetRefCount(), 1u);

    // The copy is linked to the same record.
    copied.SetSize(9, 7);
    // Only copied was resized, yet the record has the new size: the pointer was copied, not the
    // record.
    EXPECT_EQ(record._imageWidth, 9);
    EXPECT_EQ(record._imageHeight, 7);
}

TEST(VELMMediaVideoParameters, HeapObjectEndsThroughRelease) {
    auto* p = new VELMMediaVideoParameters();
    ASSERT_NE(p, nullptr);
    // AddRef and Release return the count after the change: 1 goes to 2, back to 1, then to 0. The
    // object must not be touched after the last call.
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);  // destroyed here
}
