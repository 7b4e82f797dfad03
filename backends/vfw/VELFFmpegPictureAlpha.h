// The alpha of decoded pictures, for readers that hand out 4 bytes a
// pixel: which streams have one, the decoder that gives it, and its copy
// into the 4th byte of RGBA rows. Private to the platform layers.
#pragma once

struct AVCodec;
struct AVFrame;
struct AVStream;

namespace velplatform {

// True when the stream's pictures carry an alpha channel: a pixel format
// with alpha, or VP9 whose Matroska track says its blocks hold one
// (AlphaMode, which FFmpeg's demuxer gives as the "alpha_mode" tag).
bool StreamHasAlpha(const AVStream* stream);

// The pixel format the stream's pictures are decoded into where it has
// alpha that its parameters do not show (VP9 with alpha: yuva420p), else
// the parameters' own; -1 when unknown.
int DecodedPixelFormat(const AVStream* stream);

// The decoder that delivers the stream's alpha where FFmpeg's preferred
// one drops it (libvpx for VP9 with alpha); null where the preferred one
// serves.
const AVCodec* AlphaDecoder(const AVStream* stream);

// Writes the picture's alpha into the 4th byte of each pixel of the
// width x height RGBA rows (bottom row first, as the readers deliver them),
// scaled to 8 bits; a picture of another size gives each pixel the alpha of
// the picture's pixel under it. False, with nothing written, when the
// picture has no alpha.
bool CopyAlpha(const AVFrame* picture, int width, int height, unsigned char* rgba);

}  // namespace velplatform
