// A JPEG encoder for frame after frame: its TurboJPEG handle and its working
// buffer stay between calls, so that encoding a frame takes no fresh memory
// (a fresh frame-sized buffer costs page faults, and giving it back makes
// every thread of the process wait for the others' address translations to
// be flushed). The bytes are those of WriteToMemoryJPEGPixelImage.
//
// One thread uses an encoder at a time.
#pragma once

#include <cstddef>

#include "host/VELPixelImage.h"

// Writes the JPEG bytes to the file (created or truncated): 0, or -1 after
// removing what it wrote, when the name is a regular file's. What
// WriteJPEGPixelImage does with the bytes it encoded.
int VELWriteJPEGFile(const char* path, const unsigned char* jpeg, size_t size);

class VELJPEGEncoder {
  public:
    VELJPEGEncoder();
    ~VELJPEGEncoder();
    VELJPEGEncoder(const VELJPEGEncoder&) = delete;
    VELJPEGEncoder& operator=(const VELJPEGEncoder&) = delete;

    // Encodes the image (4:2:0, bottom row first) at the quality: 0, with
    // *data and *size the JPEG, held in the encoder until its next call;
    // -1 (and null, 0) when it cannot.
    int Encode(const VELPixelImage* image, int quality, const unsigned char** data, int* size);
    // Writes the image as a JPEG file, the file WriteJPEGPixelImage writes
    // (and, when that fails, removes as it does): 0, or -1.
    int WriteFile(const VELPixelImage* image, const char* path, int quality);

  private:
    void* _handle;
    unsigned char* _buffer;
    size_t _capacity;
};
