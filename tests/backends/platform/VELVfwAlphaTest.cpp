// The caller's alpha through "VFW Codec", and the codecs of editors and
// browsers (ProRes, H.265, AV1, WebM): what ffprobe and ffmpeg make of the
// files, and what the library reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"
#include "util/VELMMediaPixelConversions.h"

namespace {

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

uint32_t Code(const char* text) {
    return mmioFOURCC(text[0], text[1], text[2], text[3]);
}

// Frame n of a clip whose alpha varies smoothly over the picture and from
// frame to frame (0 in a corner of the first frame, never 255 there), RGBA
// rows bottom first as pixel images hold them; every channel differs.
std::vector<unsigned char> AlphaFrame(int width, int height, int n) {
    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row) {
        const int y = height - 1 - row;  // from the top
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgba[(static_cast<size_t>(row) * width + x) * 4];
            p[0] = static_cast<unsigned char>(40 + x * 5 + n * 3);
            p[1] = static_cast<unsigned char>(200 - y * 6);
            p[2] = static_cast<unsigned char>(90 + (x + y) * 2 + n);
            p[3] = static_cast<unsigned char>(std::min(254, x * 4 + y * 4 + n * 10));
        }
    }
    return rgba;
}

// The same pictures, opaque.
std::vector<unsigned char> OpaqueFrame(int width, int height, int n) {
    std::vector<unsigned char> rgba = AlphaFrame(width, height, n);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
    return rgba;
}

ImagePtr Image(int width, int height, const std::vector<unsigned char>& rgba) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    std::copy(rgba.begin(), rgba.end(), image->GetPixelsToModify());
    return image;
}

// Records the frames through the facade on "VFW Codec" with the code; the
// facade's result of the first call that fails, 0 when all pass.
long Record(const std::string& path, const char* code, int width, int height,
            const std::vector<std::vector<unsigned char>>& frames) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = velmtest::FormatIndex(*services, "VFW Codec");
    if (format == 0)
        return -1;
    long result = services->CreateMovieFile(path.c_str(), format);
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(25.0f);
    track->SetCodec(static_cast<int>(Code(code)));
    if (result == 0)
        result = services->AddImageTrack(track.get());
    for (size_t i = 0; result == 0 && i < frames.size(); ++i)
        result = services->AddImageFrame(Image(width, height, frames[i]).get());
    const long closed = services->CloseMovieFile(nullptr);
    return result != 0 ? result : closed;
}

// What ffprobe says of the first video stream: "key=value" lines.
std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                   "-show_entries", entries, "-of", "default=noprint_wrappers=1", path},
                  &out);
    return out;
}

// ffmpeg's decode of the file as packed rows of the pixel format (rgba,
// rgb24), top row first; decoder names one for ffmpeg to use.
std::vector<uint8_t> FfmpegDecode(const std::string& path, const char* pixelFormat,
                                  const char* decoder = nullptr) {
    velmtest::TempDir dir;
    const std::string raw = dir.File("frames.raw");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    if (decoder)
        argv.insert(argv.end(), {"-c:v", decoder});
    argv.insert(argv.end(), {"-i", path, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                             pixelFormat, "-y", raw});
    if (velmtest::Run(argv) != 0)
        return {};
    return velmtest::ReadFile(raw);
}

// The packets of the video stream, as ffmpeg's framemd5 lists them (one
// MD5 a packet, with its size and times).
std::string PacketDigests(const std::string& path) {
    std::string out;
    velmtest::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"},
        &out);
    std::string packets;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty() && line[0] != '#')
            packets += line + "\n";
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return packets;
}

