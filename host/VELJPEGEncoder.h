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

  private:
    void* _handle;
    unsigned char* _buffer;
    size_t _capacity;
};
