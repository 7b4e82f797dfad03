#include "avi/VELMMediaAVIFrameWriter.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/VELMMediaThreadPool.h"

namespace {

// A buffer in the system's ordinary pages. Huge pages would take fewer
// faults, but a huge page that the system has to gather first (memory in
// use by others) stalled the first frames by tens of milliseconds. A new
// buffer's pages are given (and zeroed) by the system at their first touch,
// which for a large frame costs more than converting it: the buffers are
// made and touched ahead (MakeAhead), on the pool, not by the caller.
std::shared_ptr<unsigned char> NewBuffer(size_t bytes) {
    return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(std::malloc(bytes)),
                                          &std::free);
}

}  // namespace

VELMMediaAVIFrameWriter::VELMMediaAVIFrameWriter(size_t frameBytes, int limit, bool onCaller,
                                                 Write write)
    : _frameBytes(frameBytes),
      _limit(onCaller || limit < 1 ? 1 : limit),
      _onCaller(onCaller),
      _write(std::move(write)) {}

void VELMMediaAVIFrameWriter::SetRoomLeft(uint64_t roomLeft) {
    std::lock_guard<std::mutex> hold(_lock);
    _state.roomLeft = roomLeft;
}

void VELMMediaAVIFrameWriter::MakeAhead() {
    std::unique_lock<std::mutex> lock(_lock);
    if (_onCaller || !_buffers.empty() || _toMake + _inMaking > 0)
        return;
    // The first here (the caller is not recording yet), the others on the
    // pool.
    std::shared_ptr<unsigned char> first = NewBuffer(_frameBytes);
    if (!first)
        return;
    std::memset(first.get(), 0, _frameBytes);
    _buffers.push_back(first);
    _free.push_back(first.get());
    StartMaking(lock);
}

void VELMMediaAVIFrameWriter::StartMaking(std::unique_lock<std::mutex>& lock) {
    _toMake = static_cast<size_t>(_limit) - _buffers.size();
    if (_toMake == 0)
        return;
    lock.unlock();
    VELMMediaThreadPool::Get().Submit([this] { MakeBuffers(); });
    lock.lock();
}

VELMMediaAVIFrameWriter::~VELMMediaAVIFrameWriter() {
    Finish();
}

unsigned char* VELMMediaAVIFrameWriter::Take() {
    std::unique_lock<std::mutex> lock(_lock);
    const size_t limit = static_cast<size_t>(_limit);
    // A buffer that the pool has not begun to make is made here rather than
    // waited for.
    _changed.wait(
        lock, [&] { return !_free.empty() || _toMake > 0 || _buffers.size() + _inMaking < limit; });
    if (!_free.empty()) {
        unsigned char* buffer = _free.back();
        _free.pop_back();
        return buffer;
    }
    if (_toMake > 0)
        --_toMake;
    std::shared_ptr<unsigned char> made = NewBuffer(_frameBytes);
    if (!made)
        return nullptr;
    _buffers.push_back(made);
    if (!_onCaller && _buffers.size() == 1)
        StartMaking(lock);
    return made.get();
}

void VELMMediaAVIFrameWriter::MakeBuffers() {
    std::unique_lock<std::mutex> lock(_lock);
    while (_toMake > 0) {
        --_toMake;
        ++_inMaking;
        lock.unlock();
        std::shared_ptr<unsigned char> made = NewBuffer(_frameBytes);
        if (made)
            std::memset(made.get(), 0, _frameBytes);
        lock.lock();
        --_inMaking;
        if (made) {
            _buffers.push_back(made);
            _free.push_back(made.get());
        }
        _changed.notify_all();
    }
}

void VELMMediaAVIFrameWriter::Untake(unsigned char* buffer) {
    std::lock_guard<std::mutex> hold(_lock);
    _free.push_back(buffer);
    _changed.notify_all();
}

void VELMMediaAVIFrameWriter::Give(unsigned char* buffer, int frame) {
    std::unique_lock<std::mutex> lock(_lock);
    _queue.emplace_back(buffer, frame);
    ++_state.inFlight;
    if (_draining)
        return;
    _draining = true;
    if (_onCaller) {
        Drain(lock);
        return;
    }
    lock.unlock();
    VELMMediaThreadPool::Get().Submit([this] {
        std::unique_lock<std::mutex> held(_lock);
        Drain(held);
    });
}

void VELMMediaAVIFrameWriter::Drain(std::unique_lock<std::mutex>& lock) {
    while (!_queue.empty()) {
        const std::pair<unsigned char*, int> next = _queue.front();
        // Once a frame failed, the frames after it are passed over.
        const bool write = _state.failedFrame < 0;
        Outcome outcome;
        if (write) {
            lock.unlock();
            outcome = _write(next.first, _frameBytes);
            lock.lock();
        }
        _queue.pop_front();
        _free.push_back(next.first);
        --_state.inFlight;
        if (write && outcome.error != 0) {
            _state.failedFrame = next.second;
            _state.error = outcome.error;
            _state.systemError = outcome.systemError;
        } else if (write) {
            ++_state.written;
            _state.roomLeft = outcome.roomLeft;
        }
        _changed.notify_all();
    }
    _draining = false;
    _changed.notify_all();
}

void VELMMediaAVIFrameWriter::Finish() {
    std::unique_lock<std::mutex> lock(_lock);
    _changed.wait(lock,
                  [this] { return _queue.empty() && !_draining && _toMake + _inMaking == 0; });
}

VELMMediaAVIFrameWriter::State VELMMediaAVIFrameWriter::Look() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _state;
}
