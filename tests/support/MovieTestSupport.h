// Helpers of the test programs that drive the movie services: a format looked
// up by name, a test picture as an image and the difference between two
// pictures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/TestSupport.h"

namespace velmtest {

// The 1-based index of the named format, 0 when the services lack it.
inline int FormatIndex(VELMMediaMovieServices& services, const char* name) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

// RgbaPicture's frame as an owned RGBA image.
inline ImagePtr RgbaImage(int width, int height, int frame) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    const std::vector<unsigned char> pixels = RgbaPicture(width, height, frame);
    std::copy(pixels.begin(), pixels.end(), image->GetPixelsToModify());
    return image;
}

// Mean absolute difference of red, green and blue between two RGBA images
// of one size; a huge value when the sizes differ.
inline double MeanDifference(const VELPixelImage* a, const VELPixelImage* b) {
    int aw = 0, ah = 0, bw = 0, bh = 0;
    a->GetSize(aw, ah);
    b->GetSize(bw, bh);
    if (aw != bw || ah != bh || a->GetbytesPerPixel() != 4 || b->GetbytesPerPixel() != 4)
        return 1e9;
    const unsigned char* pa = a->GetPixelsToRead();
    const unsigned char* pb = b->GetPixelsToRead();
    double sum = 0.0;
    const size_t count = static_cast<size_t>(aw) * static_cast<size_t>(ah);
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c)
            sum += std::abs(static_cast<int>(pa[4 * i + c]) - static_cast<int>(pb[4 * i + c]));
    }
    return sum / (3.0 * static_cast<double>(count));
}

// A frame the facade handed out (RGBA, bottom row first) as packed RGB, top
// row first, as ffmpeg writes rawvideo.
inline std::vector<uint8_t> TopFirstRgb(const VELPixelImage* image) {
    int width = 0, height = 0;
    image->GetSize(width, height);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    const unsigned char* p = image->GetPixelsToRead();
    for (int row = 0; row < height; ++row) {
        uint8_t* dst = &rgb[static_cast<size_t>(height - 1 - row) * width * 3];
        for (int x = 0; x < width; ++x, p += 4) {
            dst[x * 3] = p[0];
            dst[x * 3 + 1] = p[1];
            dst[x * 3 + 2] = p[2];
        }
    }
    return rgb;
}

// Frames 0 .. order.size() - 1 of the movie read through the named format,
// asked for in the order given, each as TopFirstRgb makes it; empty for a
// frame that did not come.
inline std::vector<std::vector<uint8_t>> ReadFramesInOrder(const std::string& path,
                                                           const char* format,
                                                           const std::vector<int>& order) {
    std::vector<std::vector<uint8_t>> frames(order.size());
    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(FormatIndex(*reader, format));
    if (reader->OpenMovieFile(path.c_str()) != 0)
        return frames;
    for (int n : order) {
        VELPixelImage* raw = nullptr;
        reader->GetImageFrame(&raw, nullptr, n, 0, 0);
        ImagePtr image(raw);
        if (image)
            frames[static_cast<size_t>(n)] = TopFirstRgb(image.get());
    }
    reader->CloseMovieFile(nullptr);
    return frames;
}

}  // namespace velmtest
