/*
 * Computes a single synthetic frame from nothing but its size and number, so equal arguments give
 * equal pixels and no state passes between calls. A null result means the image or its pixel
 * buffer could not be had.
 */
#include "TestPicture.h"

#include <algorithm>

#include "host/VELPixelImage.h"

namespace velmtool {

VELPixelImage* TestPicture(int width, int height, int frame) {
    auto* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    if (!image)
        return nullptr;
    unsigned char* pixels = image->GetPixelsToModify();
    if (!pixels) {
        image->Release();
        return nullptr;
    }
    const int side = std::max(1, std::min(width, height) / 4);
    const int travelX = std::max(1, width - side);
    const int travelY = std::max(1, height - side);
    // The square bounces, so that every frame differs from the one before.
    const int px = (frame * 4) % (2 * travelX);
    const int py = (frame * 3) % (2 * travelY);
    // Folds the sawtooth px into a back-and-forth path. At 320x240 the side is 60 and travelX 260:
    // frame 100 gives px 400, past the turn, so squareX is 520 - 400 = 120.
    const int squareX = px < travelX ? px : 2 * travelX - px;
    const int squareY = py < travelY ? py : 2 * travelY - py;
    // A bar along the top whose length counts the frames.
    const int barHeight = std::max(1, height / 30);
    const int barLength = width > 0 ? (frame * 7) % width : 0;
    for (int row = 0; row < height; ++row) {
        // Rows are stored bottom first; y counts from the top.
        const int y = height - 1 - row;
        unsigned char* p = pixels + static_cast<size_t>(row) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            const bool inSquare =
                x >= squareX && x < squareX + side && y >= squareY && y < squareY + side;
            const bool inBar = y < barHeight && x < barLength;
            if (inSquare) {
                p[0] = 255, p[1] = 220, p[2] = 0;
            } else if (inBar) {
                p[0] = 255, p[1] = 255, p[2] = 255;
            } else {
                // The divisor is held at 1 or more so that a picture one pixel wide does not
                // divide by zero; otherwise red runs from 0 at the left edge to 255 at the right.
                p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
                p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
                p[2] = static_cast<unsigned char>(96 + (frame * 2) % 128);
            }
            p[3] = 255;
        }
    }
    return image;
}

}  // namespace velmtool
