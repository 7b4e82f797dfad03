#include "host/VELPixelImage.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "host/VELJPEGDecoder.h"
#include "host/VELJPEGEncoder.h"
#include "host/VELSystem.h"

const VELMetaObject VELPixelImage::_metaObject = {"VELPixelImage", &VELBaseUnknown::_metaObject};

namespace {

// Byte sizes of images travel through the library (and the JPEG calls) as
// int, so an image whose pixels do not fit in INT_MAX bytes is refused.
constexpr int64_t kMaxImageBytes = INT_MAX;
// The default limit: VELM_MAX_PIXELS when it holds a positive number, else
// the built-in one. Read once; later changes of the environment go through
// VELSetMaxImagePixels.
int64_t DefaultMaxImagePixels() {
    static const int64_t value = [] {
        const char* text = VELGetEnv("VELM_MAX_PIXELS");
        if (!text || !*text)
            return kVELDefaultMaxImagePixels;
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(text, &end, 10);
        if (errno != 0 || end == text || *end != '\0' || parsed < 1)
            return kVELDefaultMaxImagePixels;
        return static_cast<int64_t>(parsed);
    }();
    return value;
}

// 0: not set, the default applies.
std::atomic<int64_t> g_maxImagePixels{0};

int BytesPerPixel(int format) {
    switch (format) {
        case VELPixelImage::FormatRGB:
            return 3;
        case VELPixelImage::FormatRGBA:
            return 4;
        default:
            return 0;
    }
}

// The byte size of a width x height image of the format, or -1 when the
// size is not positive, the format unknown or the size too large.
int64_t ImageBytes(int width, int height, int format) {
    int bpp = BytesPerPixel(format);
    if (width < 1 || height < 1 || bpp == 0)
        return -1;
    int64_t bytes = static_cast<int64_t>(width) * height * bpp;
    return bytes <= kMaxImageBytes ? bytes : -1;
}

// Converts `count` pixels between the two formats (RGB gains alpha 255,
// RGBA loses its alpha). Source and target must not overlap unless they are
// the same format or the target is the smaller (RGBA to RGB, forward copy).
void ConvertPixels(const unsigned char* src, int srcFormat, unsigned char* dst, int dstFormat,
                   size_t count) {
    if (srcFormat == dstFormat) {
        std::memmove(dst, src, count * static_cast<size_t>(BytesPerPixel(srcFormat)));
        return;
    }
    if (srcFormat == VELPixelImage::FormatRGB) {
        for (size_t i = 0; i < count; ++i, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
    } else {
        for (size_t i = 0; i < count; ++i, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
}

// Resampling weights of one axis: for each output position, the first
// input index it reads and its normalised weights.
struct AxisWeights {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // `stride` weights per output position
    int stride = 0;
};

// A triangle (tent) filter centred on each output pixel, widened to the
// input/output ratio when shrinking. Upscaling is then plain bilinear
// interpolation between pixel centres; downscaling averages every input
// pixel under the output pixel, so nothing is skipped (no aliasing) on any
// ratio. Weights are non-negative and normalised, so a flat area stays flat
// and a monotone ramp stays monotone.
AxisWeights MakeAxisWeights(int inSize, int outSize) {
    AxisWeights axis;
    const double scale = static_cast<double>(inSize) / outSize;
    const double filterScale = scale > 1.0 ? scale : 1.0;
    const double support = filterScale;  // the tent reaches one filter width either side
    // At most ceil(2 * support) inputs lie strictly inside the tent; the
    // stride leaves room for rounding at both ends.
    axis.stride = static_cast<int>(std::ceil(support)) * 2 + 3;
    axis.first.resize(static_cast<size_t>(outSize));
    axis.count.resize(static_cast<size_t>(outSize));
    axis.weights.assign(static_cast<size_t>(outSize) * static_cast<size_t>(axis.stride), 0.0f);
    std::vector<double> w(static_cast<size_t>(axis.stride));
    for (int i = 0; i < outSize; ++i) {
        const double center = (i + 0.5) * scale;
        // Inputs whose centres lie strictly inside the tent.
        int lo = static_cast<int>(std::floor(center - support - 0.5)) + 1;
        int hi = static_cast<int>(std::ceil(center + support - 0.5));
        if (lo < 0)
            lo = 0;
        if (hi > inSize)
            hi = inSize;
        if (hi - lo > axis.stride)
            hi = lo + axis.stride;
        double sum = 0.0;
        int n = 0;
        for (int j = lo; j < hi; ++j, ++n) {
            double d = std::fabs((j + 0.5 - center) / filterScale);
            w[static_cast<size_t>(n)] = d < 1.0 ? 1.0 - d : 0.0;
            sum += w[static_cast<size_t>(n)];
        }
        // The nearest input centre is at most half a pixel away, so sum > 0.
        float* out = &axis.weights[static_cast<size_t>(i) * static_cast<size_t>(axis.stride)];
        for (int k = 0; k < n; ++k)
            out[k] = static_cast<float>(w[static_cast<size_t>(k)] / sum);
        axis.first[static_cast<size_t>(i)] = lo;
        axis.count[static_cast<size_t>(i)] = n;
    }
    return axis;
}

unsigned char ToByte(float value) {
    float rounded = value + 0.5f;
    if (rounded <= 0.0f)
        return 0;
    if (rounded >= 255.0f)
        return 255;
    return static_cast<unsigned char>(rounded);
}

// TurboJPEG handles released on every path.
class TjHandle {
  public:
    explicit TjHandle(tjhandle handle) : _handle(handle) {}
    ~TjHandle() {
        if (_handle)
            tjDestroy(_handle);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    tjhandle get() const { return _handle; }

  private:
    tjhandle _handle;
};

// Encodes the image into a buffer of TurboJPEG's (freed with tjFree).
// 0 on success.
int EncodeJpeg(const VELPixelImage* image, int quality, unsigned char** jpeg,
               unsigned long* jpegSize) {
    *jpeg = nullptr;
    *jpegSize = 0;
    if (!image || !image->GetPixelsToRead() || quality < 1 || quality > 100)
        return -1;
    int width = 0, height = 0;
    image->GetSize(width, height);
    int pixelFormat = image->GetFormat() == VELPixelImage::FormatRGB ? TJPF_RGB : TJPF_RGBA;
    TjHandle handle(tjInitCompress());
    if (!handle.get())
        return -1;
    // Our rows are stored bottom first, JPEG's top first.
    int rc = tjCompress2(handle.get(), image->GetPixelsToRead(), width, 0, height, pixelFormat,
                         jpeg, jpegSize, TJSAMP_420, quality, TJFLAG_BOTTOMUP);
    if (rc != 0 || !*jpeg || *jpegSize == 0 || *jpegSize > static_cast<unsigned long>(INT_MAX)) {
        if (*jpeg)
            tjFree(*jpeg);
        *jpeg = nullptr;
        *jpegSize = 0;
        return -1;
    }
    return 0;
}

}  // namespace

int64_t VELGetMaxImagePixels() {
    const int64_t set = g_maxImagePixels.load(std::memory_order_relaxed);
    return set > 0 ? set : DefaultMaxImagePixels();
}

void VELSetMaxImagePixels(int64_t pixels) {
    g_maxImagePixels.store(pixels > 0 ? pixels : 0, std::memory_order_relaxed);
}

bool VELImagePixelsAllowed(int64_t width, int64_t height) {
    // Sides above 2^31 never come from a 32-bit header field; refusing them
    // first keeps the product from overflowing.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
        return false;
    return width * height <= VELGetMaxImagePixels();
}

VELPixelImage::VELPixelImage(int width, int height, int format, unsigned char* pixels,
                             int deallocation)
    : _width(0), _height(0), _format(format), _pixels(nullptr), _deallocation(deallocation) {
    int64_t bytes = ImageBytes(width, height, format);
    if (bytes < 0) {
        // The image took the buffer over, so it does not leak when refused.
        if (pixels && deallocation == TakeOwnership)
            std::free(pixels);
        _deallocation = CallerOwns;
        return;
    }
    if (!pixels) {
        pixels = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(bytes), 1));
        if (!pixels) {
            _deallocation = CallerOwns;
            return;
        }
        _deallocation = TakeOwnership;  // our own buffer, whatever the mode said
    }
    _width = width;
    _height = height;
    _pixels = pixels;
}

VELPixelImage::~VELPixelImage() {
    // Only mode 0 hands the buffer over; any other mode leaves it to the caller.
    if (_pixels && _deallocation == TakeOwnership)
        std::free(_pixels);
}

void VELPixelImage::GetSize(int& width, int& height) const {
    width = _width;
    height = _height;
}

int VELPixelImage::GetbytesPerPixel() const {
    return BytesPerPixel(_format);
}

VELPixelImage* VELPixelImage::Duplicate() const {
    return Duplicate(_format);
}

VELPixelImage* VELPixelImage::Duplicate(int format) const {
    if (!_pixels)
        return nullptr;
    int64_t bytes = ImageBytes(_width, _height, format);
    if (bytes < 0)
        return nullptr;
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
    if (!copy)
        return nullptr;
    ConvertPixels(_pixels, _format, copy, format,
                  static_cast<size_t>(_width) * static_cast<size_t>(_height));
    VELPixelImage* image = new VELPixelImage(_width, _height, format, copy, TakeOwnership);
    if (!image) {
        std::free(copy);
        return nullptr;
    }
    return image;
}

int VELPixelImage::ChangeFormat(int format) {
    if (!_pixels || BytesPerPixel(format) == 0)
        return -1;
    if (format == _format)
        return 0;
    const size_t count = static_cast<size_t>(_width) * static_cast<size_t>(_height);
    if (_deallocation == TakeOwnership && format == FormatRGB) {
        // Shrinking our own buffer: the forward copy never overtakes its source.
        ConvertPixels(_pixels, _format, _pixels, format, count);
        _format = format;
        return 0;
    }
    // Growing, or a buffer that is the caller's: convert into a new buffer of
    // our own and leave the caller's pixels as they were.
    int64_t bytes = ImageBytes(_width, _height, format);
    if (bytes < 0)
        return -1;
    unsigned char* converted = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
    if (!converted)
        return -1;
    ConvertPixels(_pixels, _format, converted, format, count);
    if (_deallocation == TakeOwnership)
        std::free(_pixels);
    _pixels = converted;
    _deallocation = TakeOwnership;
    _format = format;
    return 0;
}

int VELPixelImage::CopyPixelsTopFirst(unsigned char* destination, int format, size_t stride) const {
    const int bppOut = BytesPerPixel(format);
    if (!_pixels || !destination || bppOut == 0)
        return -1;
    const size_t width = static_cast<size_t>(_width);
    const size_t rowOut = width * static_cast<size_t>(bppOut);
    if (stride == 0)
        stride = rowOut;
    if (stride < rowOut)
        return -1;
    const int bppIn = GetbytesPerPixel();
    const size_t rowIn = width * static_cast<size_t>(bppIn);
    for (int y = 0; y < _height; ++y) {
        // Stored row y is the picture's row (height - 1 - y) from the top.
        const unsigned char* src = _pixels + static_cast<size_t>(y) * rowIn;
        unsigned char* dst = destination + static_cast<size_t>(_height - 1 - y) * stride;
        for (size_t x = 0; x < width; ++x, src += bppIn, dst += bppOut) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            if (bppOut == 4)
                dst[3] = 255;
        }
    }
    return 0;
}

VELPixelImage* VELPixelImage::CreateFromTopFirst(int width, int height, int format,
                                                 const unsigned char* rows, size_t stride) {
    const int bppIn = BytesPerPixel(format);
    if (!rows || bppIn == 0 || width < 1 || height < 1)
        return nullptr;
    const size_t rowIn = static_cast<size_t>(width) * static_cast<size_t>(bppIn);
    if (stride == 0)
        stride = rowIn;
    if (stride < rowIn)
        return nullptr;
    VELPixelImage* image = new VELPixelImage(width, height, FormatRGBA, nullptr, TakeOwnership);
    if (!image)
        return nullptr;
    unsigned char* pixels = image->GetPixelsToModify();
    if (!pixels) {
        image->Release();
        return nullptr;
    }
    const size_t rowOut = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        // The caller's row y from the top is stored row (height - 1 - y).
        const unsigned char* src = rows + static_cast<size_t>(y) * stride;
        unsigned char* dst = pixels + static_cast<size_t>(height - 1 - y) * rowOut;
        if (bppIn == 4) {
            std::memcpy(dst, src, rowOut);
            continue;
        }
        for (int x = 0; x < width; ++x, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            dst[3] = 255;
        }
    }
    return image;
}

