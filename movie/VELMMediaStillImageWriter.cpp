#include "movie/VELMMediaStillImageWriter.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/VELPixelImage.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"

namespace {

constexpr int kStillsPerThread = 2;

int WriteStill(const unsigned char* pixels, int width, int height, int format, const char* file,
               int quality) {
    // The image only borrows the pixels (mode 2 never frees nor writes them).
    auto* image = new VELPixelImage(width, height, format, const_cast<unsigned char*>(pixels),
                                    VELPixelImage::CallerOwns);
    if (!image)
        return -1;
    const int written = WriteJPEGPixelImage(image, file, quality, 0);
    image->Release();
    return written == 0 ? 0 : -1;
}

}  // namespace

VELMMediaStillImageWriter::VELMMediaStillImageWriter()
    : _threads(VELMMediaThreadPool::GetThreadCount()), _failed(false) {
    if (_threads > 1)
        _writes = std::make_unique<VELMMediaJobQueue<int>>(kStillsPerThread * _threads);
}

VELMMediaStillImageWriter::~VELMMediaStillImageWriter() = default;

void VELMMediaStillImageWriter::Collect(bool wait) {
    while (_writes && !_writes->Empty() && (wait || _writes->FrontReady())) {
        if (_writes->Pop() != 0)
            _failed = true;
    }
}

int VELMMediaStillImageWriter::Write(const unsigned char* pixels, int width, int height, int format,
                                     const VELString& file, int quality) {
    if (!_writes)
        return WriteStill(pixels, width, height, format, file.CastToCharPtr(), quality);
    Collect(false);
    if (_writes->Full() && !_writes->Empty() && _writes->Pop() != 0)
        _failed = true;
    const int bpp = format == VELPixelImage::FormatRGB ? 3 : 4;
    const size_t bytes =
        width > 0 && height > 0
            ? static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp)
            : 0;
    void* copy = bytes ? std::malloc(bytes) : nullptr;
    int result = 0;
    if (!copy) {
        // Nothing to copy (an image without pixels fails to encode as it
        // would here), or no memory for a copy: written here.
        result = WriteStill(pixels, width, height, format, file.CastToCharPtr(), quality);
    } else {
        std::memcpy(copy, pixels, bytes);
        std::shared_ptr<unsigned char> owned(static_cast<unsigned char*>(copy), &std::free);
        const std::string name = file.CastToCharPtr();
        _writes->Push([owned, width, height, format, name, quality] {
            return WriteStill(owned.get(), width, height, format, name.c_str(), quality);
        });
    }
    if (_failed) {
        _failed = false;
        return -1;
    }
    return result;
}

int VELMMediaStillImageWriter::Finish() {
    Collect(true);
    const bool failed = _failed;
    _failed = false;
    return failed ? -1 : 0;
}
