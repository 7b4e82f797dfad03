#include "host/VELRecord.h"

namespace {
VELRecord* g_main = nullptr;
}

VELRecord* VELRecord::GetMain() {
    return g_main;
}

void VELRecord::SetMain(VELRecord* record) {
    g_main = record;
}
