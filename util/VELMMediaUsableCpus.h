// How many CPUs this process may run on at once: the CPUs of its affinity
// mask, fewer when a cgroup CPU quota (cgroup v2 cpu.max, or v1
// cpu.cfs_quota_us over cpu.cfs_period_us) allows less time than that. A
// container limited to two CPUs or a program started under `taskset -c 3,4`
// gets 2, not the machine's count.
#pragma once

#include <functional>
#include <string>

// The CPUs the process may use, at least 1.
int VELUsableCpuCount();

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read.
int VELAffinityCpuCount();

// The smallest CPU quota of the cgroups the process is in and their
// parents, rounded up to whole CPUs; 0 when none is set. `cgroups` is the
// text of /proc/self/cgroup, `mounts` that of /proc/self/mountinfo, and
// `readFile` gives a file's text (empty when it cannot be read).
int VELCgroupCpuLimit(const std::string& cgroups, const std::string& mounts,
                      const std::function<std::string(const std::string&)>& readFile);
