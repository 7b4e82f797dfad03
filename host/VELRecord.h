// The host command recorder. A program or a test installs one with SetMain;
// without one, GetMain gives null and nothing is captured or replayed.
#pragma once

#include "host/VELMMediaExport.h"

class VELM_EXPORT VELRecord {
  public:
    enum Mode { None = 0, Capture = 1, Replay = 2 };

    explicit VELRecord(Mode mode = None) : _mode(mode) {}
    virtual ~VELRecord() = default;

    // The installed recorder, or null.
    static VELRecord* GetMain();
    // Installs the recorder (not owned); null removes it.
    static void SetMain(VELRecord* record);

    virtual int IsCapture() const { return _mode == Capture ? 1 : 0; }
    virtual int IsReplay() const { return _mode == Replay ? 1 : 0; }
    void SetMode(Mode mode) { _mode = mode; }

  private:
    Mode _mode;
};
