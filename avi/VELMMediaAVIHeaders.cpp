/*
 * Builds the header blocks of an AVI movie in memory, byte by byte in little-endian order, and
 * holds the bytes of the current frame. Size, rate and scale come from the shared movie layout,
 * and the constructors fill the blocks from it. The order of construction matters: the stream
 * header takes its buffer size from the main header, and a format object then writes its handler
 * code into the stream header. Totals known only later are patched into the blocks through
 * setters; nothing here writes to a file.
 */
#include "avi/VELMMediaAVIHeaders.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaAVIMovieLayout.h"

using namespace velmavi;

namespace {

// Products of the header fields saturate instead of wrapping: a header that
// says "at least 4 GiB" is closer to the truth than a small wrapped value.
uint32_t Saturate(uint64_t value) {
    // For example, 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Three bytes a pixel, without row padding: 640 x 480 gives 921600. The product is formed in 64
// bits so that Saturate sees its true value; 65536 x 65536 pixels would need 12884901888 bytes and
// yields 0xFFFFFFFF.
uint32_t FrameByteCount(const VELMMediaAVIMovieLayout* layout) {
    return Saturate(3ull * static_cast<uint64_t>(layout->GetWidth()) *
                    static_cast<uint64_t>(layout->GetHeight()));
}

}  // namespace

// ---------------------------------------------------------------------------

VELMMediaAVIHeaderData::VELMMediaAVIHeaderData() : _size(0), _data(nullptr) {}

VELMMediaAVIHeaderData::~VELMMediaAVIHeaderData() {
    std::free(_data);
}

// Replaces the block, so fields written earlier are lost. Afterwards _size is 0 exactly when _data
// is null, also when the allocation fails, and the Put methods then do nothing.
void VELMMediaAVIHeaderData::SetSize(int size) {
    // The contents start as zeros; the fields are filled in one at a time.
    std::free(_data);
    // Cleared at once because a size of 0 skips the allocation, and the destructor would otherwise
    // free the old block again.
    _data = nullptr;
    _size = size > 0 ? size : 0;
    if (_size > 0)
        _data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(_size), 1));
    if (_data == nullptr)
        _size = 0;
}

// The bytes are copied, so the caller keeps its own buffer. That buffer must not be this object's
// block, which SetSize frees before the copy. With null data the block stays zeroed at the new
// size.
void VELMMediaAVIHeaderData::SetData(const unsigned char* data, int size) {
    SetSize(size);
    if (_data != nullptr && data != nullptr)
        std::memcpy(_data, data, static_cast<size_t>(_size));
}

