// What a caller holds stays valid until the caller lets it go: movie
// handles of a facade kept while other movies are recorded, and the dialogs
// of VELVideo released before or after their parent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/VELDlgDialog.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "services/ServicesTestSupport.h"
#include "services/VELVideo.h"
#include "siblings/video/VELMMediaVideoPlayerDialog.h"
#include "siblings/video/VELMMediaVideoPropertiesDialog.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FormatIndex;
using velmtest::ImagePtr;
using velmtest::RgbaImage;
using velmtest::ServicesPtr;
using velmtest::TempDir;

constexpr int kDIB = 0x20424944;  // "DIB "

velmtest::ParametersPtr Track(int width, int height) {
    velmtest::ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(10.0f);
    track->SetCodec(kDIB);
    return track;
}

// What ffprobe finds in the file's video stream: "width,height,frames".
std::string Probe(const std::string& file) {
    std::string out;
    velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                   "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file},
                  &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class KeptHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        velmservicestest::ResetPlatform();
        liveDialogs = VELDialog::GetLiveCount();
    }
    void TearDown() override {
        EXPECT_EQ(VELDialog::GetLiveCount(), liveDialogs);
        velmservicestest::ResetPlatform();
    }
    TempDir dir;
    int liveDialogs = 0;
};

// Two movies recorded one after the other through one facade: the first
// one's file is completed when the second is made, and its handle stays
// valid; switched back to, a still-image or generic AVI movie takes its
// frames again (each movie numbering its own), while a "VFW Codec" file,
// finished, refuses them. The one never closed is completed when the facade
// goes.
TEST_F(KeptHandles, AMovieKeptWhileAnotherIsRecordedStaysValid) {
    struct Case {
        const char* format;
        const char* suffix;
    };
    for (const Case& c : {Case{"VFW Codec", ".avi"}, Case{"Generic AVI", ".avi"},
                          Case{"Still Image Capture", ".jpg"}}) {
        SCOPED_TRACE(c.format);
        const bool stills = std::string(c.suffix) == ".jpg";
        // Stills and generic AVI go on after the next movie was made.
        const bool goesOn = stills || std::string(c.format) == "Generic AVI";
        const int framesOfA = goesOn ? 3 : 1;
        // Names without an extension: the format's suffix is added.
        const std::string tag = std::to_string(static_cast<int>(std::strlen(c.format)));
        const std::string nameA = dir.File("a" + tag);
        const std::string nameB = dir.File("b" + tag);
        const std::string nameC = dir.File("c" + tag);
        {
            ServicesPtr services(new VELMMediaMovieServices());
            const int format = FormatIndex(*services, c.format);
            ASSERT_NE(format, 0);
            ASSERT_EQ(services->CreateMovieFile(nameA.c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(48, 32).get()), 0);
            ASSERT_EQ(services->AddImageFrame(RgbaImage(48, 32, 0).get()), 0);
            void* a = services->GetCurrentMovie();
            ASSERT_NE(a, nullptr);

            ASSERT_EQ(services->CreateMovieFile(nameB.c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(40, 24).get()), 0);
            ASSERT_EQ(services->AddImageFrame(RgbaImage(40, 24, 0).get()), 0);
            void* b = services->GetCurrentMovie();
            ASSERT_NE(b, a);

            services->SetCurrentMovie(a);
            EXPECT_EQ(services->GetMovieWidth(nullptr), 48);
            for (int f = 1; f <= 2; ++f) {
                if (goesOn) {
                    EXPECT_EQ(services->AddImageFrame(RgbaImage(48, 32, f).get()), 0)
                        << services->GetLastErrorMsg();
                } else {
                    EXPECT_EQ(services->AddImageFrame(RgbaImage(48, 32, f).get()), 1999);
                    EXPECT_NE(services->GetLastErrorMsg().str().find(
                                  "completed when the next movie was made; it takes no more "
                                  "frames"),
                              std::string::npos)
                        << services->GetLastErrorMsg();
                }
            }
            services->SetCurrentMovie(b);
            EXPECT_EQ(services->GetMovieWidth(nullptr), 40);
            EXPECT_EQ(services->AddImageFrame(RgbaImage(40, 24, 1).get()), 0);

            // Closed by its handle while the other one is current.
            EXPECT_EQ(services->CloseMovieFile(a), 0) << services->GetLastErrorMsg();
            EXPECT_EQ(services->GetCurrentMovie(), b);
            EXPECT_EQ(services->AddImageFrame(RgbaImage(40, 24, 2).get()), 0);
            EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();

            // Left open, and not even current: the facade's end completes it.
            ASSERT_EQ(services->CreateMovieFile(nameC.c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(16, 16).get()), 0);
            ASSERT_EQ(services->AddImageFrame(RgbaImage(16, 16, 0).get()), 0);
            services->SetCurrentMovie(nullptr);
        }

        struct Expected {
            std::string name;
            int width, height, frames;
        };
        for (const Expected& e : {Expected{nameA, 48, 32, framesOfA}, Expected{nameB, 40, 24, 3},
                                  Expected{nameC, 16, 16, 1}}) {
            SCOPED_TRACE(e.name);
            if (stills) {
                // name_<n>.jpg for the movie's own frames 0, 1, 2 ..., and no more.
                for (int f = 0; f <= e.frames; ++f) {
                    const std::string still = e.name + "_" + std::to_string(f) + ".jpg";
                    ImagePtr image(VELPixelImage::CreateFromFile(still.c_str(), 1, 0));
                    if (f == e.frames) {
                        EXPECT_EQ(image, nullptr) << still;
                        continue;
                    }
                    ASSERT_NE(image, nullptr) << still;
                    int width = 0, height = 0;
                    image->GetSize(width, height);
                    EXPECT_EQ(width, e.width);
                    EXPECT_EQ(height, e.height);
                    image->ChangeFormat(VELPixelImage::FormatRGBA);
                    ImagePtr expected = RgbaImage(e.width, e.height, f);
                    EXPECT_LT(velmtest::MeanDifference(image.get(), expected.get()), 8.0);
                }
                continue;
            }
            const std::string file = e.name + ".avi";
            EXPECT_EQ(Probe(file), std::to_string(e.width) + "," + std::to_string(e.height) + "," +
                                       std::to_string(e.frames));
            // Each frame is the movie's own, in its order.
            ServicesPtr reader(new VELMMediaMovieServices());
            reader->SetMovieFormat(FormatIndex(*reader, c.format));
            ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0) << reader->GetLastErrorMsg();
            for (int f = 0; f < e.frames; ++f) {
                VELPixelImage* raw = nullptr;
                ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << f;
                ImagePtr frame(raw);
                ASSERT_NE(frame, nullptr);
                ImagePtr expected = RgbaImage(e.width, e.height, f);
                EXPECT_LT(velmtest::MeanDifference(frame.get(), expected.get()), 0.5) << f;
            }
            reader->CloseMovieFile(nullptr);
        }
    }
}

