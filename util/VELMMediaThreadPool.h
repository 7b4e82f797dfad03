// The one pool of worker threads that the engines of the process share to
// encode and decode frames while the caller goes on with the next one.
//
// Its size is a process-wide setting: the environment variable VELM_THREADS
// read at first use (a whole number; 0, missing or unreadable means the
// CPUs the process may use: its affinity mask and cgroup CPU quota), never
// more than kMaxThreads, and SetThreadCount. With one
// thread the engines do every frame on the caller's thread, exactly as they
// did before there was a pool; nothing is ever queued then.
//
// A child process made by fork() starts with a pool of its own, without
// threads until it submits a job; the work its parent had queued or running
// is not the child's (it is not run there).
//
// When the system lets fewer threads start than the setting asks for (a
// limit on processes or memory), the pool runs on those it could start, and
// with none at all every job on the caller's thread; nothing is thrown.
//
// Jobs run in the order they were submitted, as many at a time as there are
// threads (the helpers of RunParts go before the jobs waiting). A job must not wait for another job
// of the pool (with every thread waiting, nothing would run). Jobs still queued when the process
// ends are run before the pool goes, so whoever waits for one is released.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class VELMMediaThreadPool {
  public:
    // A larger pool would only add memory (frames in flight grow with it)
    // without adding speed: writing the file in order stays on one thread.
    static constexpr int kMaxThreads = 8;

    // The process's pool.
    static VELMMediaThreadPool& Get();

    // The setting: 1 to kMaxThreads.
    static int GetThreadCount();
    // Values above kMaxThreads count as kMaxThreads; 0 or below restores the
    // default (VELM_THREADS, else the usable CPUs). Movies being
    // recorded or read keep the count they started with.
    static void SetThreadCount(int count);
    // The default: the CPUs the process may use, at most kMaxThreads.
    static int DefaultThreadCount();
    // What VELM_THREADS asks for (a whole number, clamped to 1 ..
    // kMaxThreads); 0 when it is not set or not a number, or says 0.
    static int ThreadCountFromText(const char* text);

    // Runs the job on a worker thread. Once the pool has gone (the process
    // is ending), or when no worker could be started, on the caller's
    // thread.
    void Submit(std::function<void()> job);
    // Runs part(0) .. part(parts - 1), each once, on the caller's thread and
    // on up to `helpers` workers at once; returns when every part has run.
    // The caller takes the parts no worker has begun, so it never waits for
    // a worker to become free (jobs may call it); a worker that comes to it
    // late finds nothing left and touches nothing of the caller's.
    void RunParts(int parts, int helpers, const std::function<void(int)>& part);

    VELMMediaThreadPool(const VELMMediaThreadPool&) = delete;
    VELMMediaThreadPool& operator=(const VELMMediaThreadPool&) = delete;

  private:
    VELMMediaThreadPool();
    ~VELMMediaThreadPool();

    // Starts workers up to the setting. Workers are never ended before the
    // pool goes; those above a lowered setting take no jobs. A worker that
    // cannot be started ends the growing for good: the pool keeps the
    // workers it has. Returns how many workers may take jobs.
    int Grow(std::unique_lock<std::mutex>& lock);
    void Work(int number);
    // Around fork(): the lock is held across it, and the child forgets the
    // parent's threads and jobs.
    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    std::mutex _lock;
    // Remade in a child process: threads of the parent may have been waiting
    // on it.
    std::condition_variable* _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _workers;
    int _running;
    // No more workers than this are started (the system refused one).
    int _startable;
    bool _stopping;
};
