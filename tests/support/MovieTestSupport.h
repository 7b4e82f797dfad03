// Helpers of the test programs that drive the movie services: a format looked
// up by name and the difference between two pictures.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"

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

}  // namespace velmtest
