// Frames, files and probes shared by the platform layer tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/vfw/VELVfw.h"

namespace platformtest {

// A 24-bit DIB (rows padded to 4 bytes, bottom row first) of a smooth picture
// that changes with the frame number; its top eighth is pure red and its
// bottom eighth pure blue, so that a flipped picture cannot pass.
std::vector<uint8_t> MakeDib(int width, int height, int frame);
// The BGR pixel at (x, y), y counted from the top of the picture.
const uint8_t* DibPixel(const std::vector<uint8_t>& dib, int width, int height, int x, int y);
double MeanAbsDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

BITMAPINFOHEADER Rgb24Header(int width, int height);
std::u16string Wide(const std::string& text);

// Records `frames` frames through the AVI file library as the engines do.
// Returns 0 or the first failing platform result.
HRESULT RecordMovie(const std::string& path, uint32_t fourcc, int width, int height, int frames,
                    int rate, const AVICOMPRESSOPTIONS* options = nullptr,
                    int64_t* bytesReported = nullptr);

struct Probe {
    bool ok = false;
    std::string codec;
    std::string format;
    int width = 0;
    int height = 0;
    std::string rate;  // "25/1"
    int frames = 0;    // decoded frames
};
// ffprobe's view of the first video stream (frames counted by decoding).
Probe ProbeMovie(const std::string& path);

// Whether the installed ffmpeg program has the encoder of that name.
bool HaveEncoder(const std::string& name);

// The file's frames decoded by ffmpeg as packed RGB rows, top row first.
std::vector<uint8_t> FfmpegDecodeRgb(const std::string& path, int* frames, int width, int height);

}  // namespace platformtest
