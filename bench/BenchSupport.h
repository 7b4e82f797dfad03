// Helpers of the benchmark programs that drive the framework objects: owned
// services and images, a format looked up by name, a private scratch
// directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchThreads.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmbench {

struct Releaser {
    void operator()(VELBaseUnknown* object) const {
        if (object)
            object->Release();
    }
};
using ServicesPtr = std::unique_ptr<VELMMediaMovieServices, Releaser>;
using ImagePtr = std::unique_ptr<VELPixelImage, Releaser>;

// The 1-based index of the named format, 0 when the services lack it.
inline int FormatIndex(VELMMediaMovieServices& services, const char* name) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

// A new private directory under the temporary directory, named after stem;
// empty (with the reason on stderr) when it could not be made.
inline std::string MakeScratchDirectory(const char* stem) {
    std::string dirTemplate = std::string(VELGetTempDirectory().CastToCharPtr()) + stem + ".XXXXXX";
    std::vector<char> dirBuffer(dirTemplate.begin(), dirTemplate.end());
    dirBuffer.push_back('\0');
    if (!mkdtemp(dirBuffer.data())) {
        std::perror("mkdtemp");
        return std::string();
    }
    return dirBuffer.data();
}

// `count` frames of MovingPicture (RGBA, bottom row first) one after the
// other in *pixels, and a pixel image over each, which does not own them.
inline std::vector<ImagePtr> MovingImages(int width, int height, int count,
                                          std::vector<unsigned char>* pixels) {
    const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    pixels->assign(frameBytes * static_cast<size_t>(count), 0);
    std::vector<ImagePtr> frames;
    for (int n = 0; n < count; ++n) {
        unsigned char* p = pixels->data() + static_cast<size_t>(n) * frameBytes;
        MovingPicture(p, width, height, n);
        frames.emplace_back(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, p,
                                              VELPixelImage::CallerOwns));
    }
    return frames;
}

}  // namespace velmbench
