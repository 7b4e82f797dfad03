// Sets the pool's thread count for the life of the object and restores the
// default after it: tests of the one-thread behaviour (a frame's failure
// shown by its own call, every frame on disk as soon as it is added) and
// tests that compare one thread with several.
#pragma once

#include "util/VELMMediaThreadPool.h"

namespace velmtest {

class PoolThreads {
  public:
    explicit PoolThreads(int count) { VELMMediaThreadPool::SetThreadCount(count); }
    ~PoolThreads() { VELMMediaThreadPool::SetThreadCount(0); }
    PoolThreads(const PoolThreads&) = delete;
    PoolThreads& operator=(const PoolThreads&) = delete;
};

}  // namespace velmtest
