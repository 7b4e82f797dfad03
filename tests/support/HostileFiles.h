// Small hostile inputs shared by the test programs: JPEG data that declares
// a huge picture, FIFOs, a guard against a call that blocks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"

namespace velmtest {

// A valid JPEG of width x height (4:2:0, quality 75) of a smooth picture.
inline std::vector<uint8_t> SmallJpeg(int width, int height) {
    VELPixelImage image(width, height, VELPixelImage::FormatRGB, nullptr,
                        VELPixelImage::TakeOwnership);
    unsigned char* p = image.GetPixelsToModify();
    for (int i = 0; i < width * height; ++i, p += 3) {
        p[0] = static_cast<unsigned char>(i * 3);
        p[1] = static_cast<unsigned char>(100 + i % 50);
        p[2] = static_cast<unsigned char>(200 - i % 70);
    }
    unsigned char* data = nullptr;
    int size = 0;
    std::vector<uint8_t> bytes;
    if (WriteToMemoryJPEGPixelImage(&image, &data, &size, 75, 0) == 0)
        bytes.assign(data, data + size);
    std::free(data);
    return bytes;
}

// The JPEG with the picture size in its frame header (SOF0) replaced: a few
// hundred bytes that declare width x height pixels.
inline std::vector<uint8_t> JpegDeclaring(std::vector<uint8_t> jpeg, int width, int height) {
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

// 125 bytes of a complete, valid arithmetic-coded greyscale JPEG of 32768 x
// 16383 pixels, one flat grey: decoded, it takes 2 GiB of RGBA.
inline std::vector<uint8_t> JpegBomb() {
    static const uint8_t kBytes[] = {
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00,
        0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06,
        0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d,
        0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12, 0x13, 0x0f, 0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d,
        0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20, 0x22, 0x2c, 0x23, 0x1c, 0x1c, 0x28,
        0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27, 0x39, 0x3d, 0x38, 0x32,
        0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xc9, 0x00, 0x0b, 0x08, 0x3f, 0xff, 0x80, 0x00,
        0x01, 0x01, 0x11, 0x00, 0xff, 0xcc, 0x00, 0x06, 0x00, 0x10, 0x10, 0x05, 0xff, 0xda,
        0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x1e, 0xb7, 0x80, 0xff, 0xd9,
    };
    return std::vector<uint8_t>(kBytes, kBytes + sizeof kBytes);
}

// Makes a FIFO at the path; true on success.
inline bool MakeFifo(const std::string& path) {
    return mkfifo(path.c_str(), 0600) == 0;
}

// While it lives, a call that blocks for longer than the given seconds ends
// the test program (SIGALRM) instead of hanging the suite.
class BlockGuard {
  public:
    explicit BlockGuard(unsigned seconds) { alarm(seconds); }
    ~BlockGuard() { alarm(0); }
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;
};

// Restores the process-wide pixel limit when it goes.
class ScopedPixelLimit {
  public:
    explicit ScopedPixelLimit(int64_t pixels) : _old(VELGetMaxImagePixels()) {
        VELSetMaxImagePixels(pixels);
    }
    ~ScopedPixelLimit() { VELSetMaxImagePixels(_old); }
    ScopedPixelLimit(const ScopedPixelLimit&) = delete;
    ScopedPixelLimit& operator=(const ScopedPixelLimit&) = delete;

  private:
    int64_t _old;
};

}  // namespace velmtest