// Movies opened for reading one after the other stay open together: each
// handle reads its own movie's frames, in any order of the handles.
TEST_F(KeptHandles, MoviesOpenedForReadingStayOpenTogether) {
    for (const char* format : {"VFW Codec", "Generic AVI"}) {
        SCOPED_TRACE(format);
        const std::string tag = std::to_string(std::strlen(format));
        const std::string names[2] = {dir.File("read_a" + tag + ".avi"),
                                      dir.File("read_b" + tag + ".avi")};
        const int widths[2] = {48, 40};
        {
            ServicesPtr writer(new VELMMediaMovieServices());
            for (int m = 0; m < 2; ++m) {
                ASSERT_EQ(writer->CreateMovieFile(names[m].c_str(), FormatIndex(*writer, format)),
                          0);
                ASSERT_EQ(writer->AddImageTrack(Track(widths[m], 24).get()), 0);
                for (int f = 0; f < 3; ++f)
                    ASSERT_EQ(writer->AddImageFrame(RgbaImage(widths[m], 24, 10 * m + f).get()), 0);
                ASSERT_EQ(writer->CloseMovieFile(nullptr), 0);
            }
        }
        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(FormatIndex(*reader, format));
        void* handles[2] = {};
        for (int m = 0; m < 2; ++m) {
            ASSERT_EQ(reader->OpenMovieFile(names[m].c_str()), 0) << reader->GetLastErrorMsg();
            handles[m] = reader->GetCurrentMovie();
        }
        ASSERT_NE(handles[0], handles[1]);
        for (int f = 0; f < 3; ++f) {
            for (int m : {1, 0}) {
                reader->SetCurrentMovie(handles[m]);
                EXPECT_EQ(reader->GetMovieWidth(nullptr), widths[m]);
                VELPixelImage* raw = nullptr;
                ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << m << " " << f;
                ImagePtr frame(raw);
                ASSERT_NE(frame, nullptr);
                ImagePtr expected = RgbaImage(widths[m], 24, 10 * m + f);
                EXPECT_LT(velmtest::MeanDifference(frame.get(), expected.get()), 0.5) << m << f;
            }
        }
        EXPECT_EQ(reader->CloseMovieFile(handles[0]), 0);
        EXPECT_EQ(reader->CloseMovieFile(handles[1]), 0);
    }
}