// Writes the lowest byte first whatever the byte order of the machine: 1000000 (0x000F4240) is
// stored as 40 42 0F 00. A field that does not fit wholly inside the block is dropped silently, so
// SetSize has to come before any Put call.
void VELMMediaAVIHeaderData::Put32(int offset, uint32_t value) {
    if (_data == nullptr || offset < 0 || offset + 4 > _size)
        return;
    for (int i = 0; i < 4; ++i)
        _data[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void VELMMediaAVIHeaderData::Put16(int offset, uint16_t value) {
    if (_data == nullptr || offset < 0 || offset + 2 > _size)
        return;
    _data[offset] = static_cast<unsigned char>(value);
    _data[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// Copies exactly four bytes and no terminator, so the code must have at least four readable bytes;
// zeros among them are copied like any other byte.
void VELMMediaAVIHeaderData::PutCode(int offset, const char* code) {
    if (_data == nullptr || offset < 0 || offset + 4 > _size)
        return;
    std::memcpy(_data + offset, code, 4);
}

// ---------------------------------------------------------------------------

VELMMediaAVIMainHeader::VELMMediaAVIMainHeader(VELMMediaAVIMovieLayout* layout)
    : _frameByteCount(FrameByteCount(layout)), _totalFrames(0), _layout(layout) {
    SetSize(kMainHeaderSize);
    const uint32_t rate = static_cast<uint32_t>(layout->GetRate());
    // A scale below 1 counts as 1, which keeps the division for the bytes of a second from
    // dividing by zero.
    const uint32_t scale = layout->GetScale() > 0 ? static_cast<uint32_t>(layout->GetScale()) : 1u;
    // Rounded to the nearest microsecond; exactly one half goes down.
    const double exact = (static_cast<double>(scale) / rate) * 1000000.0;
    // At 30000 / 1001 the exact value is 33366.67: the floor is 33366, and the fraction above one
    // half raises it to 33367. At 25 / 2 it is 80000 with nothing to round.
    uint32_t microSeconds = static_cast<uint32_t>(std::floor(exact));
    if (exact - std::floor(exact) > 0.5)
        ++microSeconds;
    // The bytes of a second, rounded up when a second holds part of a frame.
    const uint64_t bytesPerSecond =
        (static_cast<uint64_t>(rate) * _frameByteCount + scale - 1) / scale;

    Put32(0, microSeconds);                                    // dwMicroSecPerFrame
    // For 640 x 480 at 30000 / 1001 the quotient is 27620379.6, which adding scale - 1 before the
    // division turns into 27620380.
    Put32(4, Saturate(bytesPerSecond));                        // dwMaxBytesPerSec
    // SetSize has already zeroed the block, so the zeros written here and below change nothing;
    // they spell out the layout field by field.
    Put32(8, 0);                                               // dwPaddingGranularity
    Put32(12, kMainHeaderFlags);                               // dwFlags
    Put32(kMainHeaderTotalFramesOffset, 0);                    // dwTotalFrames, filled at close
    Put32(20, 0);                                              // dwInitialFrames
    Put32(24, 1);                                              // dwStreams
    Put32(kMainHeaderSuggestedBufferOffset, _frameByteCount);  // dwSuggestedBufferSize
    Put32(32, static_cast<uint32_t>(layout->GetWidth()));      // dwWidth
    Put32(36, static_cast<uint32_t>(layout->GetHeight()));     // dwHeight
    for (int offset = 40; offset < 56; offset += 4)
        Put32(offset, 0);  // dwReserved[4]
}

// Changes the block in memory only; the header must be written out again before the file shows the
// count.
void VELMMediaAVIMainHeader::SetTotalFrames(uint32_t frames) {
    _totalFrames = frames;
    Put32(kMainHeaderTotalFramesOffset, frames);  // dwTotalFrames
}

// Leaves dwMaxBytesPerSec as the constructor worked it out from the uncompressed frame size. The
// stream header holds its own copy of the buffer size, which has to be set separately.
void VELMMediaAVIMainHeader::SetFrameByteCount(uint32_t bytes) {
    _frameByteCount = bytes;
    Put32(kMainHeaderSuggestedBufferOffset, bytes);  // dwSuggestedBufferSize
}

// ---------------------------------------------------------------------------

VELMMediaAVIStreamHeader::VELMMediaAVIStreamHeader(VELMMediaAVIMovieLayout* layout,
                                                   VELMMediaAVIMainHeader* main)
    : _mainHeader(main), _layout(layout) {
    SetSize(kStreamHeaderSize);
    PutCode(0, kStreamVideo);                              // fccType
    // All four zeros are spelled out because PutCode reads four bytes.
    PutCode(4, "\0\0\0\0");                                // fccHandler, set by the format
    Put32(8, 0);                                           // dwFlags
    Put16(12, 0);                                          // wPriority
    Put16(14, 0);                                          // wLanguage
    Put32(16, 0);                                          // dwInitialFrames
    // Players take dwRate / dwScale as the frames per second, so the two fields belong together:
    // 30000 and 1001 mean 29.97.
    Put32(20, static_cast<uint32_t>(layout->GetScale()));  // dwScale
    Put32(24, static_cast<uint32_t>(layout->GetRate()));   // dwRate
    Put32(28, 0);                                          // dwStart
    Put32(kStreamHeaderLengthOffset, 0);                   // dwLength, filled at close
    Put32(kStreamHeaderSuggestedBufferOffset, main->GetFrameByteCount());  // dwSuggestedBufferSize
    Put32(40, 0);                                                          // dwQuality
    Put32(44, 0);                                                          // dwSampleSize
    Put16(48, 0);                                                          // rcFrame.left
    Put16(50, 0);                                                          // rcFrame.top
    Put16(52, static_cast<uint16_t>(layout->GetWidth()));                  // rcFrame.right
    Put16(54, static_cast<uint16_t>(layout->GetHeight()));                 // rcFrame.bottom
}

// Called by the constructors of the format classes, so creating a format object is what settles
// the stream's handler.
void VELMMediaAVIStreamHeader::SetHandler(const char* code) {
    PutCode(4, code);  // fccHandler
}

// The length counts units of dwScale / dwRate seconds, which here are frames: 300 frames at 30000
// / 1001 last 10.01 seconds.
void VELMMediaAVIStreamHeader::SetLength(uint32_t frames) {
    Put32(kStreamHeaderLengthOffset, frames);  // dwLength
}

void VELMMediaAVIStreamHeader::SetSuggestedBufferSize(uint32_t bytes) {
    Put32(kStreamHeaderSuggestedBufferOffset, bytes);  // dwSuggestedBufferSize
}

// ---------------------------------------------------------------------------

VELMMediaAVIStreamFormat::VELMMediaAVIStreamFormat(VELMMediaAVIMovieLayout* layout,
                                                   VELMMediaAVIMainHeader* main,
                                                   VELMMediaAVIStreamHeader* stream)
    : _layout(layout),
      _mainHeader(main),
      _streamHeader(stream),
      _frame(nullptr),
      _frameSize(0),
      _frameCapacity(0) {}

// Frees the frame buffer only; the base class destructor frees the header block.
VELMMediaAVIStreamFormat::~VELMMediaAVIStreamFormat() {
    std::free(_frame);
}

// Sizes the header block, not the frame buffer, which KeepFrame manages by itself.
void VELMMediaAVIStreamFormat::SetSize(int size) {
    VELMMediaAVIHeaderData::SetSize(size);
}

// Both formats have biSizeImage at the same offset, so one setter serves them. The uncompressed
// format starts with the computed frame size, Motion-JPEG with 0.
void VELMMediaAVIStreamFormat::SetSizeImage(uint32_t bytes) {
    Put32(kFormatSizeImageOffset, bytes);  // biSizeImage
}

// Copies the frame and appends `extra` bytes of value `fill`. When the input is refused or memory
// runs out, the previous frame and its size stay as they were, and the caller gets no sign of it.
void VELMMediaAVIStreamFormat::KeepFrame(const unsigned char* bytes, int size, int extra,
                                         unsigned char fill) {
    // The limit is tested by subtraction so that size + extra cannot overflow an int; `extra` is
    // known not to be negative by then.
    if (bytes == nullptr || size <= 0 || extra < 0 || size > 0x7FFFFFFF - extra)
        return;
    const int total = size + extra;
    // One frame's buffer, reused while the frames keep their size.
    if (total > _frameCapacity) {
        // The new buffer is obtained before the old one is freed, so a failed allocation loses
        // nothing. The old contents need no copying, as the new frame overwrites them.
        unsigned char* bigger =
            static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
        if (bigger == nullptr)
            return;  // the previous frame stays
        std::free(_frame);
        _frame = bigger;
        _frameCapacity = total;
    }
    std::memcpy(_frame, bytes, static_cast<size_t>(size));
    if (extra > 0)
        std::memset(_frame + size, fill, static_cast<size_t>(extra));
    // The size may be below the capacity, which never shrinks: after frames of 5000 and 4000 bytes
    // the buffer still has room for 5000, but only the first 4000 bytes are the frame.
    _frameSize = total;
}

// ---------------------------------------------------------------------------

VELMMediaAVIDIBFormat::VELMMediaAVIDIBFormat(VELMMediaAVIMovieLayout* layout,
                                             VELMMediaAVIMainHeader* main,
                                             VELMMediaAVIStreamHeader* stream)
    : VELMMediaAVIStreamFormat(layout, main, stream) {
    SetSize(kDibFormatSize);
    stream->SetHandler(kHandlerDib);
    Put32(0, kBitmapInfoHeaderSize);                          // biSize
    Put32(4, static_cast<uint32_t>(layout->GetWidth()));      // biWidth
    Put32(8, static_cast<uint32_t>(layout->GetHeight()));     // biHeight, > 0: bottom row first
    Put16(12, 1);                                             // biPlanes
    Put16(14, static_cast<uint16_t>(layout->GetBitCount()));  // biBitCount
    Put32(16, kBiRgb);                                        // biCompression
    Put32(kFormatSizeImageOffset, FrameByteCount(layout));    // biSizeImage (rows unpadded)
    Put32(24, kPelsPerMeter);                                 // biXPelsPerMeter
    Put32(28, kPelsPerMeter);                                 // biYPelsPerMeter
    Put32(32, 0);                                             // biClrUsed
    Put32(36, 0);                                             // biClrImportant
    Put32(40, 0);                                             // (four zero bytes)
}

// Stores the bytes as they come, with neither conversion nor padding, so the rows must already be
// in their final form.
void VELMMediaAVIDIBFormat::SetFrame(const unsigned char* bytes, int size) {
    KeepFrame(bytes, size, 0, 0);
}

VELMMediaAVIMJPEGFormat::VELMMediaAVIMJPEGFormat(VELMMediaAVIMovieLayout* layout,
                                                 VELMMediaAVIMainHeader* main,
                                                 VELMMediaAVIStreamHeader* stream)
    : VELMMediaAVIStreamFormat(layout, main, stream) {
    SetSize(kMjpegFormatSize);
    stream->SetHandler(kHandlerMjpg);
    Put32(0, kMjpegBiSize);                                   // biSize
    Put32(4, static_cast<uint32_t>(layout->GetWidth()));      // biWidth
    Put32(8, static_cast<uint32_t>(layout->GetHeight()));     // biHeight
    Put16(12, 1);                                             // biPlanes
    Put16(14, static_cast<uint16_t>(layout->GetBitCount()));  // biBitCount
    // Here biCompression holds the same four-character code as the stream's handler, where the
    // uncompressed format stores a number.
    PutCode(16, kHandlerMjpg);                                // biCompression
    Put32(kFormatSizeImageOffset, 0);                         // biSizeImage, largest frame at close
    Put32(24, 0);                                             // biXPelsPerMeter
    Put32(28, 0);                                             // biYPelsPerMeter
    Put32(32, 0);                                             // biClrUsed
    Put32(36, 0);                                             // biClrImportant
    // The common bitmap header ends at offset 40; the fields from here on are the additional ones
    // that describe the JPEG data.
    Put32(40, kMjpegExtensionOffset);                         // biExtDataOffset
    Put32(44, kMjpegExtensionSize);                           // JPEGSize
    Put32(48, kJpegProcessBaseline);                          // JPEGProcess
    Put32(52, kJpegColorSpaceYCbCr);                          // JPEGColorSpaceID
    Put32(56, kJpegBitsPerSample);                            // JPEGBitsPerSample
    Put32(60, kJpegSubSampling);                              // JPEGHSubSampling
    Put32(64, kJpegSubSampling);                              // JPEGVSubSampling
}

// RIFF chunks start at even offsets, so a frame of odd length gets one pad byte: 4097 bytes are
// kept as 4098, while 4098 stay as they are. The kept size includes the pad byte.
void VELMMediaAVIMJPEGFormat::SetFrame(const unsigned char* bytes, int size) {
    KeepFrame(bytes, size, size & 1, kMjpegPadByte);
}
