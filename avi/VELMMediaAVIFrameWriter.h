// The uncompressed frames of one movie on their way to the file: the caller
// fills a buffer (taken from a few that are reused frame after frame) and
// hands it over, and the frames are written one after the other, in the
// order given, on the process's pool, while the caller goes on with the
// next frame. Handing over waits only while `limit` frames are in flight,
// so the memory stays that of `limit` frames.
//
// The first frame that cannot be written is kept with its number and its
// error; the frames after it are not written (the file ends with the frame
// before it). Finish waits until every frame handed over has been written
// or passed over.
//
// With `onCaller`, nothing goes to the pool: each frame is written by the
// call that hands it over, and one buffer serves every frame.
//
// Used from one thread at a time; the writes run on one other thread at a
// time and touch only what the write function touches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class VELMMediaAVIFrameWriter {
  public:
    // What writing one frame did: its error (0 when it was written), the
    // system's error number when a system call failed, and the room the file
    // has left after it.
    struct Outcome {
        int error = 0;
        int systemError = 0;
        uint64_t roomLeft = 0;
    };
    using Write = std::function<Outcome(const unsigned char* bytes, size_t size)>;

    // Where the frames stand.
    struct State {
        int inFlight = 0;       // handed over, not yet written
        int written = 0;        // written
        uint64_t roomLeft = 0;  // after the last frame written
        int failedFrame = -1;   // the first frame that could not be written
        int error = 0;          // and why
        int systemError = 0;
    };

    VELMMediaAVIFrameWriter(size_t frameBytes, int limit, bool onCaller, Write write);
    // Finishes: the frames in flight are written.
    ~VELMMediaAVIFrameWriter();
    VELMMediaAVIFrameWriter(const VELMMediaAVIFrameWriter&) = delete;
    VELMMediaAVIFrameWriter& operator=(const VELMMediaAVIFrameWriter&) = delete;

    size_t FrameBytes() const { return _frameBytes; }
    // The room the file has before the first frame.
    void SetRoomLeft(uint64_t roomLeft);
    // Makes and touches the buffers now, before the first frame needs one:
    // the first on this thread, the others on the pool (nothing with
    // `onCaller`).
    void MakeAhead();
    // A buffer of FrameBytes() for the next frame, waiting while `limit`
    // frames are in flight; null when no memory could be had.
    unsigned char* Take();
    // The buffer taken last, filled, as frame `frame`: written in turn.
    void Give(unsigned char* buffer, int frame);
    // Gives back a buffer taken and not filled.
    void Untake(unsigned char* buffer);
    // Waits until no frame is in flight.
    void Finish();
    State Look() const;

  private:
    // Writes the frames queued until none is left (on the pool, or here).
    void Drain(std::unique_lock<std::mutex>& lock);
    // Has the pool make the buffers up to the limit.
    void StartMaking(std::unique_lock<std::mutex>& lock);
    // Makes the buffers counted in _toMake, on the pool.
    void MakeBuffers();

    const size_t _frameBytes;
    const int _limit;
    const bool _onCaller;
    const Write _write;

    mutable std::mutex _lock;
    std::condition_variable _changed;
    // Every buffer made, and those free now.
    std::vector<std::shared_ptr<unsigned char>> _buffers;
    std::vector<unsigned char*> _free;
    // Buffers the pool is still to make, and is making now.
    size_t _toMake = 0;
    size_t _inMaking = 0;
    // Frames handed over and not yet written, oldest first: the oldest is
    // being written while a drain runs.
    std::deque<std::pair<unsigned char*, int>> _queue;
    bool _draining = false;
    State _state;
};
