// The picture that record and demo draw when no input is given.
#pragma once

class VELPixelImage;

namespace velmtool {

// The moving test picture of frame n: a gradient with a square that moves
// across it and a bar that counts the frames. RGBA, bottom row first; the
// caller releases it. Null when it cannot be made.
VELPixelImage* TestPicture(int width, int height, int frame);

}  // namespace velmtool
