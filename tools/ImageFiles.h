// Image files for velmmedia: JPEG through the library's pixel images, PNG
// through libpng, and frame numbers drawn into an image.
#pragma once

#include <string>

class VELPixelImage;

namespace velmtool {

// True for names ending in .jpg, .jpeg or .png (any case).
bool IsImageFileName(const std::string& path);
bool IsPngFileName(const std::string& path);

// Reads a JPEG or PNG file into a new RGBA image, bottom row first (the
// caller releases it). Throws a failure naming the file and the reason.
VELPixelImage* LoadImage(const std::string& path);

// Writes the image as PNG when the name ends in .png, else as JPEG. Throws a
// failure naming the file and the reason.
void SaveImage(const VELPixelImage* image, const std::string& path);

// Draws the number in white on a black box with its top left corner at (x,
// yFromTop), each font pixel `scale` pixels wide; clipped to the image,
// which must be RGBA. Returns the width of the box.
int DrawNumber(VELPixelImage* image, int x, int yFromTop, int number, int scale);

}  // namespace velmtool
