/*
 * Keeps one process-wide table of planned failures, call counts and version answers, which the
 * setters change and the platform layers read. A layer's call reaches Fails, which counts it,
 * looks up a fault under the same name and decides whether it fires. Names are matched exactly as
 * strings, so a fault under a name no layer asks for does nothing. Each public method takes the
 * one lock for its whole body; the mutex is not recursive, so none of them may call another while
 * holding it.
 */
#include "backends/vfw/VELPlatformFaults.h"

#include <map>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kDefaultVfwVersion = VELPlatformFaults::kDefaultVideoForWindowsVersion;
constexpr uint32_t kDefaultOsMajor = VELPlatformFaults::kDefaultOsMajor;
constexpr uint32_t kDefaultOsMinor = VELPlatformFaults::kDefaultOsMinor;
constexpr uint32_t kDefaultOsBuild = VELPlatformFaults::kDefaultOsBuild;
constexpr uint8_t kWorkstation = VELPlatformFaults::kWorkstation;

// A record is in one of three states: always, pending (one-shot) or neither, which lets calls
// pass. Fails tests always first, so the setters write both flags.
struct Fault {
    int32_t result = 0;
    bool always = false;
    int skip = 0;  // passes left before a one-shot fault fires
    bool pending = false;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Fault> faults;
    std::map<std::string, int> calls;
    uint32_t vfwVersion = kDefaultVfwVersion;
    uint32_t osMajor = kDefaultOsMajor;
    uint32_t osMinor = kDefaultOsMinor;
    uint8_t osProduct = kWorkstation;
};

// Built on first use, which C++ makes thread-safe, so the registry is ready even for a call made
// during static initialisation.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

void VELPlatformFaults::Set(const char* operation, int32_t result) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    Fault& f = r.faults[operation];
    f.result = result;
    f.always = true;
    f.pending = false;
}

void VELPlatformFaults::SetOnce(const char* operation, int32_t result, int skip) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    Fault& f = r.faults[operation];
    f.result = result;
    // Turns off an earlier Set on the same name; otherwise Fails would never reach the pending
    // branch.
    f.always = false;
    f.pending = true;
    f.skip = skip < 0 ? 0 : skip;
}

void VELPlatformFaults::Clear(const char* operation) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.faults.erase(operation);
}

void VELPlatformFaults::Reset() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.faults.clear();
    r.calls.clear();
    r.vfwVersion = kDefaultVfwVersion;
    r.osMajor = kDefaultOsMajor;
    r.osMinor = kDefaultOsMinor;
    r.osProduct = kWorkstation;
}

int VELPlatformFaults::Calls(const char* operation) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.calls.find(operation);
    // Uses find, not operator[], so asking about an operation adds no entry.
    return it == r.calls.end() ? 0 : it->second;
}

bool VELPlatformFaults::Fails(const char* operation, int32_t* result) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.calls[operation];
    auto it = r.faults.find(operation);
    if (it == r.faults.end()) {
        return false;
    }
    Fault& f = it->second;
    bool fail = false;
    if (f.always) {
        fail = true;
    } else if (f.pending) {
        // With skip 2, the first two calls lower it to 1 and 0 and pass, the third fails and
        // clears pending, and the fourth passes.
        if (f.skip > 0) {
            --f.skip;
        } else {
            f.pending = false;
            fail = true;
        }
    }
    // On a passing call *result keeps the caller's value.
    if (fail && result) {
        *result = f.result;
    }
    return fail;
}

void VELPlatformFaults::SetVideoForWindowsVersion(uint32_t answer) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.vfwVersion = answer;
}

uint32_t VELPlatformFaults::VideoForWindowsVersion() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.vfwVersion;
}

void VELPlatformFaults::SetOperatingSystemVersion(uint32_t major, uint32_t minor,
                                                  uint8_t productType) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.osMajor = major;
    r.osMinor = minor;
    r.osProduct = productType;
}

void VELPlatformFaults::OperatingSystemVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                                               uint8_t* productType) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (major)
        *major = r.osMajor;
    if (minor)
        *minor = r.osMinor;
    // The build has no setter, so it stays 19045 whatever major and minor were set to.
    if (build)
        *build = kDefaultOsBuild;
    if (productType)
        *productType = r.osProduct;
}
