// What the writer does differently for some compressors: the codes of the
// QuickTime and ISO families that AVI's tag table does not hold (ProRes,
// QuickTime Animation, H.265 as "hvc1"), the encoder, profile and pixel
// format each code means, the variant of a format that keeps the caller's
// alpha, and the containers and stream tags that players expect of them.
// Private to the platform layers.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/vfw/VELVfwCompressors.h"

struct AVCodec;
struct AVCodecContext;
struct AVOutputFormat;

namespace velplatform {

// The compressor of a code outside AVI's tag table ("apch", "ap4h", "rle ",
// "hvc1"); false for every other code or when its encoder is missing.
bool FindQuickTimeCompressor(uint32_t fourcc, Compressor* out);

// The codes of FindQuickTimeCompressor whose encoder is present, in the
// order a user is offered them.
const std::vector<Compressor>& QuickTimeCompressors();

// The pixel format the code itself asks for (ProRes 422 HQ: yuv422p10le,
// ProRes 4444: yuv444p10le), or -1 (AV_PIX_FMT_NONE) when the encoder's
// usual choice stands.
int CodePixelFormat(const Compressor& compressor);

// The format that keeps an alpha channel for the code in the container, or
// -1 when it records no alpha there: ProRes 4444 yuva444p10le, PNG rgba,
// QuickTime Animation argb, FFV1 bgra, Ut Video "ULRA" gbrap, VP9 yuva420p
// (in Matroska and WebM, which carry its alpha as block additions). Other
// codes of the same encoders ("apch", "ULRG") name the variants without
// alpha.
int AlphaPixelFormat(const AVOutputFormat* container, const Compressor& compressor);

// True when the encoder's own defaults stand while the caller asks for no
// quality (the ffmpeg program's choice): the codecs of this file and AV1.
bool KeepsEncoderDefaults(const Compressor& compressor);

// False for sizes the encoder is known to mishandle rather than refuse:
// libx265 (3.5) writes past the buffers of its lookahead at widths up to 48
// (measured under valgrind); it is given widths of 64 and more.
bool EncoderTakesSize(const AVCodec* codec, int width, int height);

// Sets what the code asks of its encoder before it opens (the ProRes
// profile; x265 kept quiet); the encoders' other defaults stay.
void SetCodeOptions(const Compressor& compressor, AVCodecContext* context);

// Whether the container takes the compressor: 1 yes, 0 no, -1 when the
// container's own table decides (the codes of this file go only into the
// containers players read them from).
int ContainerTakesCode(const AVOutputFormat* container, const Compressor& compressor);

// The stream tag for containers other than AVI: "hvc1" for H.265 in MP4
// and MOV (Apple's players want it rather than "hev1"), the ProRes profile's
// own code in MOV; 0 lets the container choose.
uint32_t ContainerCodeTag(const AVOutputFormat* container, const AVCodecContext* encoder);

// True when any of the pixels (4 bytes each, the 4th the alpha) is not
// opaque.
bool HasTranslucentPixel(const uint8_t* rgba, int64_t pixels);

}  // namespace velplatform
