/*
 * Builds synthetic pictures, records them through the AVI file library, and uses the ffmpeg and
 * ffprobe programs to look at movie files from the outside. The bitmap helpers share one row
 * stride, so the picture maker, the pixel lookup and the header agree on where a row starts.
 * Recording pushes those pictures through a compressed stream one by one and stops at the first
 * failing result. The probing and decoding helpers read back what a separate program sees, through
 * its text output or a raw file in a temporary directory.
 */
#include "backends/platform/PlatformTestUtil.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/TestSupport.h"

namespace platformtest {

namespace {
// Rounds the three bytes per pixel up to a multiple of 4: width 5 gives 15 bytes, plus 3 is 18,
// masked down to 16.
int64_t Stride(int width) {
    return (static_cast<int64_t>(width) * 3 + 3) & ~static_cast<int64_t>(3);
}
}  // namespace

std::vector<uint8_t> MakeDib(int width, int height, int frame) {
    const int64_t stride = Stride(width);
    // Zero filling gives the padding bytes a fixed value, so whole buffers can be compared.
    std::vector<uint8_t> dib(static_cast<size_t>(stride * height), 0);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = dib.data() + (height - 1 - y) * stride;  // picture row y
        for (int x = 0; x < width; ++x) {
            uint8_t* p = row + x * 3;
            // Integer division sets the band height: 96 rows give 12 red and 12 blue ones, while a
            // picture under 8 rows has no bands.
            if (y < height / 8) {
                p[0] = 0, p[1] = 0, p[2] = 255;  // red band on top
            } else if (y >= height - height / 8) {
                p[0] = 255, p[1] = 0, p[2] = 0;  // blue band at the bottom
            } else {
                // Dividing by width - 1 lets the ramp reach 255 in the last column; a width of 1
                // divides by 1 instead of zero.
                p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
                p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
                // Frame 0 gives 40 and each frame adds 17, wrapping at 256: frame 12 gives 244,
                // frame 13 gives 5.
                p[2] = static_cast<uint8_t>((frame * 17 + 40) & 0xFF);
            }
        }
    }
    return dib;
}

const uint8_t* DibPixel(const std::vector<uint8_t>& dib, int width, int height, int x, int y) {
    return dib.data() + (height - 1 - y) * Stride(width) + x * 3;
}

double MeanAbsDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Buffers that differ in size or hold nothing get a huge difference, so they fail an upper
    // limit instead of dividing by zero.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

BITMAPINFOHEADER Rgb24Header(int width, int height) {
    BITMAPINFOHEADER bih;
    std::memset(&bih, 0, sizeof(bih));
    bih.biSize = sizeof(bih);
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    // A negative height marks a top-down bitmap, but the image size must stay positive.
    bih.biSizeImage = static_cast<uint32_t>(Stride(width) * (height < 0 ? -height : height));
    return bih;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());  // the tests use ASCII names
}

HRESULT RecordMovie(const std::string& path, uint32_t fourcc, int width, int height, int frames,
                    int rate, const AVICOMPRESSOPTIONS* options, int64_t* bytesReported) {
    PAVIFILE file = nullptr;
    const std::u16string name = Wide(path);
    HRESULT hr = AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr);
    if (hr != 0)
        return hr;
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof(info));
    info.fccType = streamtypeVIDEO;
    info.fccHandler = fourcc;
    info.dwScale = 1;
    info.dwRate = static_cast<uint32_t>(rate);
    info.dwSuggestedBufferSize = static_cast<uint32_t>(width * height * 3);
    info.rcFrame = VELRECT{0, 0, width, height};
    PAVISTREAM raw = nullptr;
    PAVISTREAM comp = nullptr;
    hr = AVIFileCreateStreamW(file, &raw, &info);
    if (hr == 0) {
        AVICOMPRESSOPTIONS defaults;
        std::memset(&defaults, 0, sizeof(defaults));
        defaults.fccType = streamtypeVIDEO;
        defaults.fccHandler = fourcc;
        defaults.dwKeyFrameEvery = 0xFFFFFFFFu;
        defaults.dwQuality = 0xFFFFFFFFu;
        defaults.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;
        defaults.dwInterleaveEvery = 1;
        // Options from the caller replace the defaults as a whole; nothing is merged.
        hr = AVIMakeCompressedStream(&comp, raw, options ? options : &defaults, nullptr);
        AVIStreamRelease(raw);
    }
    if (hr == 0) {
        const BITMAPINFOHEADER bih = Rgb24Header(width, height);
        hr = AVIStreamSetFormat(comp, 0, &bih, sizeof(bih));
    }
    int64_t total = 0;
    for (int i = 0; hr == 0 && i < frames; ++i) {
        std::vector<uint8_t> dib = MakeDib(width, height, i);
        int32_t samples = 0;
        int32_t bytes = 0;
        hr = AVIStreamWrite(comp, i, 1, dib.data(), static_cast<int32_t>(dib.size()), 0, &samples,
                            &bytes);
        total += bytes;
    }
    // Reached after a failure too, so whatever was opened is released, the stream before its file.
    if (comp)
        AVIStreamRelease(comp);
    AVIFileRelease(file);
    // Also set when a later step failed, but left untouched if the file could not be opened.
    if (bytesReported)
        *bytesReported = total;
    return hr;
}

Probe ProbeMovie(const std::string& path) {
    Probe p;
    std::string out;
    const int rc = velmtest::Run(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames:"
         "format=format_name",
         "-of", "default=noprint_wrappers=1", path},
        &out);
    if (rc != 0)
        return p;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "codec_name")
            p.codec = value;
        if (key == "width")
            p.width = std::atoi(value.c_str());
        if (key == "height")
            p.height = std::atoi(value.c_str());
        if (key == "r_frame_rate")
            p.rate = value;
        if (key == "nb_read_frames")
            p.frames = std::atoi(value.c_str());
        if (key == "format_name")
            p.format = value;
    }
    // ffprobe can succeed and print a container format without any video stream, so a codec name
    // is what counts as success.
    p.ok = !p.codec.empty();
    return p;
}

std::vector<uint8_t> FfmpegDecodeRgb(const std::string& path, int* frames, int width, int height) {
    velmtest::TempDir dir;
    const std::string raw = dir.File("frames.rgb");
    const int rc = velmtest::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw});
    std::vector<uint8_t> bytes = rc == 0 ? velmtest::ReadFile(raw) : std::vector<uint8_t>();
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    // The size serves only to count whole frames: at 160x96 a frame is 46080 bytes, so 230400
    // bytes make 5.
    if (frames)
        *frames = frameBytes ? static_cast<int>(bytes.size() / frameBytes) : 0;
    return bytes;
}

bool HaveEncoder(const std::string& name) {
    std::string out;
    velmtest::Run({"ffmpeg", "-hide_banner", "-encoders"}, &out);
    // The spaces on both sides demand a whole word, so "mpeg4" is not found inside "msmpeg4".
    return out.find(" " + name + " ") != std::string::npos;
}

}  // namespace platformtest
