// The window style of the sibling video library's dialogs.
#pragma once

#include <cstdint>

namespace velmvideo {

// A captioned window with a system menu (WS_CAPTION | WS_SYSMENU).
constexpr uint32_t kDialogStyle = 0x00C80000;

}  // namespace velmvideo