// The DirectShow engine records one movie at a time: the next movie
// renders the first one (as its close would), whose handle stays valid and
// refuses further frames; its close answers what the render gave. A first
// one without a track gives way and says so.
TEST_F(KeptHandles, DirectShowRendersTheFirstMovieWhenTheNextComes) {
    const std::string first = dir.File("first.avi");
    const std::string second = dir.File("second.avi");
    const std::string third = dir.File("third.avi");
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "DirectShow Filter");
    ASSERT_NE(format, 0);
    ASSERT_EQ(services->CreateMovieFile(first.c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
    ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 0);
    void* a = services->GetCurrentMovie();

    ASSERT_EQ(services->CreateMovieFile(second.c_str(), format), 0) << services->GetLastErrorMsg();
    EXPECT_EQ(Probe(first), "64,48,1");
    void* b = services->GetCurrentMovie();
    EXPECT_NE(b, a);
    services->SetCurrentMovie(a);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 1).get()), 1999);
    EXPECT_EQ(services->GetLastErrorMsg(),
              "VFW :1011 (RC:1): DirectShow: this movie gave way to a newer DirectShow movie "
              "of this codec");
    EXPECT_EQ(services->CloseMovieFile(a), 0) << services->GetLastErrorMsg();
    EXPECT_EQ(Probe(first), "64,48,1");
    services->SetCurrentMovie(b);
    EXPECT_EQ(services->CloseMovieFile(b), 0) << services->GetLastErrorMsg();
    EXPECT_FALSE(velmtest::FileExists(second));

    // A movie whose track was refused gives way to the next one.
    ASSERT_EQ(services->CreateMovieFile(second.c_str(), format), 0);
    EXPECT_EQ(services->AddImageTrack(Track(4, 4).get()), 1999);
    void* trackless = services->GetCurrentMovie();
    ASSERT_EQ(services->CreateMovieFile(third.c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
    void* c = services->GetCurrentMovie();
    services->SetCurrentMovie(trackless);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 1999);
    EXPECT_EQ(services->GetLastErrorMsg(),
              "VFW :1011 (RC:1): DirectShow: this movie gave way to a newer DirectShow movie "
              "of this codec");
    EXPECT_EQ(services->CloseMovieFile(trackless), 0);
    services->SetCurrentMovie(c);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, f).get()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
    EXPECT_EQ(Probe(third), "64,48,3");
}

// A DirectShow movie followed by a Video for Windows one: the first is
// rendered when the second is made, and both are complete.
TEST_F(KeptHandles, MoviesOfDifferentEnginesAreEachComplete) {
    const std::string shown = dir.File("shown.avi");
    const std::string vfw = dir.File("vfw.avi");
    ServicesPtr services(new VELMMediaMovieServices());
    ASSERT_EQ(services->CreateMovieFile(shown.c_str(), FormatIndex(*services, "DirectShow Filter")),
              0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48).get()), 0);
    ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 0);
    void* a = services->GetCurrentMovie();
    ASSERT_EQ(services->CreateMovieFile(vfw.c_str(), FormatIndex(*services, "VFW Codec")), 0);
    ASSERT_EQ(services->AddImageTrack(Track(32, 16).get()), 0);
    ASSERT_EQ(services->AddImageFrame(RgbaImage(32, 16, 0).get()), 0);
    EXPECT_EQ(Probe(shown), "64,48,1");
    services->SetCurrentMovie(a);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 1).get()), 1999);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
    services.reset();
    EXPECT_EQ(Probe(shown), "64,48,1");
    EXPECT_EQ(Probe(vfw), "32,16,1");
}

// The caller owns the dialogs it is given: releasing the parent first or the
// dialog first are both safe, and nothing is left behind.
TEST_F(KeptHandles, DialogsOutliveTheirParentInEitherOrder) {
    const std::string movie = dir.File("clip.avi");
    for (bool parentFirst : {true, false}) {
        for (bool properties : {false, true}) {
            SCOPED_TRACE(std::string(properties ? "properties" : "player") +
                         (parentFirst ? ", parent first" : ", dialog first"));
            auto* parent = new VELDlgDialog(nullptr, "Application", 0);
            VELDlgDialog* dialog = properties
                                       ? VELVideo::GetFilePropertiesDialog(parent, movie.c_str())
                                       : VELVideo::GetVideoPlayerDialog(parent, movie.c_str());
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->GetFather(), parent);
            EXPECT_EQ(parent->GetChildCount(), 1);
            if (parentFirst) {
                parent->Release();
                EXPECT_EQ(dialog->GetFather(), nullptr);
                EXPECT_STREQ(dialog->GetIdentifier(), properties ? "Properties" : "Player");
                dialog->Release();
            } else {
                dialog->Release();
                EXPECT_EQ(parent->GetChildCount(), 0);
                parent->Release();
            }
            EXPECT_EQ(VELDialog::GetLiveCount(), liveDialogs);
        }
    }
}

}  // namespace
