// The compressor table behind ICLocate / ICOpen / ICInfo and the DirectShow
// compressor category: one entry for each FFmpeg encoder that has an AVI
// code in libavformat's tag table (private to the platform layers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodec;

namespace velplatform {

struct Compressor {
    uint32_t fourcc = 0;             // the code the compressor answers to
    const AVCodec* codec = nullptr;  // null: uncompressed 24-bit ("DIB ")
    std::string name;                // short name
    std::string description;         // long name
    bool temporal = false;           // frames refer to earlier frames
};

// Called before the layer first uses FFmpeg: a library does not print, so
// FFmpeg's own messages are switched off.
void QuietFFmpeg();

// "DIB " first, then one entry per encoder with its canonical AVI code.
const std::vector<Compressor>& AllCompressors();

// The compressors a user is offered for recording, best first, and the one
// to use when nobody chose (the first): Motion-JPEG, which every player
// decodes at any size; MPEG-4 video (ISO 14496-2); the lossless FFV1,
// HuffYUV and Ut Video; then H.264 and VP9. Only those whose encoder is
// present. Each one records every frame size from 8 x 8 up in steps of 8
// into AVI; encoders of fixed sizes (H.261, H.263), AMV and the rest of
// AllCompressors are not offered. The DirectShow compressor category lists
// these, in this order.
const std::vector<Compressor>& PreferredCompressors();

// What the Video for Windows engine offers (its compressor dialog, the
// compressor chooser): PreferredCompressors, then the codecs that go into
// the containers of their own families rather than AVI, and not at every
// size: H.265 ("hvc1"), AV1 ("av01"), ProRes 422 HQ and 4444 ("apch",
// "ap4h"), PNG ("png ") and QuickTime Animation ("rle "), those present.
const std::vector<Compressor>& OfferedCompressors();

// The compressor for a code: "DIB " and 0 are uncompressed; the QuickTime
// codes of VELFFmpegCodecChoices.h name their encoders; another code goes
// through the AVI tag table to a codec and its encoder (the code stays the
// one asked for). False when no encoder handles the code.
bool FindCompressor(uint32_t fourcc, Compressor* out);

// True when the compressor takes 24-bit BI_RGB frames of the size (0 x 0:
// any size); for a real size the encoder is opened once to make sure.
bool CompressorAccepts(const Compressor& compressor, int width, int height);

// Text of a FOURCC ("MJPG"); unprintable bytes become '.'.
std::string FourccText(uint32_t fourcc);

// Copies UTF-8 text into a UTF-16 field of `units` units, cut to fit and
// zero-terminated.
void CopyToWide(const std::string& text, char16_t* field, int units);

}  // namespace velplatform
