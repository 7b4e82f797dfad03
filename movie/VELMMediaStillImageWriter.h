// Writes the numbered JPEG stills of the still-image engine. With one pool
// thread each still is written by the call that hands it over, as it always
// was. With more, the call copies the pixels (into a buffer it reuses) and
// the still is encoded and written on the pool (about two stills per thread
// in flight; a call waits when that many are), and a still that could not be
// written is reported by the next call or by Finish. The files are the same
// either way.
#pragma once

#include <memory>

#include "host/VELString.h"

template <class R>
class VELMMediaJobQueue;
class VELMMediaFrameBuffers;

class VELMMediaStillImageWriter {
  public:
    VELMMediaStillImageWriter();
    // Waits for the stills in flight.
    ~VELMMediaStillImageWriter();
    VELMMediaStillImageWriter(const VELMMediaStillImageWriter&) = delete;
    VELMMediaStillImageWriter& operator=(const VELMMediaStillImageWriter&) = delete;

    // Writes width x height pixels of the format (VELPixelImage's 2 or 3) to
    // the file at the quality. 0, or -1 when this still (one thread) or one
    // handed over before it (more threads) could not be written.
    int Write(const unsigned char* pixels, int width, int height, int format, const VELString& file,
              int quality);
    // Waits for every still in flight: 0, or -1 when one of them could not be
    // written and no call has said so yet.
    int Finish();

  private:
    struct Written;

    // Takes the results that are there (all of them with wait) and keeps
    // whether one failed.
    void Collect(bool wait);
    // Keeps whether the still failed, and its copy for a later one.
    void Take(Written written);

    int _threads;
    bool _failed;
    std::unique_ptr<VELMMediaJobQueue<Written>> _writes;
    // The copies of the stills in flight, reused still after still.
    std::unique_ptr<VELMMediaFrameBuffers> _copies;
};