int VELPixelImage::SetOpaque() {
    if (!_pixels)
        return -1;
    if (_format != FormatRGBA)
        return 0;
    const size_t count = static_cast<size_t>(_width) * static_cast<size_t>(_height);
    for (size_t i = 0; i < count; ++i)
        _pixels[4 * i + 3] = 255;
    return 0;
}

VELPixelImage* VELPixelImage::CreateZoomedImage(int width, int height, int /*mode*/) const {
    if (!_pixels || ImageBytes(width, height, _format) < 0)
        return nullptr;
    if (width == _width && height == _height)
        return Duplicate();
    VELPixelImage* zoomed = new VELPixelImage(width, height, _format, nullptr, TakeOwnership);
    if (!zoomed)
        return nullptr;
    if (!zoomed->_pixels) {
        zoomed->Release();
        return nullptr;
    }
    // The resampling buffers may not fit in memory: no zoomed image then.
    std::vector<float> rows;
    if (ZoomInto(zoomed, &rows) != 0) {
        zoomed->Release();
        return nullptr;
    }
    return zoomed;
}

int VELPixelImage::ZoomInto(VELPixelImage* zoomed, std::vector<float>* rows) const {
    if (!_pixels || !zoomed || !zoomed->_pixels || zoomed == this || zoomed->_format != _format ||
        !rows)
        return -1;
    if (zoomed->_width == _width && zoomed->_height == _height) {
        std::memcpy(zoomed->_pixels, _pixels,
                    static_cast<size_t>(_width) * static_cast<size_t>(_height) *
                        static_cast<size_t>(GetbytesPerPixel()));
        return 0;
    }
    try {
        Resample(zoomed, rows);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

void VELPixelImage::Resample(VELPixelImage* zoomed, std::vector<float>* rows) const {
    const int width = zoomed->_width;
    const int height = zoomed->_height;
    const int bpp = GetbytesPerPixel();
    const AxisWeights across = MakeAxisWeights(_width, width);
    const AxisWeights down = MakeAxisWeights(_height, height);
    const size_t channelsOut = static_cast<size_t>(width) * static_cast<size_t>(bpp);
    // Horizontal pass into floats (no rounding between the two passes).
    rows->resize(static_cast<size_t>(_height) * channelsOut);
    const size_t rowIn = static_cast<size_t>(_width) * static_cast<size_t>(bpp);
    for (int y = 0; y < _height; ++y) {
        const unsigned char* src = _pixels + static_cast<size_t>(y) * rowIn;
        float* dst = &(*rows)[static_cast<size_t>(y) * channelsOut];
        for (int x = 0; x < width; ++x) {
            const float* w = &across.weights[static_cast<size_t>(x) * across.stride];
            const unsigned char* p = src + static_cast<size_t>(across.first[x]) * bpp;
            const int n = across.count[x];
            for (int c = 0; c < bpp; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < n; ++k)
                    sum += w[k] * p[static_cast<size_t>(k) * bpp + c];
                dst[static_cast<size_t>(x) * bpp + c] = sum;
            }
        }
    }
    // Vertical pass into the new image.
    std::vector<float> acc(channelsOut);
    for (int y = 0; y < height; ++y) {
        const float* w = &down.weights[static_cast<size_t>(y) * down.stride];
        const int first = down.first[y];
        const int n = down.count[y];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int k = 0; k < n; ++k) {
            const float* src = &(*rows)[static_cast<size_t>(first + k) * channelsOut];
            const float wk = w[k];
            for (size_t i = 0; i < channelsOut; ++i)
                acc[i] += wk * src[i];
        }
        unsigned char* dst = zoomed->_pixels + static_cast<size_t>(y) * channelsOut;
        for (size_t i = 0; i < channelsOut; ++i)
            dst[i] = ToByte(acc[i]);
    }
}

