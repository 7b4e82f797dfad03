// A movie's first video stream opened through the AVI file library, with
// its frames read as DIBs: the fixture of the reading tests that need
// ffmpeg to make or check their movies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

namespace platformtest {

class StreamReaderTest : public ::testing::Test {
  public:
    void SetUp() override {
        VELPlatformFaults::Reset();
        if (!velmtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not installed";
    }
    void TearDown() override {
        Close();
        VELPlatformFaults::Reset();
    }
    HRESULT Open(const std::string& path) {
        const std::u16string name = Wide(path);
        HRESULT hr = AVIFileOpenW(&file, name.c_str(), 0, nullptr);
        if (hr == 0)
            hr = AVIFileGetStream(file, &stream, 0, 0);
        if (hr == 0)
            get = AVIStreamGetFrameOpen(stream, nullptr);
        return hr;
    }
    void Close() {
        if (get)
            AVIStreamGetFrameClose(get);
        if (stream)
            AVIStreamRelease(stream);
        if (file)
            AVIFileRelease(file);
        get = nullptr;
        stream = nullptr;
        file = nullptr;
    }
    // The DIB pixels of the frame, or nothing.
    std::vector<uint8_t> Frame(int index) {
        std::vector<uint8_t> pixels;
        if (const auto* p = static_cast<const uint8_t*>(AVIStreamGetFrame(get, index))) {
            BITMAPINFOHEADER h;
            std::memcpy(&h, p, sizeof(h));
            pixels.assign(p + sizeof(h), p + sizeof(h) + h.biSizeImage);
        }
        return pixels;
    }

    velmtest::TempDir dir;
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    PGETFRAME get = nullptr;
};

}  // namespace platformtest
