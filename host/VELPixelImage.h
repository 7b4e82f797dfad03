// The host's pixel images and their JPEG files and buffers.
//
// Pixels are stored row after row with no row padding, the bottom row of the
// picture first (as rendered frame buffers are). JPEG data is top row first:
// the JPEG functions reverse the row order both ways, so a JPEG written from
// an image shows it the right way up in any viewer.
#pragma once

#include <cstdint>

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
    // Copies the image into this one with its first stored pixel at (x, y),
    // converting the format when they differ, clipped to this image. 0 on
    // success.
    int InsertPixelImage(int x, int y, const VELPixelImage* image, int mode);

    // Reads an image file (JPEG); null when it cannot.
    static VELPixelImage* CreateFromFile(const char* path, int readOnlyState, int flags);

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

  private:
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