// Records the frames through the AVI file library under the defaults of a
// track without options (and extra flags): as the engine did for every
// compressor that takes only 24-bit frames, each one turned into its DIB by
// RGBA2BGR and written with AVIStreamWrite; or, with rgba, as the engine
// does now, the caller's RGBA where the stream takes it.
HRESULT RecordThroughLayer(const std::string& path, const char* code, int width, int height,
                           const std::vector<std::vector<unsigned char>>& frames, bool rgba = false,
                           uint32_t flags = 0) {
    PAVIFILE file = nullptr;
    const std::u16string name(path.begin(), path.end());
    HRESULT hr = AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr);
    if (hr != 0)
        return hr;
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof info);
    info.fccType = streamtypeVIDEO;
    info.fccHandler = Code(code);
    info.dwScale = 1;
    info.dwRate = 25;
    info.dwSuggestedBufferSize = static_cast<uint32_t>(width * height * 3);
    info.rcFrame = VELRECT{0, 0, width, height};
    PAVISTREAM raw = nullptr;
    PAVISTREAM comp = nullptr;
    hr = AVIFileCreateStreamW(file, &raw, &info);
    if (hr == 0) {
        AVICOMPRESSOPTIONS options;
        std::memset(&options, 0, sizeof options);
        options.fccType = streamtypeVIDEO;
        options.fccHandler = Code(code);
        options.dwKeyFrameEvery = 0xFFFFFFFFu;
        options.dwQuality = 0xFFFFFFFFu;
        options.dwFlags =
            AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE | flags;
        options.dwInterleaveEvery = 1;
        hr = AVIMakeCompressedStream(&comp, raw, &options, nullptr);
        AVIStreamRelease(raw);
    }
    if (hr == 0) {
        BITMAPINFOHEADER format;
        std::memset(&format, 0, sizeof format);
        format.biSize = sizeof format;
        format.biWidth = width;
        format.biHeight = height;
        format.biPlanes = 1;
        format.biBitCount = 24;
        format.biCompression = BI_RGB;
        format.biSizeImage = static_cast<uint32_t>(((width * 3 + 3) & ~3) * height);
        hr = AVIStreamSetFormat(comp, 0, &format, sizeof format);
    }
    for (size_t i = 0; hr == 0 && i < frames.size(); ++i) {
        if (rgba) {
            int32_t bytes = 0;
            hr = VELAVIStreamWriteRGBA(comp, static_cast<int32_t>(i), frames[i].data(), 1, &bytes);
            if (hr != AVIERR_UNSUPPORTED)
                continue;
        }
        int size = 0;
        unsigned char* dib = RGBA2BGR(frames[i].data(), width, height, &size);
        int32_t samples = 0, bytes = 0;
        hr = AVIStreamWrite(comp, static_cast<int32_t>(i), 1, dib, size, 0, &samples, &bytes);
        delete[] dib;
    }
    if (comp)
        AVIStreamRelease(comp);
    AVIFileRelease(file);
    return hr;
}

class VfwAlpha : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }
    velmtest::TempDir dir;
};

// ---------------------------------------------------------------------------
// Alpha kept

struct AlphaCase {
    const char* code;
    const char* suffix;
    // ffprobe's pixel format; for VP9, whose alpha is a second picture that
    // FFmpeg's own decoder leaves out, the stream's alpha_mode tag instead.
    const char* probed;
    int tolerance;        // of the alpha ffmpeg decodes; 0: every byte exact
    const char* decoder;  // the decoder ffmpeg needs for the alpha, or null
};

const AlphaCase kAlphaCases[] = {
    {"ap4h", ".mov", "pix_fmt=yuva444p12le", 2, nullptr},
    {"png ", ".mov", "pix_fmt=rgba", 0, nullptr},
    {"png ", ".mkv", "pix_fmt=rgba", 0, nullptr},
    {"rle ", ".mov", "pix_fmt=argb", 0, nullptr},
    {"FFV1", ".mkv", "pix_fmt=bgra", 0, nullptr},
    {"FFV1", ".avi", "pix_fmt=bgra", 0, nullptr},
    {"ULRA", ".avi", "pix_fmt=gbrap", 0, nullptr},
    {"VP90", ".webm", "TAG:alpha_mode=1", 8, "libvpx-vp9"},
};

TEST_F(VfwAlpha, TheCallersAlphaIsKeptWhereTheCodecCarriesIt) {
    if (!velmtest::HaveProgram("ffprobe") || !velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg or ffprobe not installed";
    // Odd sizes: the chroma of 4:2:0 and the edges of every codec's blocks.
    const int width = 17, height = 9, count = 3;
    std::vector<std::vector<unsigned char>> frames;
    for (int n = 0; n < count; ++n)
        frames.push_back(AlphaFrame(width, height, n));
    for (const AlphaCase& c : kAlphaCases) {
        SCOPED_TRACE(std::string(c.code) + " in " + c.suffix);
        const std::string path = dir.File(std::string("alpha") + c.suffix);
        ASSERT_EQ(Record(path, c.code, width, height, frames), 0);
        const std::string probe = Probe(path, "stream=pix_fmt,nb_read_frames:stream_tags");
        EXPECT_NE(probe.find(c.probed), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=3"), std::string::npos) << probe;

        const std::vector<uint8_t> decoded = FfmpegDecode(path, "rgba", c.decoder);
        const size_t frameBytes = static_cast<size_t>(width) * height * 4;
        ASSERT_EQ(decoded.size(), frameBytes * count);
        int worstAlpha = 0;
        bool colourExact = true;
        for (int n = 0; n < count; ++n) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const uint8_t* got = &decoded[n * frameBytes + (y * width + x) * 4];
                    const unsigned char* given = &frames[n][((height - 1 - y) * width + x) * 4];
                    worstAlpha = std::max(worstAlpha, std::abs(got[3] - given[3]));
                    colourExact = colourExact && std::memcmp(got, given, 3) == 0;
                }
            }
        }
        EXPECT_LE(worstAlpha, c.tolerance);
        if (c.tolerance == 0) {
            EXPECT_TRUE(colourExact) << "a lossless codec changed the colours";
        }

        // The library reads the alpha back, in the 4th byte, rows bottom
        // first as the caller gave them.
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(velmtest::FormatIndex(*services, "VFW Codec"));
        ASSERT_EQ(services->OpenMovieFile(path.c_str()), 0);
        int worstRead = 0;
        for (int n = 0; n < count; ++n) {
            VELPixelImage* image = nullptr;
            ASSERT_EQ(services->GetImageFrame(&image, nullptr, n, 1, 0), 0) << "frame " << n;
            ImagePtr owned(image);
            const unsigned char* pixels = image->GetPixelsToRead();
            for (size_t i = 3; i < frames[n].size(); i += 4)
                worstRead = std::max(worstRead, std::abs(pixels[i] - frames[n][i]));
        }
        EXPECT_LE(worstRead, c.tolerance);
        services->CloseMovieFile(nullptr);
    }
}

