// Helpers of the services tests: owned framework objects, test pictures
// with a marked top, movies written by the library's own writer, picture
// comparison, caught standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avi/VELMMediaAVIGenerator.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace velmservicestest {

using velmtest::ImagePtr;
using velmtest::Releaser;
using velmtest::ScopedEnv;
using velmtest::ServicesPtr;

// The platform layers as a fresh process finds them.
using velmtest::ResetPlatform;

constexpr unsigned char kMark[3] = {250, 10, 250};

// RGBA, bottom row first. Red, green and blue differ everywhere and change
// with the frame; the top quarter of the picture (at least its top row) is
// magenta, so a picture turned upside down shows.
inline ImagePtr MarkedPicture(int width, int height, int frame) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    const int marked = height / 4 > 1 ? height / 4 : 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, p += 4) {
            if (y >= height - marked) {
                std::memcpy(p, kMark, 3);
            } else {
                p[0] = static_cast<unsigned char>(20 + x * 200 / width);
                p[1] = static_cast<unsigned char>(40 + y * 150 / height);
                p[2] = static_cast<unsigned char>(60 + (frame * 50) % 150);
            }
            p[3] = 255;
        }
    }
    return image;
}

// Records frames 0 .. frames - 1 of MarkedPicture with the library's own
// AVI writer; compression 1 stores Motion-JPEG, 0 uncompressed rows.
inline void WriteOwnAvi(const std::string& file, int width, int height, int frames,
                        int compression) {
    VELMMediaAVIGenerator writer;
    writer.SetRate(25.0);
    ASSERT_NE(writer.CreateMovie(file.c_str(), 0), nullptr) << file;
    for (int f = 0; f < frames; ++f) {
        ImagePtr frame = MarkedPicture(width, height, f);
        writer.AddFrame(frame->GetPixelsToRead(), width, height, 4, compression);
    }
    ASSERT_EQ(writer.CloseMovie(), 1);
    ASSERT_EQ(writer.GetError(), 0);
}

inline bool WriteJpeg(const std::string& file, int width, int height) {
    ImagePtr image = MarkedPicture(width, height, 0);
    return WriteJPEGPixelImage(image.get(), file.c_str(), 75, 0) == 0;
}

struct Difference {
    double mean = 1e9;
    int max = 255;
};

// Red, green and blue of two RGBA pixel runs of `count` pixels.
inline Difference CompareRuns(const unsigned char* a, const unsigned char* b, size_t count) {
    Difference d;
    d.max = 0;
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(static_cast<int>(a[4 * i + c]) - b[4 * i + c]);
            sum += diff;
            d.max = diff > d.max ? diff : d.max;
        }
    }
    d.mean = count ? sum / (3.0 * static_cast<double>(count)) : 0.0;
    return d;
}

// Two RGBA images of one size; the worst answer when they differ in size.
inline Difference Compare(const VELPixelImage* a, const VELPixelImage* b) {
    int aw = 0, ah = 0, bw = 0, bh = 0;
    a->GetSize(aw, ah);
    b->GetSize(bw, bh);
    if (aw != bw || ah != bh || a->GetbytesPerPixel() != 4 || b->GetbytesPerPixel() != 4)
        return {};
    return CompareRuns(a->GetPixelsToRead(), b->GetPixelsToRead(),
                       static_cast<size_t>(aw) * static_cast<size_t>(ah));
}

// An RGBA image against RGBA rows stored top first.
inline Difference CompareTopFirst(const VELPixelImage* image, const std::vector<uint8_t>& rows) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    if (image->GetbytesPerPixel() != 4 || rows.size() != rowBytes * h)
        return {};
    Difference worst;
    worst.mean = 0.0;
    worst.max = 0;
    for (int y = 0; y < h; ++y) {
        const Difference d = CompareRuns(image->GetPixelsToRead() + rowBytes * y,
                                         rows.data() + rowBytes * (h - 1 - y), w);
        worst.mean += d.mean / h;
        worst.max = d.max > worst.max ? d.max : worst.max;
    }
    return worst;
}

// The stored last row is MarkedPicture's top (within the tolerance) and
// the stored first row is not.
inline bool TopRowIsMarked(const VELPixelImage* image, int tolerance) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    const unsigned char* top = image->GetPixelsToRead() + static_cast<size_t>(w) * 4 * (h - 1);
    const unsigned char* bottom = image->GetPixelsToRead();
    int topWorst = 0, bottomBest = 255;
    for (int x = 0; x < w; ++x) {
        int topDiff = 0, bottomDiff = 0;
        for (int c = 0; c < 3; ++c) {
            topDiff = std::max(topDiff, std::abs(top[4 * x + c] - kMark[c]));
            bottomDiff = std::max(bottomDiff, std::abs(bottom[4 * x + c] - kMark[c]));
        }
        topWorst = std::max(topWorst, topDiff);
        bottomBest = std::min(bottomBest, bottomDiff);
    }
    return topWorst <= tolerance && bottomBest > 60;
}

// Offset of the first chunk with that code, or 0.
inline size_t FindChunk(const std::vector<uint8_t>& bytes, const char* code) {
    for (size_t at = 12; at + 8 <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, code, 4) == 0)
            return at;
    }
    return 0;
}

// Sends standard output (the descriptor and both C and C++ streams) into a
// file until Finish, which gives back what was written.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string& file) : _file(file) {
        std::fflush(stdout);
        std::cout.flush();
        _saved = dup(1);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            dup2(fd, 1);
            close(fd);
        }
    }
    ~StdoutCapture() { Finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Finish() {
        if (_saved >= 0) {
            std::fflush(stdout);
            std::cout.flush();
            dup2(_saved, 1);
            close(_saved);
            _saved = -1;
        }
        const std::vector<uint8_t> bytes = velmtest::ReadFile(_file);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    std::string _file;
    int _saved = -1;
};

}  // namespace velmservicestest
