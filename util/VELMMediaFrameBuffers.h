// Frame-sized buffers for the copies of a caller's pixels that an engine
// keeps while the pool encodes them, and the copy itself.
//
// The copy is the one thing the caller's thread does per pixel, so what it
// costs bounds the whole recording. Fresh memory is the dear part: the
// system zeroes each page of a new buffer at its first touch, which for a
// 1920x1080 RGBA frame costs more than the copy. So an engine takes its
// buffers back frame after frame (Take / Give); the few it needs at the
// start of a movie come in transparent huge pages where that wastes little,
// and are touched in advance on the pool (idle then), not by the caller.
//
// One engine's buffers are used from one thread at a time; a buffer may be
// released (its last reference dropped) on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <class R>
class VELMMediaJobQueue;

class VELMMediaFrameBuffers {
  public:
    using Buffer = std::shared_ptr<unsigned char>;

    // At most `keep` buffers are made for one size, and at most `keep`
    // spares held. With `ahead`, up to that many buffers beyond the one
    // taken are made and touched on the pool whenever Take finds no spare.
    VELMMediaFrameBuffers(int keep, int ahead);
    // Waits for the buffers being made in advance; the spares are released
    // on the pool.
    ~VELMMediaFrameBuffers();
    VELMMediaFrameBuffers(const VELMMediaFrameBuffers&) = delete;
    VELMMediaFrameBuffers& operator=(const VELMMediaFrameBuffers&) = delete;

    // A buffer of `bytes`: a spare, else a new one; null when there is no
    // memory. The spares are of the size last asked for (asking for another
    // size releases them).
    Buffer Take(size_t bytes);
    // A buffer of `bytes` back for a later Take; released when it is not of
    // the size last asked for, or beyond the spares kept.
    void Give(Buffer buffer, size_t bytes);

    // A new buffer of the size, in huge pages when that wastes little.
    static Buffer Allocate(size_t bytes);
    // memcpy, for copies that `readers` pool threads encode from; large ones
    // with stores that bypass the caches (the copy is read by another
    // thread, later: caching it on the way only evicts what this thread
    // and the encoders read).
    static void Copy(unsigned char* to, const unsigned char* from, size_t bytes, int readers);

  private:
    size_t _bytes = 0;
    size_t _keep;
    size_t _ahead;
    // Buffers made for this size so far, here and in advance.
    size_t _made = 0;
    std::vector<Buffer> _spares;
    // Made in advance on the pool, oldest first.
    std::unique_ptr<VELMMediaJobQueue<Buffer>> _early;
};
