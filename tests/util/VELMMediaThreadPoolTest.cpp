// The process's pool and the ordered job queue the engines use on it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/VELTestSeams.h"
#include "support/PoolThreads.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"
#include "util/VELMMediaUsableCpus.h"

namespace {

// Drives the thread pool and the job queue with small jobs that note which thread ran them, and
// checks counts, order and the setting from those notes. Tests that need a given number of threads
// hold a PoolThreads object for their scope. Checks under a limit on thread starts, or with a
// changed CPU mask and environment, run in a forked child instead, which reports through its exit
// status, so the test process keeps its own pool and settings.
TEST(ThreadPool, ThreadCountFromTheEnvironmentText) {
    struct Case {
        const char* text;
        int count;
    };
    // A number above the limit is lowered to it ("9" and "64" give 8), but text that is no
    // positive whole number gives 0, and so does one too long to hold. Trailing letters spoil the
    // whole text: "3x" is 0, not 3.
    const Case cases[] = {
        {nullptr, 0}, {"", 0},  {"1", 1},  {"4", 4},   {"8", 8},  {"9", 8},
        {"64", 8},    {"0", 0}, {"-3", 0}, {"abc", 0}, {"3x", 0}, {"99999999999999999999", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VELMMediaThreadPool::ThreadCountFromText(c.text), c.count)
            << (c.text ? c.text : "(null)");
}

TEST(ThreadPool, TheSettingIsClampedAndZeroRestoresTheDefault) {
    // The value is compared again after SetThreadCount(0), so the test needs the default to be in
    // force when it starts.
    const int original = VELMMediaThreadPool::GetThreadCount();
    EXPECT_GE(original, 1);
    EXPECT_LE(original, VELMMediaThreadPool::kMaxThreads);
    VELMMediaThreadPool::SetThreadCount(3);
    EXPECT_EQ(VELMMediaThreadPool::GetThreadCount(), 3);
    VELMMediaThreadPool::SetThreadCount(100);
    EXPECT_EQ(VELMMediaThreadPool::GetThreadCount(), VELMMediaThreadPool::kMaxThreads);
    VELMMediaThreadPool::SetThreadCount(0);
    EXPECT_EQ(VELMMediaThreadPool::GetThreadCount(), original);
    const int defaultCount = VELMMediaThreadPool::DefaultThreadCount();
    EXPECT_GE(defaultCount, 1);
    EXPECT_LE(defaultCount, VELMMediaThreadPool::kMaxThreads);
}

TEST(ThreadPool, JobsRunOnOtherThreads) {
    velmtest::PoolThreads pool(4);
    // The queue has a place for each of the 16 jobs, so no push meets a full queue.
    VELMMediaJobQueue<std::thread::id> queue(16);
    for (int i = 0; i < 16; ++i)
        queue.Push([] { return std::this_thread::get_id(); });
    std::set<std::thread::id> ids;
    while (!queue.Empty())
        ids.insert(queue.Pop());
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    // One id is enough, since a single quick worker may take all 16 jobs; only the upper bound
    // depends on the setting.
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 4u);
}

TEST(ThreadPool, ResultsComeInTheOrderOfTheJobsNotOfTheirEnd) {
    velmtest::PoolThreads pool(2);
    // Job 0 cannot end before job 1 has.
    std::promise<void> secondDone;
    std::shared_future<void> second = secondDone.get_future().share();
    VELMMediaJobQueue<int> queue(2);
    // Job 0 holds one worker until job 1 has run, so the pool needs two threads here; with one
    // worker taking the jobs in order, the first Pop would wait forever.
    queue.Push([second] {
        second.wait();
        return 0;
    });
    queue.Push([&secondDone] {
        secondDone.set_value();
        return 1;
    });
    EXPECT_TRUE(queue.Full());
    EXPECT_EQ(queue.Pop(), 0);
    EXPECT_EQ(queue.Pop(), 1);
    EXPECT_TRUE(queue.Empty());
}

TEST(ThreadPool, ALoweredSettingRunsNoMoreJobsAtOnce) {
    {
        // Workers for eight exist from here on.
        velmtest::PoolThreads eight(8);
        // Eight jobs are run only to bring the pool up to its larger size; their results are of no
        // interest.
        VELMMediaJobQueue<int> warm(8);
        for (int i = 0; i < 8; ++i)
            warm.Push([] { return 0; });
        warm.Clear();
    }
    velmtest::PoolThreads two(2);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    VELMMediaJobQueue<int> queue(64);
    for (int i = 0; i < 64; ++i) {
        queue.Push([&running, &most] {
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen, so the loop ends once another job has stored as much: with now 2 and seen 1, a
            // rival's 2 makes seen 2 and nothing is written.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Volatile keeps the loop from being optimized away; the jobs must last long enough to
            // overlap, or a pool running too many at once would go unnoticed.
            volatile unsigned spin = 0;
            for (int k = 0; k < 20000; ++k)
                spin = spin + static_cast<unsigned>(k);
            --running;
            return 0;
        });
    }
    // The jobs hold references to running and most, and most is read next, so the test relies on
    // Clear returning only when no job is left running.
    queue.Clear();
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
}

TEST(ThreadPool, TwoOwnersAtOnce) {
    velmtest::PoolThreads pool(4);
    // Each owner has a queue of its own and shares only the pool with the other, so a result that
    // reached the wrong queue would change both sums.
    auto owner = [](int base) {
        VELMMediaJobQueue<int> queue(8);
        long sum = 0;
        for (int i = 0; i < 500; ++i) {
            // Keeps at most 8 jobs in flight by taking the oldest result before the next push; the
            // loop after this one drains the rest.
            if (queue.Full())
                sum += queue.Pop();
            queue.Push([base, i] { return base + i; });
        }
        while (!queue.Empty())
            sum += queue.Pop();
        return sum;
    };
    std::future<long> a = std::async(std::launch::async, owner, 0);
    std::future<long> b = std::async(std::launch::async, owner, 1000);
    // The numbers 0 to 499 add up to 124750; the second owner's base adds 1000 for each of its 500
    // jobs, which gives 624750.
    EXPECT_EQ(a.get(), 499L * 500 / 2);
    EXPECT_EQ(b.get(), 499L * 500 / 2 + 1000L * 500);
}

TEST(ThreadPool, RunPartsRunsEveryPartOnceOnTheCallerAndFreeWorkers) {
    velmtest::PoolThreads pool(4);
    for (const int parts : {1, 2, 7, 64}) {
        // Covers no helpers at all, and more helpers than the pool has threads or the call has
        // parts.
        for (const int helpers : {0, 1, 3, 8}) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(parts));
            std::mutex lock;
            std::set<std::thread::id> ids;
            VELMMediaThreadPool::Get().RunParts(parts, helpers, [&](int part) {
                ++runs[static_cast<size_t>(part)];
                // Parts may run at the same time: the counters are atomic, but the set needs the
                // lock.
                std::lock_guard<std::mutex> hold(lock);
                ids.insert(std::this_thread::get_id());
            });
            for (int i = 0; i < parts; ++i)
                ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1)
                    << parts << " parts, " << helpers << " helpers, part " << i;
            // The caller and at most the helpers asked for.
            EXPECT_LE(ids.size(), static_cast<size_t>(std::min(helpers, parts - 1) + 1));
        }
    }
}

