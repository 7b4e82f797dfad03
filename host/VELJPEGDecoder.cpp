#include "host/VELJPEGDecoder.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/VELPixelImage.h"
#include "host/VELSystem.h"

VELJPEGDecoder::VELJPEGDecoder() : _handle(nullptr), _file(nullptr), _capacity(0) {}

VELJPEGDecoder::~VELJPEGDecoder() {
    if (_handle != nullptr)
        tjDestroy(static_cast<tjhandle>(_handle));
    std::free(_file);
}

int VELJPEGDecoder::Decode(const unsigned char* data, size_t size, unsigned char** pixels,
                           int* width, int* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr)
        return kNotDecoded;
    *pixels = nullptr;
    *width = 0;
    *height = 0;
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX))
        return kNotDecoded;
    if (_handle == nullptr)
        _handle = tjInitDecompress();
    if (_handle == nullptr)
        return kNotDecoded;
    const auto handle = static_cast<tjhandle>(_handle);
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &w, &h, &subsampling,
                            &colorspace) != 0)
        return kNotDecoded;
    // Declined on the header alone, before the decoder (or we) reserve
    // anything for the picture: progressive and arithmetic-coded files make
    // the decoder hold the whole image's coefficients besides the pixels.
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || !VELImagePixelsAllowed(w, h))
        return kNotDecoded;
    const uint64_t bytes = 4ull * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (bytes > static_cast<uint64_t>(INT32_MAX))
        return kNotDecoded;
    auto* rgba = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
    if (rgba == nullptr)
        return kNotDecoded;
    // TurboJPEG reports a warning (truncated data, corrupt entropy data) as a
    // failed call after filling the rest of the picture with grey; such a
    // picture is not the file's, so any failure is refused. Stopping at the
    // first warning saves decoding the rest, and the scan limit guards
    // against progressive files built to take forever.
    if (tjDecompress2(handle, data, static_cast<unsigned long>(size), rgba, w, 0, h, TJPF_RGBA,
                      TJFLAG_BOTTOMUP | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        std::free(rgba);
        // A handle that failed is not trusted with the next still.
        tjDestroy(handle);
        _handle = nullptr;
        return kNotDecoded;
    }
    *pixels = rgba;
    *width = w;
    *height = h;
    return kDecoded;
}

int VELJPEGDecoder::ReadFile(const char* path, unsigned char** pixels, int* width, int* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr)
        return kNotDecoded;
    *pixels = nullptr;
    *width = 0;
    *height = 0;
    if (path == nullptr || *path == '\0')
        return kNoFile;
    // A regular file only: a pipe or a device could block or never end.
    std::FILE* file = VELOpenRegularFile(path);
    if (file == nullptr)
        return kNoFile;
    size_t got = 0;
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && info.st_size > 0 && info.st_size <= kMaxFileBytes) {
        const auto size = static_cast<size_t>(info.st_size);
        if (size > _capacity) {
            std::free(_file);
            _file = static_cast<unsigned char*>(std::malloc(size));
            _capacity = _file != nullptr ? size : 0;
        }
        // A file that shrank meanwhile is decoded as far as it goes.
        if (_file != nullptr)
            got = std::fread(_file, 1, size, file);
    }
    std::fclose(file);
    if (got == 0)
        return kNotDecoded;
    return Decode(_file, got, pixels, width, height);
}