TEST_F(VfwAlpha, OpaqueFramesAreRecordedAsBeforeByteForByte) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const int width = 17, height = 9, count = 3;
    std::vector<std::vector<unsigned char>> frames;
    for (int n = 0; n < count; ++n)
        frames.push_back(OpaqueFrame(width, height, n));
    // The codes that kept no alpha before; VP9 in WebM was AVI then, and
    // the same pictures in AVI are the reference.
    const struct {
        const char* code;
        const char* suffix;
    } cases[] = {{"png ", ".mov"}, {"png ", ".mkv"}, {"FFV1", ".mkv"},
                 {"FFV1", ".avi"}, {"ULRA", ".avi"}, {"VP90", ".mkv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " in " + c.suffix);
        const std::string now = dir.File(std::string("now") + c.suffix);
        const std::string before = dir.File(std::string("before") + c.suffix);
        ASSERT_EQ(Record(now, c.code, width, height, frames), 0);
        ASSERT_EQ(RecordThroughLayer(before, c.code, width, height, frames), 0);
        const std::string packets = PacketDigests(now);
        EXPECT_NE(packets, "");
        EXPECT_EQ(packets, PacketDigests(before));
        EXPECT_EQ(Probe(now, "stream=pix_fmt,codec_tag_string"),
                  Probe(before, "stream=pix_fmt,codec_tag_string"));
    }
}

TEST_F(VfwAlpha, TheOptionsOrACodeWithoutAlphaDropIt) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe not installed";
    const int width = 17, height = 9;
    const std::vector<std::vector<unsigned char>> frames = {AlphaFrame(width, height, 0),
                                                            AlphaFrame(width, height, 1)};
    const struct {
        const char* code;
        const char* suffix;
        uint32_t flags;
        const char* probed;
    } cases[] = {
        {"FFV1", ".mkv", 0, "pix_fmt=bgra"},
        {"FFV1", ".mkv", VELAVICOMPRESSF_OPAQUE, "pix_fmt=bgr0"},
        {"png ", ".mov", VELAVICOMPRESSF_OPAQUE, "pix_fmt=rgb24"},
        {"VP90", ".webm", VELAVICOMPRESSF_OPAQUE, "pix_fmt=yuv420p\n"},
        {"ULRG", ".avi", 0, "pix_fmt=gbrp\n"},
        {"apch", ".mov", 0, "pix_fmt=yuv422p10le"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " in " + c.suffix + (c.flags ? " opaque" : ""));
        const std::string path = dir.File(std::string("dropped") + c.suffix);
        ASSERT_EQ(RecordThroughLayer(path, c.code, width, height, frames, true, c.flags), 0);
        const std::string probe = Probe(path, "stream=pix_fmt:stream_tags");
        EXPECT_NE(probe.find(c.probed), std::string::npos) << probe;
        EXPECT_EQ(probe.find("alpha_mode"), std::string::npos) << probe;
    }
}

// ---------------------------------------------------------------------------
// ProRes 422 HQ, H.265 and AV1 in the containers of their families

