#include "movie/VELMMediaStillImageWriter.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/VELJPEGEncoder.h"
#include "host/VELPixelImage.h"
#include "util/VELMMediaFrameBuffers.h"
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

// The same file, written by a pool thread with the encoder it keeps.
int WriteStillOnPool(const unsigned char* pixels, int width, int height, int format,
                     const char* file, int quality) {
    static thread_local VELJPEGEncoder encoder;
    auto* image = new VELPixelImage(width, height, format, const_cast<unsigned char*>(pixels),
                                    VELPixelImage::CallerOwns);
    if (!image)
        return -1;
    const int written = encoder.WriteFile(image, file, quality);
    image->Release();
    return written == 0 ? 0 : -1;
}

}  // namespace

struct VELMMediaStillImageWriter::Written {
    int result = -1;
    // The copy the still was made from, for a later still to reuse.
    std::shared_ptr<unsigned char> pixels;
    size_t bytes = 0;
};

VELMMediaStillImageWriter::VELMMediaStillImageWriter()
    : _threads(VELMMediaThreadPool::GetThreadCount()), _failed(false) {
    if (_threads > 1) {
        _writes = std::make_unique<VELMMediaJobQueue<Written>>(kStillsPerThread * _threads);
        _copies = std::make_unique<VELMMediaFrameBuffers>(_writes->Limit(), _threads);
    }
}

VELMMediaStillImageWriter::~VELMMediaStillImageWriter() {
    // The stills first: their copies go back to the buffers.
    _writes.reset();
    _copies.reset();
}

void VELMMediaStillImageWriter::Take(Written written) {
    if (written.result != 0)
        _failed = true;
    _copies->Give(std::move(written.pixels), written.bytes);
}

void VELMMediaStillImageWriter::Collect(bool wait) {
    while (_writes && !_writes->Empty() && (wait || _writes->FrontReady()))
        Take(_writes->Pop());
}

int VELMMediaStillImageWriter::Write(const unsigned char* pixels, int width, int height, int format,
                                     const VELString& file, int quality) {
    if (!_writes)
        return WriteStill(pixels, width, height, format, file.CastToCharPtr(), quality);
    Collect(false);
    if (_writes->Full() && !_writes->Empty())
        Take(_writes->Pop());
    const int bpp = format == VELPixelImage::FormatRGB ? 3 : 4;
    const size_t bytes =
        width > 0 && height > 0
            ? static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bpp)
            : 0;
    std::shared_ptr<unsigned char> copy = bytes ? _copies->Take(bytes) : nullptr;
    int result = 0;
    if (!copy) {
        // Nothing to copy (an image without pixels fails to encode as it
        // would here), or no memory for a copy: written here.
        result = WriteStill(pixels, width, height, format, file.CastToCharPtr(), quality);
    } else {
        VELMMediaFrameBuffers::Copy(copy.get(), pixels, bytes, _threads);
        const std::string name = file.CastToCharPtr();
        // The job hands the copy back with its result and keeps no other
        // reference to it.
        _writes->Push(
            [copy = std::move(copy), bytes, width, height, format, name, quality]() mutable {
                Written written;
                written.result =
                    WriteStillOnPool(copy.get(), width, height, format, name.c_str(), quality);
                written.pixels = std::move(copy);
                written.bytes = bytes;
                return written;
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
