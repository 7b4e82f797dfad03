// Jobs of one engine on the process's pool, whose results the engine takes
// back in the order it gave the jobs: frames are encoded or decoded side by
// side and written or handed out one after the other. The engine owns the
// queue and uses it from one thread at a time; the jobs touch nothing but
// what they carry.
//
// The queue is bounded by the engine: it asks Full() before adding, and
// takes the oldest result first (waiting for it) when the queue is full, so
// the memory of the frames in flight stays about two frames per thread.
//
// R must be movable and free what it holds when destroyed: results nobody
// takes (the queue is cleared or destroyed) are waited for and dropped.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "util/VELMMediaThreadPool.h"

template <class R>
class VELMMediaJobQueue {
  public:
    // The limit: how many results may wait at once, at least 1.
    explicit VELMMediaJobQueue(int limit) : _limit(limit < 1 ? 1 : limit) {}
    ~VELMMediaJobQueue() { Clear(); }
    VELMMediaJobQueue(const VELMMediaJobQueue&) = delete;
    VELMMediaJobQueue& operator=(const VELMMediaJobQueue&) = delete;

    int Limit() const { return _limit; }
    int Size() const { return static_cast<int>(_results.size()); }
    bool Empty() const { return _results.empty(); }
    bool Full() const { return Size() >= _limit; }

    // Hands the job to the pool.
    void Push(std::function<R()> job) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        _results.push_back(task->get_future());
        VELMMediaThreadPool::Get().Submit([task] { (*task)(); });
    }
    // True when the oldest result is there (no waiting).
    bool FrontReady() const {
        return !_results.empty() &&
               _results.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits until the oldest result is there. The queue must not be empty.
    void WaitFront() const { _results.front().wait(); }
    // The oldest result, waiting for it. The queue must not be empty.
    R Pop() {
        std::future<R> front = std::move(_results.front());
        _results.pop_front();
        return front.get();
    }
    // Waits for every job and drops the results.
    void Clear() {
        while (!_results.empty())
            Pop();
    }

  private:
    int _limit;
    std::deque<std::future<R>> _results;
};
