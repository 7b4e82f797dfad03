// Builders of small AVI files, byte by byte, for the reader's tests: chunks,
// lists and the header records, so that a test states exactly which layout it
// feeds the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace avitest {

using Bytes = std::vector<uint8_t>;

using velmtest::Put16;
using velmtest::Put32;
using velmtest::PutCode;
inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A data chunk: code, size, contents, pad byte when odd. `declared` replaces
// the size field when given.
inline Bytes Chunk(const char* code, const Bytes& data, int64_t declared = -1) {
    Bytes b;
    PutCode(b, code);
    Put32(b, declared >= 0 ? static_cast<uint32_t>(declared) : static_cast<uint32_t>(data.size()));
    Append(b, data);
    if (data.size() % 2)
        b.push_back(0);
    return b;
}

// A container ("RIFF" or "LIST") holding the given bytes; `declared`
// replaces the size field (0 and 0xFFFFFFFF as writers to pipes leave them).
inline Bytes Container(const char* word, const char* type, const Bytes& contents,
                       int64_t declared = -1) {
    Bytes b;
    PutCode(b, word);
    Put32(b, declared >= 0 ? static_cast<uint32_t>(declared)
                           : static_cast<uint32_t>(contents.size() + 4));
    PutCode(b, type);
    Append(b, contents);
    return b;
}
inline Bytes List(const char* type, const Bytes& contents, int64_t declared = -1) {
    return Container("LIST", type, contents, declared);
}

// "avih" contents, 56 bytes.
inline Bytes Avih(int width, int height, int frames, uint32_t flags = 0x810) {
    Bytes b;
    Put32(b, 100000);                         // dwMicroSecPerFrame
    Put32(b, 0);                              // dwMaxBytesPerSec
    Put32(b, 0);                              // dwPaddingGranularity
    Put32(b, flags);                          // dwFlags
    Put32(b, static_cast<uint32_t>(frames));  // dwTotalFrames
    Put32(b, 0);                              // dwInitialFrames
    Put32(b, 1);                              // dwStreams
    Put32(b, 0);                              // dwSuggestedBufferSize
    Put32(b, static_cast<uint32_t>(width));   // dwWidth
    Put32(b, static_cast<uint32_t>(height));  // dwHeight
    for (int i = 0; i < 4; ++i)
        Put32(b, 0);  // dwReserved
    return b;
}

// "strh" contents, 56 bytes.
inline Bytes Strh(const char* type, const char* handler, int32_t scale, int32_t rate) {
    Bytes b;
    PutCode(b, type);                         // fccType
    b.insert(b.end(), handler, handler + 4);  // fccHandler (may hold zero bytes)
    Put32(b, 0);                              // dwFlags
    Put32(b, 0);                              // wPriority, wLanguage
    Put32(b, 0);                              // dwInitialFrames
    Put32(b, static_cast<uint32_t>(scale));   // dwScale
    Put32(b, static_cast<uint32_t>(rate));    // dwRate
    Put32(b, 0);                              // dwStart
    Put32(b, 0);                              // dwLength
    Put32(b, 0);                              // dwSuggestedBufferSize
    Put32(b, 0xFFFFFFFF);                     // dwQuality
    Put32(b, 0);                              // dwSampleSize
    Put32(b, 0);                              // rcFrame left, top
    Put32(b, 0);                              // rcFrame right, bottom
    return b;
}

// BITMAPINFOHEADER, 40 bytes.
inline Bytes BitmapInfo(int width, int height, int bitCount, const char* compression) {
    Bytes b;
    Put32(b, 40);                                     // biSize
    Put32(b, static_cast<uint32_t>(width));           // biWidth
    Put32(b, static_cast<uint32_t>(height));          // biHeight
    Put16(b, 1);                                      // biPlanes
    Put16(b, static_cast<uint32_t>(bitCount));        // biBitCount
    b.insert(b.end(), compression, compression + 4);  // biCompression
    Put32(b, 0);                                      // biSizeImage
    Put32(b, 0);                                      // biXPelsPerMeter
    Put32(b, 0);                                      // biYPelsPerMeter
    Put32(b, 0);                                      // biClrUsed
    Put32(b, 0);                                      // biClrImportant
    return b;
}