int VELPixelImage::InsertPixelImage(int x, int y, const VELPixelImage* image, int /*mode*/) {
    if (!_pixels || !image || !image->_pixels)
        return -1;
    if (image == this) {
        // Copying an image onto itself at an offset: go through a copy so
        // that the rows do not overwrite what is still to be read.
        VELPixelImage* copy = Duplicate();
        if (!copy)
            return -1;
        int rc = InsertPixelImage(x, y, copy, 0);
        copy->Release();
        return rc;
    }
    // Clip the source rectangle [x, x + w) x [y, y + h) to this image.
    const int64_t left = x < 0 ? 0 : x;
    const int64_t top = y < 0 ? 0 : y;
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(x) + image->_width, _width);
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(y) + image->_height, _height);
    if (left >= right || top >= bottom)
        return 0;  // nothing of the image falls inside this one
    const size_t srcBpp = static_cast<size_t>(image->GetbytesPerPixel());
    const size_t dstBpp = static_cast<size_t>(GetbytesPerPixel());
    const size_t count = static_cast<size_t>(right - left);
    for (int64_t row = top; row < bottom; ++row) {
        const size_t srcRow = static_cast<size_t>(row - y);
        const size_t srcCol = static_cast<size_t>(left - x);
        const unsigned char* src =
            image->_pixels + (srcRow * static_cast<size_t>(image->_width) + srcCol) * srcBpp;
        unsigned char* dst = _pixels + (static_cast<size_t>(row) * static_cast<size_t>(_width) +
                                        static_cast<size_t>(left)) *
                                           dstBpp;
        ConvertPixels(src, image->_format, dst, _format, count);
    }
    return 0;
}