// With every worker held by a job that waits, the caller runs every part
// itself and returns; the helpers it asked for run later and touch nothing.
TEST(ThreadPool, RunPartsDoesNotWaitForBusyWorkers) {
    velmtest::PoolThreads pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    VELMMediaJobQueue<int> busy(2);
    for (int i = 0; i < 2; ++i) {
        // The future is captured by value, so each job waits on its own copy; holding is shared
        // and tells the test when a worker is taken.
        busy.Push([released, &holding] {
            ++holding;
            released.wait();
            return 0;
        });
    }
    // RunParts may be called only once both workers are inside their jobs; earlier, a free worker
    // could take a part and the check of the ids would fail.
    while (holding.load() < 2)
        std::this_thread::yield();
    std::set<std::thread::id> ids;
    {
        // Plain ints and no lock are enough because the caller alone should run the parts. The
        // vector ends with this block, before the workers are released, so the late helpers start
        // when it is already gone.
        std::vector<int> seen(16, 0);
        VELMMediaThreadPool::Get().RunParts(16, 2, [&](int part) {
            ++seen[static_cast<size_t>(part)];
            ids.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(seen, std::vector<int>(16, 1));
    }
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    // Must come before Clear, which would otherwise wait for jobs that cannot end.
    release.set_value();
    busy.Clear();
    // The late helpers have gone through the pool without a part.
    VELMMediaJobQueue<int> after(1);
    after.Push([] { return 7; });
    EXPECT_EQ(after.Pop(), 7);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string. The same function serves as the reader
// handed to VELCgroupCpuLimit.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `body` in a child process, whose pool starts without threads, and
// gives its exit status (0 when every check in it held). The pool keeps
// what the system refused for the rest of a process; the child's ends with
// it.
template <typename Body>
int InChild(Body body) {
    const pid_t child = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise run or be printed twice.
    if (child == 0)
        _exit(body());
    int status = 0;
    // A failed fork or wait, or a child ended by a signal, gives -1, which no caller takes for
    // success.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Every job and every part runs, on the caller's thread and on at most
// `workers` others.
int RunsOnAtMost(int workers) {
    // Asks for more threads than the tests let start, so that the limit on starts is what decides.
    // The results 10 to 13 tell which check failed.
    VELMMediaThreadPool::SetThreadCount(8);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::thread::id> ids;
    std::atomic<int> jobsRun{0};
    VELMMediaJobQueue<int> queue(32);
    for (int i = 0; i < 32; ++i) {
        queue.Push([&, i] {
            // The short sleep makes the jobs overlap, so that more than one worker gets a share of
            // them.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> hold(lock);
            ids.insert(std::this_thread::get_id());
            ++jobsRun;
            return i;
        });
    }
    for (int i = 0; i < 32; ++i) {
        if (queue.Pop() != i)
            return 10;  // out of order
    }
    std::vector<int> partsRun(40, 0);
    VELMMediaThreadPool::Get().RunParts(40, 7, [&](int part) {
        std::lock_guard<std::mutex> hold(lock);
        ids.insert(std::this_thread::get_id());
        ++partsRun[part];
    });
    for (int count : partsRun) {
        if (count != 1)
            return 11;
    }
    if (jobsRun != 32)
        return 12;
    // The caller may run jobs and parts too and is not counted; with workers 0 the set must then
    // be empty.
    ids.erase(caller);
    return static_cast<int>(ids.size()) <= workers ? 0 : 13;
}

class ThreadStarts : public ::testing::Test {
  protected:
    // Restores the parent's value only; what a child set was in its own copy of the memory.
    void TearDown() override { velseams::SetPoolThreadStarts(-1); }
};

TEST_F(ThreadStarts, NoThreadToStartRunsEverythingOnTheCaller) {
    EXPECT_EQ(InChild([] {
                  velseams::SetPoolThreadStarts(0);
                  return RunsOnAtMost(0);
              }),
              0);
}

TEST_F(ThreadStarts, ThePoolRunsOnTheThreadsItCouldStart) {
    for (const int startable : {1, 2, 5}) {
        EXPECT_EQ(InChild([startable] {
                      velseams::SetPoolThreadStarts(startable);
                      return RunsOnAtMost(startable);
                  }),
                  0)
            << startable << " threads startable";
    }
}

// The default follows the CPUs the process may run on; VELM_THREADS, when
// given, still decides.
TEST_F(ThreadStarts, TheDefaultIsTheCpusTheProcessMayUse) {
    // With two CPUs or fewer, narrowing the mask to two would change nothing.
    if (VELAffinityCpuCount() < 3)
        GTEST_SKIP() << "fewer than 3 CPUs to choose 2 of";
    const int quota = VELCgroupCpuLimit(ReadText("/proc/self/cgroup"),
                                        ReadText("/proc/self/mountinfo"), ReadText);
    // A cgroup quota below two CPUs still wins over the mask: a quota of 1 gives 1, while none (0)
    // or 4 gives 2.
    const int expected = quota > 0 && quota < 2 ? quota : 2;
    EXPECT_EQ(InChild([expected] {
                  cpu_set_t set;
                  CPU_ZERO(&set);
                  if (sched_getaffinity(0, sizeof set, &set) != 0)
                      return 20;
                  // The first two CPUs the process has.
                  cpu_set_t two;
                  CPU_ZERO(&two);
                  // Picks from the CPUs the process really has, as it may not be allowed CPU 0 or
                  // 1: with CPUs 4 to 7 it takes 4 and 5.
                  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
                      if (CPU_ISSET(cpu, &set)) {
                          CPU_SET(cpu, &two);
                          ++taken;
                      }
                  }
                  if (sched_setaffinity(0, sizeof two, &two) != 0)
                      return 21;
                  unsetenv("VELM_THREADS");
                  VELMMediaThreadPool::SetThreadCount(0);
                  if (VELMMediaThreadPool::GetThreadCount() != expected)
                      return 22;
                  // Five is more than the two CPUs left in the mask, so this count can only come
                  // from the variable.
                  setenv("VELM_THREADS", "5", 1);
                  VELMMediaThreadPool::SetThreadCount(0);
                  if (VELMMediaThreadPool::GetThreadCount() != 5)
                      return 23;
                  return 0;
              }),
              0);
}

}  // namespace
