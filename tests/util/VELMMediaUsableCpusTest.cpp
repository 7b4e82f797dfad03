// The CPU quota of the cgroups a process is in, read as the kernel states it
// (cgroup v2 cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us), from the
// process's cgroup up to the top of each hierarchy.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util/VELMMediaUsableCpus.h"

namespace {

// Gives VELCgroupCpuLimit made-up cgroup and mount tables, with a map in place of the kernel's
// control files, so the cases do not depend on the machine they run on. A case names the limit
// expected in whole CPUs, with 0 for no quota. The last test asks the real system instead and
// compares the usable count with the affinity mask.
const char* kMountsV2 =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// In v1 the controllers have separate mounts, so the right one must be found by its controller
// list. The "shared:9" field is optional and missing from the other lines, so fields after it have
// no fixed position; the "-" marks where they begin.
const char* kMountsV1 =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// A container: the hierarchy's /docker/abc shown at the mount point.
const char* kMountsV1Container =
    "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

TEST(UsableCpus, CgroupQuotaTable) {
    struct Case {
        const char* name;
        // Text as in /proc/self/cgroup: id, controllers and path between colons; the v2 line has
        // id 0 and no controllers.
        const char* cgroups;
        const char* mounts;
        // Path to content of the control files; a path not listed reads as empty.
        std::map<std::string, std::string> files;
        int limit;
    };
    // The limit is quota over period, rounded up: 150000 over 100000 is 1.5 and gives 2, 10000
    // over 100000 gives 1. Along a path the smallest limit holds, so 1 in the child beats 4 in its
    // parent. In the container case the mount already shows /docker/abc, so that part is taken off
    // the path and the files lie directly at the mount point.
    const Case cases[] = {
        {"v2 without a limit",
         "0::/user.slice/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}},
         0},
        {"v2 two CPUs",
         "0::/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
         2},
        {"v2 one and a half CPUs round up",
         "0::/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
         2},
        {"v2 a small share is still one CPU",
         "0::/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/app/cpu.max", "10000 100000\n"}},
         1},
        {"v2 a parent's limit counts",
         "0::/box/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/box/app/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/box/cpu.max", "300000 100000\n"}},
         3},
        {"v2 the smallest of the path",
         "0::/box/app\n",
         kMountsV2,
         {{"/sys/fs/cgroup/box/app/cpu.max", "100000 100000\n"},
          {"/sys/fs/cgroup/box/cpu.max", "400000 100000\n"}},
         1},
        {"v2 at the top (a namespace)",
         "0::/\n",
         kMountsV2,
         {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"v2 not mounted", "0::/app\n", kMountsV1, {{"/sys/fs/cgroup/app/cpu.max", "1 1\n"}}, 0},
        {"v1 without a limit",
         "4:cpu,cpuacct:/app\n",
         kMountsV1,
         {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 two and a half CPUs",
         "4:cpu,cpuacct:/app\n",
         kMountsV1,
         {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 container root",
         "4:cpu:/docker/abc\n",
         kMountsV1Container,
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "50000\n"}},
         1},
        {"v1 cpuset alone is no quota",
         "3:cpuset:/app\n",
         kMountsV1,
         {{"/sys/fs/cgroup/cpuset/app/cpu.cfs_quota_us", "100000\n"}},
         0},
        {"nothing readable", "", "", {}, 0},
        {"garbage", "not a cgroup line\n0::\n", "junk\n", {{"/sys/fs/cgroup/cpu.max", "x y\n"}}, 0},
    };
    for (const Case& c : cases) {
        // Stands in for reading from disk and captures the case by reference, which is enough as
        // it is used only within this turn of the loop.
        const auto read = [&c](const std::string& path) {
            auto found = c.files.find(path);
            return found == c.files.end() ? std::string() : found->second;
        };
        EXPECT_EQ(VELCgroupCpuLimit(c.cgroups, c.mounts, read), c.limit) << c.name;
    }
}

TEST(UsableCpus, NoMoreThanTheAffinityMaskAllows) {
    // May be lower than the mask's count when a cgroup quota is tighter, so only the bounds are
    // checked.
    const int usable = VELUsableCpuCount();
    EXPECT_GE(usable, 1);
    const int mask = VELAffinityCpuCount();
    ASSERT_GE(mask, 1);
    EXPECT_LE(usable, mask);
}

}  // namespace
