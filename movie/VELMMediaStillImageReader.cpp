/*
 * Serves decoded stills one frame per call, and guesses from the call order which frames to
 * prepare. Read compares the frame with the one expected next. A match takes the front of a queue
 * of pool jobs and tops the queue up, while a mismatch throws the queue away and decodes on the
 * spot. Both paths end in the same static routine, and a small move-only record carries the pixel
 * block between threads until the caller takes it over.
 */
#include "movie/VELMMediaStillImageReader.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"

namespace {

constexpr int kStillsPerThread = 2;

}  // namespace

struct VELMMediaStillImageReader::Still {
    Still() = default;
    Still(Still&& other) noexcept
        : frame(other.frame), pixels(other.pixels), width(other.width), height(other.height) {
        // Leaves one owner of the block; otherwise both destructors would free it.
        other.pixels = nullptr;
    }
    Still& operator=(Still&& other) noexcept {
        if (this != &other) {
            std::free(pixels);
            frame = other.frame;
            pixels = other.pixels;
            width = other.width;
            height = other.height;
            other.pixels = nullptr;
        }
        return *this;
    }
    Still(const Still&) = delete;
    Still& operator=(const Still&) = delete;
    // A still nobody took is freed with its result.
    ~Still() { std::free(pixels); }

    int frame = -1;
    unsigned char* pixels = nullptr;  // from malloc; null: no still
    int width = 0;
    int height = 0;
};

VELMMediaStillImageReader::VELMMediaStillImageReader(const VELString& base,
                                                     const VELString& extension)
    : _base(base.CastToCharPtr()),
      _extension(extension.CastToCharPtr()),
      _threads(VELMMediaThreadPool::GetThreadCount()),
      _next(-1),
      _aheadNext(-1) {}

VELMMediaStillImageReader::~VELMMediaStillImageReader() {
    _ahead.reset();
}

bool VELMMediaStillImageReader::Reads(const VELString& base, const VELString& extension) const {
    return _base == base.CastToCharPtr() && _extension == extension.CastToCharPtr();
}

std::string VELMMediaStillImageReader::NameOf(int frame, bool twoDigits) const {
    char number[16];
    // Frame 3 gives "03" or "3", frame 12 gives "12" both ways; 16 bytes hold any 32-bit int with
    // its sign.
    std::snprintf(number, sizeof number, twoDigits ? "%.2d" : "%d", frame);
    return _base + "_" + number + _extension;
}

VELMMediaStillImageReader::Still VELMMediaStillImageReader::ReadStill(int frame,
                                                                      const std::string& twoDigits,
                                                                      const std::string& written,
                                                                      VELJPEGDecoder* decoder) {
    Still still;
    // Set before reading, so a still that fails keeps its number and Read does not take it for a
    // frame not read ahead.
    still.frame = frame;
    // Only a missing file leads to the second name; a file that is found but does not decode ends
    // the search.
    int found = decoder->ReadFile(twoDigits.c_str(), &still.pixels, &still.width, &still.height);
    // A series as recording writes it: frames 0 to 9 have one digit.
    if (found == VELJPEGDecoder::kNoFile && written != twoDigits)
        decoder->ReadFile(written.c_str(), &still.pixels, &still.width, &still.height);
    return still;
}

VELMMediaStillImageReader::Still VELMMediaStillImageReader::ReadHere(int frame) {
    return ReadStill(frame, NameOf(frame, true), NameOf(frame, false), &_decoder);
}

void VELMMediaStillImageReader::ReadAhead() {
    if (!_ahead)
        _ahead = std::make_unique<VELMMediaJobQueue<Still>>(kStillsPerThread * _threads);
    while (!_ahead->Full() && _aheadNext >= 0 && _aheadNext < INT_MAX) {
        const int frame = _aheadNext++;
        // Both names are built here and carried by value, so the job touches no member of the
        // reader.
        _ahead->Push([frame, twoDigits = NameOf(frame, true), written = NameOf(frame, false)] {
            static thread_local VELJPEGDecoder decoder;
            return ReadStill(frame, twoDigits, written, &decoder);
        });
    }
}

unsigned char* VELMMediaStillImageReader::Read(int frame, int* width, int* height) {
    *width = 0;
    *height = 0;
    // Returns before the expected frame is changed, so a negative frame does not break a run.
    if (frame < 0)
        return nullptr;
    const bool inOrder = frame == _next;
    Still still;
    if (_threads > 1 && inOrder) {
        if (_ahead && !_ahead->Empty())
            still = _ahead->Pop();
        // With 4 threads, Read(0) and Read(1) decode here, the second queues frames from 2 on, and
        // Read(2) pops its still.
        if (still.frame != frame) {
            // Nothing read ahead yet (the second frame of a run in order).
            _ahead.reset();
            _aheadNext = frame + 1;
            still = ReadHere(frame);
        }
        ReadAhead();
    } else {
        // Out of order: what was read ahead is not what is wanted.
        _ahead.reset();
        still = ReadHere(frame);
    }
    _next = frame < INT_MAX ? frame + 1 : -1;
    unsigned char* pixels = still.pixels;
    if (pixels) {
        *width = still.width;
        *height = still.height;
        // The block now belongs to the caller; without this the local still would free it on
        // return.
        still.pixels = nullptr;
    }
    return pixels;
}
