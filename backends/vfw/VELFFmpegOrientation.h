// How a stream's pictures are meant to be shown, from its display matrix
// (phones store their pictures sideways and say so there), and the one pass
// that turns a decoded picture upright before it is converted. Private to
// the platform layers.
//
// Whether the readers turn pictures is a process-wide setting: on unless the
// environment variable VELM_AUTOROTATE says "0" (read at first use), and
// SetAutoRotate. Movies keep the setting they were opened with.
#pragma once

#include <cstdint>

struct AVFrame;
struct AVStream;
struct SwsContext;

namespace velplatform {

// Shown = stored mirrored left to right (when mirrored), then turned
// clockwise by degrees (0, 90, 180 or 270).
struct Orientation {
    int degrees = 0;
    bool mirrored = false;
    // A turn by another angle than a right one, which is not made (the
    // pictures stay as stored): its degrees counter-clockwise as ffprobe
    // prints them (45, -30); 0 for none.
    int otherAngle = 0;

    bool Upright() const { return degrees == 0 && !mirrored; }
    // The shown picture is as wide as the stored one is high.
    bool SwapsSides() const { return degrees == 90 || degrees == 270; }
    // The turn as the display matrix states it and ffprobe prints it:
    // counter-clockwise, -90, 0, 90 or 180, or the other angle.
    int CounterClockwise() const {
        if (otherAngle != 0)
            return otherAngle;
        return degrees == 90 ? -90 : degrees == 270 ? 90 : degrees;
    }
};

// What ffmpeg makes of a display matrix (row-major 3x3, 16.16 and 2.30
// fixed point) when it turns its frames upright: the matrix's rotation
// rounded to the nearest degree and its flips, by the same rules. A turn by
// another angle than a right one is not made: upright then, with the angle
// in otherAngle.
Orientation OrientationFromMatrix(const int32_t matrix[9]);
// The stream's display matrix as an orientation; upright without one.
Orientation StreamOrientation(const AVStream* st);

// The setting: whether readers opened from now on turn pictures.
bool AutoRotate();
// 1 on, 0 off, any other value back to what VELM_AUTOROTATE says.
void SetAutoRotate(int on);
// What the variable's text asks for: false only for "0" (leading and
// trailing blanks aside), "off", "no" or "false".
bool AutoRotateFromText(const char* text);

// The picture turned upright and converted to packed BGR at width x height
// (the turned size) as ConvertPicture converts: *bgr, or *turned when the
// turn comes last. Formats whose planes turn as they are (planar YUV with
// equal subsampling across and down, or any for a half turn or a mirror;
// 8 and 16-bit samples; NV12; 32-bit packed) are turned first, in one pass
// with libyuv, into *turned; others convert first, as ffmpeg converts before
// it turns, and the BGR picture is turned into *turned. The frames are made
// or remade as their sizes need; *converter is ConvertPicture's. Null when
// it cannot be done.
const AVFrame* ConvertUpright(const AVFrame* picture, const Orientation& orientation, int width,
                              int height, SwsContext** converter, AVFrame** bgr, AVFrame** turned);

}  // namespace velplatform