// WAVEFORMAT (16 bytes) as ffmpeg writes it for PCM.
inline Bytes WaveFormat(int tag, int channels, int rate, int bits) {
    Bytes b;
    Put16(b, static_cast<uint32_t>(tag));                         // wFormatTag
    Put16(b, static_cast<uint32_t>(channels));                    // nChannels
    Put32(b, static_cast<uint32_t>(rate));                        // nSamplesPerSec
    Put32(b, static_cast<uint32_t>(rate * channels * bits / 8));  // nAvgBytesPerSec
    Put16(b, static_cast<uint32_t>(channels * bits / 8));         // nBlockAlign
    Put16(b, static_cast<uint32_t>(bits));                        // wBitsPerSample
    return b;
}

// The 46-byte header the reader writes before the audio bytes of its
// whole-track file: RIFF, WAVE and an 18-byte fmt record.
inline Bytes WavHeader(const Bytes& waveFormat16, uint32_t dataSize) {
    Bytes b;
    PutCode(b, "RIFF");
    Put32(b, dataSize + 38);
    PutCode(b, "WAVE");
    PutCode(b, "fmt ");
    Put32(b, 18);
    Append(b, waveFormat16);
    Put16(b, 0);  // cbSize
    PutCode(b, "data");
    Put32(b, dataSize);
    return b;
}

inline const char kNoHandler[4] = {0, 0, 0, 0};

inline Bytes VideoStreamList(int width, int height, const char* handler = "DIB ", int bitCount = 24,
                             int32_t scale = 1, int32_t rate = 10, const Bytes& extra = {}) {
    Bytes s = Chunk("strh", Strh("vids", handler, scale, rate));
    const char* compression = handler[0] == 'M' || handler[0] == 'm' ? "MJPG" : kNoHandler;
    Append(s, Chunk("strf", BitmapInfo(width, height, bitCount, compression)));
    Append(s, extra);
    return List("strl", s);
}

inline Bytes AudioStreamList(int tag = 1, const Bytes& extra = {}, const Bytes& format = {}) {
    Bytes s = Chunk("strh", Strh("auds", kNoHandler, 1, 8000));
    Append(s, Chunk("strf", format.empty() ? WaveFormat(tag, 1, 8000, 16) : format));
    Append(s, extra);
    return List("strl", s);
}

// RIFF "AVI " with LIST "hdrl" (avih and the stream lists), LIST "movi" with
// the given chunks, and "idx1" when asked for.
inline Bytes Avi(const Bytes& avih, const Bytes& streamLists, const Bytes& moviChunks,
                 bool index = true) {
    Bytes hdrl = Chunk("avih", avih);
    Append(hdrl, streamLists);
    Bytes contents = List("hdrl", hdrl);
    Append(contents, Chunk("JUNK", Bytes(12, 0)));
    Append(contents, List("movi", moviChunks));
    if (index)
        Append(contents, Chunk("idx1", Bytes(16, 0)));
    return Container("RIFF", "AVI ", contents);
}

// One uncompressed frame of DIB rows (padded to 4 bytes, padding 0xEE so
// that a test sees when it leaks), pixel (x, y) of stored row y being
// blue = seed + x, green = 10 * y + seed, red = 200 - x - seed.
inline Bytes DibFrame(int width, int height, int seed, bool padded = true) {
    int row = padded ? (24 * width + 31) / 32 * 4 : 3 * width;
    Bytes b(static_cast<size_t>(row) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &b[static_cast<size_t>(y) * row + 3 * x];
            p[0] = static_cast<uint8_t>(seed + x);
            p[1] = static_cast<uint8_t>(10 * y + seed);
            p[2] = static_cast<uint8_t>(200 - x - seed);
        }
    }
    return b;
}

// The same frame as packed RGB (3) or RGBA with alpha 0 (4), in stored row
// order or reversed.
inline Bytes ExpectedPixels(int width, int height, int seed, int bytesPerPixel,
                            bool reversed = false) {
    Bytes b;
    for (int i = 0; i < height; ++i) {
        int y = reversed ? height - 1 - i : i;
        for (int x = 0; x < width; ++x) {
            b.push_back(static_cast<uint8_t>(200 - x - seed));
            b.push_back(static_cast<uint8_t>(10 * y + seed));
            b.push_back(static_cast<uint8_t>(seed + x));
            if (bytesPerPixel == 4)
                b.push_back(0);
        }
    }
    return b;
}

inline Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

}  // namespace avitest
