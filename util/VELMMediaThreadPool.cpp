#include "util/VELMMediaThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <memory>
#include <new>
#include <system_error>

#include "host/VELTestSeams.h"
#include "util/VELMMediaUsableCpus.h"

std::atomic<int> velseams::g_poolThreadStarts{-1};

namespace {

// 0: not read yet.
std::atomic<int> gThreadCount{0};

int Clamp(long count) {
    if (count < 1)
        return 1;
    if (count > VELMMediaThreadPool::kMaxThreads)
        return VELMMediaThreadPool::kMaxThreads;
    return static_cast<int>(count);
}

int CountFromEnvironment() {
    const int asked = VELMMediaThreadPool::ThreadCountFromText(std::getenv("VELM_THREADS"));
    return asked > 0 ? asked : VELMMediaThreadPool::DefaultThreadCount();
}

}  // namespace

int VELMMediaThreadPool::ThreadCountFromText(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value <= 0)
        return 0;
    return Clamp(value);
}

int VELMMediaThreadPool::DefaultThreadCount() {
    return Clamp(VELUsableCpuCount());
}

int VELMMediaThreadPool::GetThreadCount() {
    int count = gThreadCount.load(std::memory_order_acquire);
    if (count == 0) {
        // Two first readers agree on the value; whichever stores it wins.
        int expected = 0;
        count = CountFromEnvironment();
        if (!gThreadCount.compare_exchange_strong(expected, count, std::memory_order_acq_rel))
            count = expected;
    }
    return count;
}

void VELMMediaThreadPool::SetThreadCount(int count) {
    gThreadCount.store(count <= 0 ? CountFromEnvironment() : Clamp(count),
                       std::memory_order_release);
}

VELMMediaThreadPool& VELMMediaThreadPool::Get() {
    static VELMMediaThreadPool pool;
    return pool;
}

VELMMediaThreadPool::VELMMediaThreadPool()
    : _wake(new std::condition_variable()), _running(0), _startable(INT_MAX), _stopping(false) {
    pthread_atfork(&VELMMediaThreadPool::BeforeFork, &VELMMediaThreadPool::AfterForkInParent,
                   &VELMMediaThreadPool::AfterForkInChild);
}

void VELMMediaThreadPool::BeforeFork() {
    Get()._lock.lock();
}

void VELMMediaThreadPool::AfterForkInParent() {
    Get()._lock.unlock();
}

void VELMMediaThreadPool::AfterForkInChild() {
    VELMMediaThreadPool& pool = Get();
    // The parent's threads do not exist here: their objects are left alone
    // (neither joined nor destroyed), and their jobs are not this process's.
    new std::vector<std::thread>(std::move(pool._workers));
    pool._workers.clear();
    pool._running = 0;
    pool._startable = INT_MAX;
    new std::deque<std::function<void()>>(std::move(pool._jobs));
    pool._jobs.clear();
    pool._wake = new std::condition_variable();
    pool._lock.unlock();
}

VELMMediaThreadPool::~VELMMediaThreadPool() {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _stopping = true;
    }
    _wake->notify_all();
    for (std::thread& worker : _workers) {
        if (worker.joinable())
            worker.join();
    }
}

namespace {

// A new thread, as std::thread makes it; the test seam may refuse it as the
// system refuses one past its limit on processes.
std::thread StartThread(void (VELMMediaThreadPool::*work)(int), VELMMediaThreadPool* pool,
                        int number) {
    int starts = velseams::g_poolThreadStarts.load();
    while (starts >= 0) {
        if (starts == 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start refused");
        if (velseams::g_poolThreadStarts.compare_exchange_weak(starts, starts - 1))
            break;
    }
    return std::thread(work, pool, number);
}

}  // namespace

int VELMMediaThreadPool::Grow(std::unique_lock<std::mutex>&) {
    const int wanted = GetThreadCount();
    while (_running < wanted && _running < _startable) {
        try {
            _workers.reserve(_workers.size() + 1);
            _workers.push_back(StartThread(&VELMMediaThreadPool::Work, this, _running));
        } catch (const std::system_error&) {
            _startable = _running;
        } catch (const std::bad_alloc&) {
            _startable = _running;
        }
        if (_running == _startable)
            break;
        ++_running;
    }
    return std::min(_running, wanted);
}

void VELMMediaThreadPool::Submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(_lock);
    if (_stopping) {
        lock.unlock();
        job();
        return;
    }
    if (Grow(lock) == 0) {
        // No worker to run it: the caller does.
        lock.unlock();
        job();
        return;
    }
    try {
        _jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        lock.unlock();
        job();
        return;
    }
    // One worker is enough while they all may take jobs; after the setting
    // went down, the one woken could be one that may not, so all look.
    const bool all = _running > GetThreadCount();
    lock.unlock();
    if (all)
        _wake->notify_all();
    else
        _wake->notify_one();
}

namespace {

// What the caller of RunParts and its helpers share; it outlives the call
// for the helpers that start after it.
struct Parts {
    std::atomic<int> next{0};
    int count = 0;
    const std::function<void(int)>* part = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    int done = 0;

    // Runs parts until none is left.
    void Take() {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            (*part)(i);
            std::lock_guard<std::mutex> hold(lock);
            if (++done == count)
                finished.notify_all();
        }
    }
};

}  // namespace

void VELMMediaThreadPool::RunParts(int parts, int helpers, const std::function<void(int)>& part) {
    if (parts <= 0)
        return;
    helpers = std::min(helpers, parts - 1);
    if (helpers <= 0) {
        for (int i = 0; i < parts; ++i)
            part(i);
        return;
    }
    std::shared_ptr<Parts> shared;
    try {
        shared = std::make_shared<Parts>();
    } catch (const std::bad_alloc&) {
        for (int i = 0; i < parts; ++i)
            part(i);
        return;
    }
    shared->count = parts;
    shared->part = &part;
    {
        std::unique_lock<std::mutex> lock(_lock);
        if (!_stopping) {
            // Before the jobs waiting: the caller waits for these. Without
            // a worker the caller takes every part itself.
            helpers = std::min(helpers, Grow(lock));
            try {
                for (int i = 0; i < helpers; ++i)
                    _jobs.emplace_front([shared] { shared->Take(); });
            } catch (const std::bad_alloc&) {
                // Fewer helpers; the caller takes what they leave.
            }
        }
    }
    _wake->notify_all();
    shared->Take();
    std::unique_lock<std::mutex> lock(shared->lock);
    shared->finished.wait(lock, [&] { return shared->done == shared->count; });
}

void VELMMediaThreadPool::Work(int number) {
    // A worker woken for a job does not take the processor from the thread
    // that woke it (the caller's render loop, which has handed a frame over
    // and is about to return): as a batch thread it waits for its turn. On
    // a busy machine the caller otherwise sat behind the worker's whole
    // encode or write, milliseconds, on the frame it had just handed over.
    sched_param batch{};
    batch.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        // Workers at or above the setting (it went down) sleep until it
        // grows again or the pool goes.
        _wake->wait(lock, [this, number] {
            return _stopping || (!_jobs.empty() && number < GetThreadCount());
        });
        if (_jobs.empty())
            return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(_jobs.front());
        _jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}
