// Helpers of the test programs that drive the DirectShow engine directly:
// its platform objects and staging directory reached, and a fixture that
// gives every test its own temporary directory, no faults, the default
// operating system, no ADL_ODT_IN and FFmpeg's compressor category.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backends/VELMMediaMovieDX.h"
#include "backends/dshow/VELDShow.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELTestSeams.h"
#include "support/TestSupport.h"

class VELMMediaMovieDXTestAccess {
  public:
    static IAMTimelineObj* Group(const VELMMediaMovieDX& e) { return e._group; }
    static IBaseFilter* Compressor(const VELMMediaMovieDX& e) { return e._compressor; }
    static IBaseFilter* Writer(const VELMMediaMovieDX& e) { return e._writer; }
    static std::string StagingPath(const VELMMediaMovieDX& e) { return e.StagingPath(); }
    static int LastFrame(const VELMMediaMovieDX& e) { return e._lastFrame; }
    static void FinishStaging(VELMMediaMovieDX& e) { e.FinishStaging(); }
};

class DirectShowEngineTest : public ::testing::Test {
  protected:
    DirectShowEngineTest() : _tmpEnv("TMPDIR", _tmp.path().c_str()), _adl("ADL_ODT_IN", nullptr) {}

    void SetUp() override {
        VELPlatformFaults::Reset();
        velseams::ForgetDirectShowOperatingSystemAnswer();
        VELDSRestoreVideoCompressorCategory();
    }
    void TearDown() override {
        VELPlatformFaults::Reset();
        velseams::ForgetDirectShowOperatingSystemAnswer();
        VELDSRestoreVideoCompressorCategory();
    }

    velmtest::TempDir _tmp;
    velmtest::ScopedEnv _tmpEnv;
    velmtest::ScopedEnv _adl;
};
