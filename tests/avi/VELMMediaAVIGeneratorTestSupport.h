// Expected AVI files for the writer tests, built field by field from the
// layout the writer promises (independently of the writer's own code), and
// test frames.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/VELPixelImage.h"

namespace aviwtest {

using Bytes = std::vector<uint8_t>;

struct Writer {
    Bytes bytes;
    Writer& Code(const char* c) {
        bytes.insert(bytes.end(), c, c + 4);
        return *this;
    }
    Writer& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer& U16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Writer& Fill(size_t n, uint8_t value) {
        bytes.insert(bytes.end(), n, value);
        return *this;
    }
    Writer& Raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

inline uint32_t LE32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Microseconds per frame: 1,000,000 / rate to the nearest, one half down.
inline uint32_t MicroSecondsPerFrame(uint32_t rate) {
    uint32_t q = 1000000u / rate;
    const uint32_t rem = 1000000u % rate;
    if (2 * rem > rate)
        ++q;
    return q;
}

struct Movie {
    int width = 0;
    int height = 0;
    uint32_t rate = 15;
    bool mjpeg = false;
    // Frame contents as given to the chunk: BGR rows, or the JPEG bytes
    // (before the pad byte).
    std::vector<Bytes> frames;
};

// The whole file the writer must produce for the movie.
inline Bytes ExpectedAvi(const Movie& m) {
    const uint32_t w = static_cast<uint32_t>(m.width), h = static_cast<uint32_t>(m.height);
    const uint32_t raw = 3 * w * h;
    const uint32_t n = static_cast<uint32_t>(m.frames.size());
    const uint32_t formatSize = m.mjpeg ? 68 : 44;
    uint32_t largest = 0;
    for (const Bytes& f : m.frames)
        largest = f.size() > largest ? static_cast<uint32_t>(f.size()) : largest;
    const uint32_t buffer = m.mjpeg ? largest : raw;

    Writer movi;
    Writer index;
    uint32_t offset = 4;
    for (const Bytes& f : m.frames) {
        const uint32_t stored = static_cast<uint32_t>(f.size() + (f.size() & 1));
        movi.Code(m.mjpeg ? "00dc" : "00db").U32(stored).Raw(f);
        if (f.size() & 1)
            movi.Fill(1, m.mjpeg ? 0x30 : 0);
        index.Code(m.mjpeg ? "00dc" : "00db").U32(0x10).U32(offset).U32(stored);
        offset += 8 + stored;
    }

    Writer out;
    out.Code("RIFF").U32(0).Code("AVI ");
    out.Code("LIST").U32(152 + formatSize).Code("hdrl");
    out.Code("avih").U32(56);
    out.U32(MicroSecondsPerFrame(m.rate)).U32(m.rate * raw).U32(0).U32(0x810);
    out.U32(n).U32(0).U32(1).U32(buffer).U32(w).U32(h).U32(0).U32(0).U32(0).U32(0);
    out.Code("LIST").U32(76 + formatSize).Code("strl");
    out.Code("strh").U32(56);
    out.Code("vids").Code(m.mjpeg ? "MJPG" : "DIB ").U32(0).U16(0).U16(0).U32(0);
    out.U32(1).U32(m.rate).U32(0).U32(n).U32(buffer).U32(0).U32(0);
    out.U16(0).U16(0).U16(static_cast<uint16_t>(w)).U16(static_cast<uint16_t>(h));
    out.Code("strf").U32(formatSize);
    if (m.mjpeg) {
        out.U32(64).U32(w).U32(h).U16(1).U16(24).Code("MJPG").U32(largest);
        out.U32(0).U32(0).U32(0).U32(0);
        out.U32(44).U32(24).U32(0).U32(2).U32(8).U32(2).U32(2);
    } else {
        out.U32(40).U32(w).U32(h).U16(1).U16(24).U32(0).U32(raw);
        out.U32(2835).U32(2835).U32(0).U32(0).U32(0);
    }
    const uint32_t junk = 1856 - formatSize;
    out.Code("JUNK").U32(junk).Fill(junk, 0);
    out.Code("LIST").U32(4 + static_cast<uint32_t>(movi.bytes.size())).Code("movi");
    out.Raw(movi.bytes);
    out.Code("idx1").U32(16 * n).Raw(index.bytes);
    const uint32_t riff = static_cast<uint32_t>(out.bytes.size() - 8);
    for (int i = 0; i < 4; ++i)
        out.bytes[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return out.bytes;
}

// RGBA pixels, rows bottom first, every channel different and depending on
// the position and the frame: swapped channels or rows cannot pass.
inline Bytes TestFrame(int width, int height, int frame) {
    Bytes p(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(20 + 7 * x + 3 * frame);
            px[1] = static_cast<uint8_t>(60 + 5 * y + 11 * frame);
            px[2] = static_cast<uint8_t>(200 - 3 * x - 2 * y);
            px[3] = static_cast<uint8_t>(17 + frame);
        }
    }
    return p;
}

// BGR rows padded with zeros to a multiple of 4, in the given row order.
inline Bytes DibRows(const Bytes& rgba, int width, int height) {
    Bytes out;
    const int row = 3 * width;
    const int pad = (4 - row % 4) % 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* px = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            out.push_back(px[2]);
            out.push_back(px[1]);
            out.push_back(px[0]);
        }
        out.insert(out.end(), static_cast<size_t>(pad), 0);
    }
    return out;
}

// The JPEG the host's pixel-image services make of RGBA pixels at quality 75.
inline Bytes EncodeJpeg(const Bytes& rgba, int width, int height) {
    VELPixelImage* image =
        new VELPixelImage(width, height, VELPixelImage::FormatRGBA,
                          const_cast<uint8_t*>(rgba.data()), VELPixelImage::CallerOwns);
    unsigned char* jpeg = nullptr;
    int size = 0;
    Bytes out;
    if (WriteToMemoryJPEGPixelImage(image, &jpeg, &size, 75, 0) == 0)
        out.assign(jpeg, jpeg + size);
    std::free(jpeg);
    image->Release();
    return out;
}

}  // namespace aviwtest
