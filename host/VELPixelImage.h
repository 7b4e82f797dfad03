// The host's pixel images and their JPEG files and buffers.
//
// Pixels are stored row after row with no row padding, the bottom row of the
// picture first (as rendered frame buffers are). JPEG data is top row first:
// the JPEG functions reverse the row order both ways, so a JPEG written from
// an image shows it the right way up in any viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"

// The largest picture, in pixels (width x height), that the library decodes
// from a file: JPEG stills and frames, uncompressed AVI frames and the
// movies the platform engines read. A larger one is declined before any
// memory is reserved for it, so that a few hundred bytes declaring a huge
// picture cannot take gigabytes. Process-wide; the default is
// kVELDefaultMaxImagePixels (64 Mi pixels, 256 MiB of RGBA), or the
// environment variable VELM_MAX_PIXELS (a positive decimal number) read at
// the first use.
constexpr int64_t kVELDefaultMaxImagePixels = 64LL * 1024 * 1024;
VELM_EXPORT int64_t VELGetMaxImagePixels();
// Sets the limit for every thread; a value below 1 restores the default
// (the environment's, else the built-in one).
VELM_EXPORT void VELSetMaxImagePixels(int64_t pixels);
// Whether a width x height picture is within the limit (both sides
// positive).
VELM_EXPORT bool VELImagePixelsAllowed(int64_t width, int64_t height);

class VELM_EXPORT VELPixelImage : public VELBaseUnknown {
  public:
    // Pixel formats.
    enum { FormatRGB = 2, FormatRGBA = 3 };
    // Deallocation modes: the image takes the buffer over and frees it with
    // free() (so such a buffer must come from malloc), or never frees it.
    enum { TakeOwnership = 0, CallerOwns = 2 };

    // Wraps the buffer. A null buffer makes the image allocate (and own) a
    // zeroed one. Width or height below 1, or a format other than 2 and 3,
    // give an image with no pixels (GetPixelsToRead() is null).
    VELPixelImage(int width, int height, int format, unsigned char* pixels, int deallocation);
    ~VELPixelImage() override;

    void GetSize(int& width, int& height) const;
    int GetFormat() const { return _format; }
    int GetbytesPerPixel() const;
    int GetBitsPerPixel() const { return 8 * GetbytesPerPixel(); }
    const unsigned char* GetPixelsToRead() const { return _pixels; }
    unsigned char* GetPixelsToModify() { return _pixels; }

    // New images with their own pixels, or null.
    VELPixelImage* Duplicate() const;
    VELPixelImage* Duplicate(int format) const;
    // Converts the pixels in place (RGB gains alpha 255; RGBA loses alpha).
    // 0 on success.
    int ChangeFormat(int format);
    // A new image scaled smoothly to the given size, or null. The mode is
    // accepted for the host's signature; callers pass 3.
    VELPixelImage* CreateZoomedImage(int width, int height, int mode) const;
    // The same scaling into an image of the caller's (its size, this
    // image's format, not this image), with `rows` as the room between the
    // two passes, which a caller that zooms frame after frame keeps: no
    // new memory per frame. 0 on success, -1 (nothing written) otherwise.
    int ZoomInto(VELPixelImage* zoomed, std::vector<float>* rows) const;
    // Copies the image into this one with its first stored pixel at (x, y),
    // converting the format when they differ, clipped to this image. 0 on
    // success.
    int InsertPixelImage(int x, int y, const VELPixelImage* image, int mode);

    // For handing a frame to another image library, which wants rows top
    // first and an opaque alpha: copies the pixels into `destination` with
    // the top row first, as RGBA with alpha 255 (format FormatRGBA) or as
    // RGB (FormatRGB), whatever this image's own format. `stride` is the
    // distance in bytes from one destination row to the next; 0 packs the
    // rows tightly (width x 4 or width x 3). Returns 0, or -1 (nothing
    // written) for an image without pixels, a null destination, another
    // format or a stride shorter than a row. This image is not changed.
    int CopyPixelsTopFirst(unsigned char* destination, int format, size_t stride = 0) const;
    // The same copy in a new vector, rows tightly packed; empty when
    // CopyPixelsTopFirst fails.
    std::vector<unsigned char> GetPixelsTopFirst(int format) const {
        std::vector<unsigned char> pixels;
        const size_t bytes = format == FormatRGBA ? 4u : format == FormatRGB ? 3u : 0u;
        if (!_pixels || bytes == 0)
            return pixels;
        pixels.resize(static_cast<size_t>(_width) * static_cast<size_t>(_height) * bytes);
        if (CopyPixelsTopFirst(pixels.data(), format, 0) != 0)
            pixels.clear();
        return pixels;
    }
    // The counterpart of CopyPixelsTopFirst, for a caller whose picture has
    // its rows top first (most image libraries, Vulkan and Direct3D
    // readbacks): a new RGBA image in the library's storage, bottom row
    // first, made from `rows` in one pass. `format` says how the rows hold
    // their pixels: FormatRGBA (4 bytes, alpha kept) or FormatRGB (3 bytes,
    // given alpha 255); `stride` is the distance in bytes from one row to
    // the next (0: tightly packed, width x 4 or width x 3). The caller keeps
    // its buffer. Null for a null buffer, a size below 1, another format, a
    // stride shorter than a row, or no memory.
    static VELPixelImage* CreateFromTopFirst(int width, int height, int format,
                                             const unsigned char* rows, size_t stride = 0);
    // Sets the alpha of every pixel to 255, in place. The movie formats
    // store no alpha, so frames read back carry alpha 0; this makes them
    // opaque for a caller that composites them. Returns 0, or -1 for an
    // image without pixels; an RGB image has no alpha and is left as it is
    // (0).
    int SetOpaque();

    // Reads an image file (JPEG); null when it cannot.
    static VELPixelImage* CreateFromFile(const char* path, int readOnlyState, int flags);

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

  private:
    // Resamples this image into `zoomed` (of another size, same format),
    // `rows` the room between the passes; throws std::bad_alloc when its
    // buffers cannot be had.
    void Resample(VELPixelImage* zoomed, std::vector<float>* rows) const;
    VELPixelImage(const VELPixelImage&) = delete;
    VELPixelImage& operator=(const VELPixelImage&) = delete;

    int _width;
    int _height;
    int _format;
    unsigned char* _pixels;
    int _deallocation;
};

// Writes the image as a JPEG file (4:2:0) at the quality given; 0 on success.
VELM_EXPORT int WriteJPEGPixelImage(const VELPixelImage* image, const char* path, int quality,
                                    int flags);
// Encodes the image as JPEG into a buffer allocated with malloc (the caller
// frees it with free) and sets its byte size; 0 on success.
VELM_EXPORT int WriteToMemoryJPEGPixelImage(const VELPixelImage* image, unsigned char** buffer,
                                            int* size, int quality, int flags);
// Decodes JPEG data into a new RGBA image (format 3, alpha 255), or null for data that
// is not a complete, valid JPEG.
VELM_EXPORT VELPixelImage* ReadMemoryJPEGPixelImage(const unsigned char* data, int size,
                                                    int readOnlyState);