TEST_F(VfwAlpha, EditorsCodecsAreReadWholeByFfprobeAndDecodeAsFfmpegDecodes) {
    if (!velmtest::HaveProgram("ffprobe") || !velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg or ffprobe not installed";
    const struct {
        const char* code;
        const char* suffix;
        const char* probed;  // codec, profile and the tag players go by
    } cases[] = {
        {"apch", ".mov", "codec_name=prores\nprofile=HQ\ncodec_tag_string=apch"},
        {"ap4h", ".mov", "codec_name=prores\nprofile=4444\ncodec_tag_string=ap4h"},
        {"hvc1", ".mp4", "codec_name=hevc\nprofile=Main\ncodec_tag_string=hvc1"},
        {"hvc1", ".mov", "codec_name=hevc\nprofile=Main\ncodec_tag_string=hvc1"},
        {"hvc1", ".mkv", "codec_name=hevc\nprofile=Main\n"},
        {"av01", ".mp4", "codec_name=av1\nprofile=Main\ncodec_tag_string=av01"},
        {"av01", ".mkv", "codec_name=av1\nprofile=Main\n"},
        {"av01", ".webm", "codec_name=av1\nprofile=Main\n"},
        {"VP90", ".webm", "codec_name=vp9\nprofile=Profile 0\n"},
    };
    const int width = 66, height = 18, count = 4;
    std::vector<std::vector<unsigned char>> frames;
    for (int n = 0; n < count; ++n)
        frames.push_back(OpaqueFrame(width, height, n));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " in " + c.suffix);
        const std::string path = dir.File(std::string("movie") + c.suffix);
        ASSERT_EQ(Record(path, c.code, width, height, frames), 0);
        const std::string probe =
            Probe(path,
                  "stream=codec_name,profile,codec_tag_string,width,height,r_frame_rate,"
                  "nb_read_frames:format=format_name");
        EXPECT_NE(probe.find(c.probed), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=66\nheight=18\nr_frame_rate=25/1\n"), std::string::npos)
            << probe;
        EXPECT_NE(probe.find("nb_read_frames=4"), std::string::npos) << probe;
        const bool webm = std::strcmp(c.suffix, ".webm") == 0;
        EXPECT_NE(probe.find(webm ? "format_name=matroska,webm" : ""), std::string::npos);

        // Frame for frame as ffmpeg decodes them.
        const std::vector<uint8_t> decoded = FfmpegDecode(path, "rgb24");
        const size_t frameBytes = static_cast<size_t>(width) * height * 3;
        ASSERT_EQ(decoded.size(), frameBytes * count);
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(velmtest::FormatIndex(*services, "VFW Codec"));
        ASSERT_EQ(services->OpenMovieFile(path.c_str()), 0);
        // One more than the stream holds, as "VFW Codec" counts.
        EXPECT_EQ(services->GetCurrentMovieNBFrames(nullptr), count + 1);
        for (int n = 0; n < count; ++n) {
            VELPixelImage* image = nullptr;
            ASSERT_EQ(services->GetImageFrame(&image, nullptr, n, 1, 0), 0) << "frame " << n;
            ImagePtr owned(image);
            const unsigned char* pixels = image->GetPixelsToRead();
            double difference = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const uint8_t* theirs = &decoded[n * frameBytes + (y * width + x) * 3];
                    const unsigned char* ours = &pixels[((height - 1 - y) * width + x) * 4];
                    for (int k = 0; k < 3; ++k)
                        difference += std::abs(theirs[k] - ours[k]);
                }
            }
            EXPECT_LT(difference / (width * height * 3), 1.0) << "frame " << n;
        }
        services->CloseMovieFile(nullptr);
    }
}

TEST_F(VfwAlpha, SizesAndContainersThatDoNotFitAreRefusedAndLeaveNoFile) {
    const struct {
        const char* code;
        const char* suffix;
        int width;
        int height;
    } cases[] = {
        {"apch", ".mp4", 32, 16},  {"ap4h", ".avi", 32, 16}, {"hvc1", ".avi", 32, 16},
        {"hvc1", ".webm", 32, 16}, {"rle ", ".mkv", 32, 16}, {"av01", ".mov", 32, 16},
        {"hvc1", ".mp4", 8, 8},    // x265 takes no picture this small
        {"hvc1", ".mp4", 48, 32},  // nor one this narrow (it writes past its buffers)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " in " + c.suffix);
        const std::string path = dir.File(std::string("refused") + c.suffix);
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(
            services->CreateMovieFile(path.c_str(), velmtest::FormatIndex(*services, "VFW Codec")),
            0);
        ParametersPtr track(new VELMMediaVideoParameters());
        track->SetSize(c.width, c.height);
        track->SetRate(25.0f);
        track->SetCodec(static_cast<int>(Code(c.code)));
        EXPECT_NE(services->AddImageTrack(track.get()), 0);
        EXPECT_NE(services->GetLastErrorMsg().str(), "");
        services->CloseMovieFile(nullptr);
        EXPECT_FALSE(velmtest::FileExists(path));
    }
}

}  // namespace