VELPixelImage* VELPixelImage::CreateFromFile(const char* path, int /*readOnlyState*/,
                                             int /*flags*/) {
    VELJPEGDecoder decoder;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    if (decoder.ReadFile(path, &pixels, &width, &height) != VELJPEGDecoder::kDecoded)
        return nullptr;
    VELPixelImage* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, pixels,
                                             VELPixelImage::TakeOwnership);
    if (!image)
        std::free(pixels);
    return image;
}

int VELWriteJPEGFile(const char* path, const unsigned char* jpeg, size_t size) {
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return -1;
    bool written = std::fwrite(jpeg, 1, size, file) == size;
    if (std::fclose(file) != 0)
        written = false;
    if (!written) {
        // No half-written still left behind; but a link or a device (the
        // name may be /dev/stdout) is not a still of ours to remove.
        struct stat status;
        if (::lstat(path, &status) == 0 && S_ISREG(status.st_mode))
            std::remove(path);
        return -1;
    }
    return 0;
}

int WriteJPEGPixelImage(const VELPixelImage* image, const char* path, int quality, int /*flags*/) {
    if (!path || !*path)
        return -1;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    if (EncodeJpeg(image, quality, &jpeg, &jpegSize) != 0)
        return -1;
    const int written = VELWriteJPEGFile(path, jpeg, jpegSize);
    tjFree(jpeg);
    return written;
}

