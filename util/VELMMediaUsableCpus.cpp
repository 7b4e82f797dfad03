/*
 * Takes the number of CPUs in the calling thread's affinity mask and lowers it to the tightest
 * cgroup quota found. The quota search goes through each line of the process's cgroup list, finds
 * where that hierarchy is mounted, and reads the quota files from the cgroup's own folder up to
 * the top of the mount. In the helpers that return a limit, 0 means "no limit known", so it must
 * not be compared as an ordinary number. Nothing is kept between calls.
 */
#include "util/VELMMediaUsableCpus.h"

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char mark) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, mark))
        parts.push_back(part);
    // getline yields no part after a final mark, so "a," would give just "a"; the empty last part
    // is added here. Empty text gives no parts.
    if (!text.empty() && text.back() == mark)
        parts.emplace_back();
    return parts;
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool HasToken(const std::string& list, const std::string& token) {
    for (const std::string& item : Split(list, ','))
        if (item == token)
            return true;
    return false;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole CPUs for `quota` microseconds in every `period`; 0 for no limit.
int WholeCpus(double quota, double period) {
    // Written as negated comparisons so that NaN is turned away too. A v1 quota of -1, meaning
    // unlimited, also ends here as 0.
    if (!(quota > 0.0) || !(period > 0.0))
        return 0;
    // Rounds up: 150000 over 100000 is 1.5, which counts as 2 CPUs.
    const double cpus = std::ceil(quota / period);
    return cpus < 1.0 ? 1 : cpus > 1e6 ? 1000000 : static_cast<int>(cpus);
}

// cpu.max: "max 100000" or "<quota> <period>".
int LimitOfCpuMax(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    double period = 0.0;
    // Empty text, as from a file that could not be read, fails the extraction and counts as no
    // limit.
    if (!(in >> quota >> period) || quota == "max")
        return 0;
    char* end = nullptr;
    const double value = std::strtod(quota.c_str(), &end);
    return end && *end == '\0' ? WholeCpus(value, period) : 0;
}

// Checks only that each text starts with a number, because these files end in a newline that
// strtod leaves unread.
int LimitOfCfs(const std::string& quotaText, const std::string& periodText) {
    char* end = nullptr;
    const double quota = std::strtod(quotaText.c_str(), &end);
    if (end == quotaText.c_str())
        return 0;
    const double period = std::strtod(periodText.c_str(), &end);
    if (end == periodText.c_str())
        return 0;
    return WholeCpus(quota, period);
}

// Where a cgroup hierarchy is mounted.
struct Mount {
    std::string root;   // the hierarchy's path that the mount shows
    std::string point;  // where it is mounted
};

// The mount of the cgroup2 hierarchy (`controller` empty) or of the v1
// hierarchy that holds `controller`.
bool FindMount(const std::string& mounts, const std::string& controller, Mount* found) {
    std::istringstream in(mounts);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root point options [optional...] - type source super
        std::istringstream fields(line);
        std::vector<std::string> field;
        std::string item;
        while (fields >> item)
            field.push_back(item);
        size_t dash = 0;
        while (dash < field.size() && field[dash] != "-")
            ++dash;
        // Root and mount point need five fields, and the type and source must follow the dash. A
        // line without a dash fails the second test, as `dash` then equals the size.
        if (field.size() < 5 || dash + 3 > field.size())
            continue;
        const std::string& type = field[dash + 1];
        const std::string& super = field[dash + 3 < field.size() ? dash + 3 : dash + 2];
        // A v1 mount names its controllers among the super options, as in "rw,cpu,cpuacct".
        const bool match = controller.empty() ? type == "cgroup2"
                                              : type == "cgroup" && HasToken(super, controller);
        if (match) {
            found->root = field[3];
            found->point = field[4];
            return true;
        }
    }
    return false;
}

// The folders of `path` in the hierarchy mounted at `mount`, from the
// cgroup itself up to the mount's top.
std::vector<std::string> FoldersUp(const Mount& mount, std::string path) {
    // With root "/box" and path "/box/job", the folder below the mount point is "/job".
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0)
        path = path.substr(mount.root.size());
    std::vector<std::string> folders;
    // Path "/a/b" gives the mount point plus "/a/b", then plus "/a", then the mount point alone,
    // which ends the loop.
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        folders.push_back(path.empty() || path == "/" ? mount.point : mount.point + path);
        if (path.empty() || path == "/")
            break;
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    return folders;
}

// Keeps 0 from winning as the lowest number: 0 and 2 give 2.
int Smaller(int a, int b) {
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

}  // namespace

int VELCgroupCpuLimit(const std::string& cgroups, const std::string& mounts,
                      const std::function<std::string(const std::string&)>& readFile) {
    int limit = 0;
    std::istringstream in(cgroups);
    std::string line;
    while (std::getline(in, line)) {
        // id:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Runs to the end of the line, so colons within the path are kept.
        const std::string path = line.substr(second + 1);
        Mount mount;
        if (id == "0" && controllers.empty()) {
            if (!FindMount(mounts, std::string(), &mount))
                continue;
            // A parent's quota binds its children as well, so every level counts.
            for (const std::string& folder : FoldersUp(mount, path))
                limit = Smaller(limit, LimitOfCpuMax(readFile(folder + "/cpu.max")));
        } else if (HasToken(controllers, "cpu")) {
            if (!FindMount(mounts, "cpu", &mount))
                continue;
            for (const std::string& folder : FoldersUp(mount, path))
                limit = Smaller(limit, LimitOfCfs(readFile(folder + "/cpu.cfs_quota_us"),
                                                  readFile(folder + "/cpu.cfs_period_us")));
        }
    }
    return limit;
}

int VELAffinityCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's mask is larger than cpu_set_t, for instance; the caller then falls
    // back on the hardware count.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    return CPU_COUNT(&set);
}

int VELUsableCpuCount() {
    int cpus = VELAffinityCpuCount();
    if (cpus <= 0) {
        // hardware_concurrency may return 0 when the count is unknown.
        const unsigned cores = std::thread::hardware_concurrency();
        cpus = cores == 0 ? 1 : static_cast<int>(cores);
    }
    const int quota = VELCgroupCpuLimit(ReadText("/proc/self/cgroup"),
                                        ReadText("/proc/self/mountinfo"), ReadText);
    // The quota can only lower the count: 8 CPUs with a quota of 2 give 2, while 2 CPUs with a
    // quota of 8 stay 2.
    if (quota > 0 && quota < cpus)
        cpus = quota;
    return cpus < 1 ? 1 : cpus;
}
