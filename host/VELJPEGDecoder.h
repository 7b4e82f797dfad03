// A JPEG decoder for still after still: its TurboJPEG handle and the buffer
// a file is read into stay between calls, so that a still costs its decode
// and the picture handed out, and no fresh handle or file-sized block. The
// pixels are those of ReadMemoryJPEGPixelImage (RGBA, alpha 255, bottom row
// first), and so are the files it refuses.
//
// Colour pictures come out as the ffmpeg program decodes them to RGB: the
// accurate inverse DCT, and the chroma upsampled as libswscale does (see
// Decode). Every reader of the library thus gives the same picture, within
// a level or two, as ffmpeg's decode.
//
// One thread uses a decoder at a time.
#pragma once

#include <cstddef>

class VELJPEGDecoder {
  public:
    // What ReadFile found.
    static constexpr int kDecoded = 0;
    static constexpr int kNoFile = 1;       // no regular file by that name
    static constexpr int kNotDecoded = -1;  // not a complete JPEG this decodes

    VELJPEGDecoder();
    ~VELJPEGDecoder();
    VELJPEGDecoder(const VELJPEGDecoder&) = delete;
    VELJPEGDecoder& operator=(const VELJPEGDecoder&) = delete;

    // Decodes the JPEG into a new RGBA block from malloc (the caller frees
    // it), width x height pixels: kDecoded, or kNotDecoded (and null, 0, 0).
    int Decode(const unsigned char* data, size_t size, unsigned char** pixels, int* width,
               int* height);
    // Reads the file (a regular file of at most kMaxFileBytes) and decodes
    // it as Decode does: kDecoded, kNoFile or kNotDecoded.
    int ReadFile(const char* path, unsigned char** pixels, int* width, int* height);

    // Largest file read. A quality-100 still of an 8K frame is a few tens
    // of megabytes; anything far beyond that is not a still of ours and
    // would only cost memory.
    static constexpr long kMaxFileBytes = 256L * 1024 * 1024;
    // Largest side accepted from a JPEG header; larger values only come from
    // damaged or hostile files.
    static constexpr int kMaxSide = 32768;

  private:
    // Decodes the picture to its colour planes and converts them to RGBA as
    // libswscale does; false when that fails.
    bool DecodeThroughPlanes(const unsigned char* data, size_t size, int width, int height,
                             int subsampling, unsigned char* rgba);

    void* _handle;
    unsigned char* _file;
    size_t _capacity;
    // Kept from picture to picture for DecodeThroughPlanes: the planes, the
    // RGB rows and the converter.
    unsigned char* _planes = nullptr;
    size_t _planesCapacity = 0;
    unsigned char* _rgb = nullptr;
    size_t _rgbCapacity = 0;
    void* _converter = nullptr;
};