int WriteToMemoryJPEGPixelImage(const VELPixelImage* image, unsigned char** buffer, int* size,
                                int quality, int /*flags*/) {
    if (!buffer || !size)
        return -1;
    *buffer = nullptr;
    *size = 0;
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    if (EncodeJpeg(image, quality, &jpeg, &jpegSize) != 0)
        return -1;
    // The caller frees with free(); TurboJPEG's buffer is released with
    // tjFree, so hand over a copy of our own.
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(jpegSize));
    if (!copy) {
        tjFree(jpeg);
        return -1;
    }
    std::memcpy(copy, jpeg, jpegSize);
    tjFree(jpeg);
    *buffer = copy;
    *size = static_cast<int>(jpegSize);
    return 0;
}

VELPixelImage* ReadMemoryJPEGPixelImage(const unsigned char* data, int size,
                                        int /*readOnlyState*/) {
    if (!data || size <= 0)
        return nullptr;
    // Frame after frame of a movie on the same thread: one handle each.
    static thread_local VELJPEGDecoder decoder;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    if (decoder.Decode(data, static_cast<size_t>(size), &pixels, &width, &height) !=
        VELJPEGDecoder::kDecoded)
        return nullptr;
    VELPixelImage* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, pixels,
                                             VELPixelImage::TakeOwnership);
    if (!image)
        std::free(pixels);
    return image;
}
