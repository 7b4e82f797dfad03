#include "host/VELRecord.h"

#include <atomic>

namespace {
// Every codec asks for it when it is made, on whatever thread.
std::atomic<VELRecord*> g_main{nullptr};
}  // namespace

VELRecord* VELRecord::GetMain() {
    return g_main.load();
}

void VELRecord::SetMain(VELRecord* record) {
    g_main.store(record);
}
