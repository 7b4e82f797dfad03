// Reads the numbered JPEG stills of the still-image engine. Frame n of a
// series is looked for under two names: n with at least two digits
// ("shot_03.jpg", the name reading has always used) and then n as recording
// writes it ("shot_3.jpg"); from frame 10 on the two are one name.
//
// Stills read in order (each frame the one after the frame before) are read
// ahead on the pool when it has more than one thread: about two stills per
// thread are read and decoded while the caller works on the one before, each
// pool thread with a decoder it keeps. A frame asked for out of order drops
// what was read ahead and is read on the caller's thread, as every frame is
// with one thread. The pictures are the same either way.
#pragma once

#include <memory>
#include <string>

#include "host/VELJPEGDecoder.h"
#include "host/VELString.h"

template <class R>
class VELMMediaJobQueue;

class VELMMediaStillImageReader {
  public:
    // The series of the names that begin with the base, then "_" and the
    // number, and end with the extension (with its dot).
    VELMMediaStillImageReader(const VELString& base, const VELString& extension);
    // Waits for the stills being read ahead and drops them.
    ~VELMMediaStillImageReader();
    VELMMediaStillImageReader(const VELMMediaStillImageReader&) = delete;
    VELMMediaStillImageReader& operator=(const VELMMediaStillImageReader&) = delete;

    // Whether the reader reads that series.
    bool Reads(const VELString& base, const VELString& extension) const;
    // The still of the frame as RGBA pixels (alpha 255, bottom row first) in
    // a block from malloc that the caller frees, of *width x *height; null
    // when neither of its names is a still that decodes.
    unsigned char* Read(int frame, int* width, int* height);

    struct Still;

  private:
    // The file name of the frame, with two digits at least or as written.
    std::string NameOf(int frame, bool twoDigits) const;
    // Reads the frame under its two names (the first one first) with the
    // decoder given; a pool thread's job calls it with what it carries.
    static Still ReadStill(int frame, const std::string& twoDigits, const std::string& written,
                           VELJPEGDecoder* decoder);
    // Reads the frame on the caller's thread.
    Still ReadHere(int frame);
    // Hands frames to the pool, from the next one not yet handed over,
    // until the queue is full.
    void ReadAhead();

    std::string _base;
    std::string _extension;
    int _threads;
    // The frame that, asked for next, is a read in order.
    int _next;
    // The next frame to hand to the pool.
    int _aheadNext;
    std::unique_ptr<VELMMediaJobQueue<Still>> _ahead;
    // The caller's thread's decoder.
    VELJPEGDecoder _decoder;
};
