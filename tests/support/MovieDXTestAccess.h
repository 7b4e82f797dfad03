// Reaches the DirectShow engine's platform objects and staging directory,
// for the test programs that drive the engine directly.
#pragma once

#include <string>

#include "backends/VELMMediaMovieDX.h"

class VELMMediaMovieDXTestAccess {
  public:
    static IAMTimelineObj* Group(const VELMMediaMovieDX& e) { return e._group; }
    static IBaseFilter* Compressor(const VELMMediaMovieDX& e) { return e._compressor; }
    static IBaseFilter* Writer(const VELMMediaMovieDX& e) { return e._writer; }
    static std::string StagingPath(const VELMMediaMovieDX& e) { return e.StagingPath(); }
    static int LastFrame(const VELMMediaMovieDX& e) { return e._lastFrame; }
};
