/*
 * Compresses images to JPEG with one TurboJPEG handle and one output buffer, both created when
 * Encode first needs them and released by the destructor. Encode checks its input, makes room for
 * the worst case and compresses straight into that buffer. WriteFile passes the bytes Encode lends
 * it to VELWriteJPEGFile. A later Encode may overwrite or free them, so a caller must finish with
 * them or copy them first.
 */
#include "host/VELJPEGEncoder.h"

#include <turbojpeg.h>

#include <climits>

VELJPEGEncoder::VELJPEGEncoder() : _handle(nullptr), _buffer(nullptr), _capacity(0) {}

VELJPEGEncoder::~VELJPEGEncoder() {
    if (_handle != nullptr)
        tjDestroy(static_cast<tjhandle>(_handle));
    if (_buffer != nullptr)
        tjFree(_buffer);
}

int VELJPEGEncoder::Encode(const VELPixelImage* image, int quality, const unsigned char** data,
                           int* size) {
    if (data == nullptr || size == nullptr)
        return -1;
    *data = nullptr;
    *size = 0;
    // The same checks and the same call as WriteToMemoryJPEGPixelImage.
    if (image == nullptr || image->GetPixelsToRead() == nullptr || quality < 1 || quality > 100)
        return -1;
    int width = 0, height = 0;
    image->GetSize(width, height);
    const int pixelFormat = image->GetFormat() == VELPixelImage::FormatRGB ? TJPF_RGB : TJPF_RGBA;
    if (_handle == nullptr)
        _handle = tjInitCompress();
    if (_handle == nullptr)
        return -1;
    // The most any JPEG of the picture can take, so that TurboJPEG never
    // needs a buffer of its own.
    const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1) || bound == 0)
        return -1;
    // The buffer only grows: a smaller picture after a larger one reuses it as it is.
    if (bound > _capacity) {
        if (_buffer != nullptr)
            tjFree(_buffer);
        // Zeroed before allocating, so that after a failure the next call allocates again.
        _capacity = 0;
        _buffer = bound <= static_cast<unsigned long>(INT_MAX) ? tjAlloc(static_cast<int>(bound))
                                                               : nullptr;
        if (_buffer == nullptr)
            return -1;
        _capacity = bound;
    }
    // Locals, because the call writes the JPEG's length through jpegSize, while _capacity must
    // keep the buffer's full size.
    unsigned char* jpeg = _buffer;
    unsigned long jpegSize = _capacity;
    // Our rows are stored bottom first, JPEG's top first.
    const int rc = tjCompress2(static_cast<tjhandle>(_handle), image->GetPixelsToRead(), width, 0,
                               height, pixelFormat, &jpeg, &jpegSize, TJSAMP_420, quality,
                               TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
    if (rc != 0 || jpeg != _buffer || jpegSize == 0 ||
        jpegSize > static_cast<unsigned long>(INT_MAX)) {
        // A handle that failed is not trusted with the next frame.
        tjDestroy(static_cast<tjhandle>(_handle));
        // Null makes the next Encode create a new handle; the buffer is kept.
        _handle = nullptr;
        return -1;
    }
    *data = _buffer;
    *size = static_cast<int>(jpegSize);
    return 0;
}

int VELJPEGEncoder::WriteFile(const VELPixelImage* image, const char* path, int quality) {
    if (path == nullptr || *path == '\0')
        return -1;
    const unsigned char* jpeg = nullptr;
    int size = 0;
    if (Encode(image, quality, &jpeg, &size) != 0)
        return -1;
    return VELWriteJPEGFile(path, jpeg, static_cast<size_t>(size));
}
