/*
 * Loads and saves pictures held as VELPixelImage and draws numbers into them. The extension of the
 * file name chooses the way: .png goes through libpng's simplified interface, other names through
 * the library's JPEG functions. Loading gives RGBA from either, which is the format the drawing
 * code insists on. Rows are stored bottom first, so the PNG code passes negative strides and the
 * drawing code flips y. Images, libpng state and files are released by hand before each failure is
 * thrown, so a new way out needs the same cleanup.
 */
#include "ImageFiles.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FilePaths.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"

namespace velmtool {

namespace {

// The same bound as the library's default for JPEG pictures: a PNG header
// may claim any size, and the pixels are allocated before they are read.
constexpr unsigned long long kMaxPngPixels = 64ull * 1024 * 1024;

// Only the text is lowered, so the suffix has to be given in lower case.
bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    }
    return true;
}

// The order of the steps matters: the first libpng call reads the header, the size is checked
// before memory is taken for it, and the output format is set before the stride is computed and
// the pixels are read.
VELPixelImage* LoadPng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        Failure(path + SystemReason(errno));
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&png, file)) {
        const std::string message = png.message;
        png_image_free(&png);
        std::fclose(file);
        Failure(path + ": not a readable PNG file (" + message + ")");
    }
    // The product is formed in 64 bits because two 32-bit sides can overflow 32. A picture of
    // 8192x8192 is exactly at the limit and passes; 8193x8192 is refused.
    if (png.width == 0 || png.height == 0 ||
        static_cast<unsigned long long>(png.width) * png.height > kMaxPngPixels) {
        png_image_free(&png);
        std::fclose(file);
        Failure(path + ": PNG picture of " + std::to_string(png.width) + "x" +
                std::to_string(png.height) + " pixels is larger than this program takes");
    }
    // libpng converts whatever the file holds to 8-bit RGBA. The stride macro below counts
    // components from this field: 640 pixels make a stride of 2560.
    png.format = PNG_FORMAT_RGBA;
    // Without a gamma chunk libpng takes 16-bit values as linear light and
    // brightens them on the way to 8 bits; such files (renderers', ffmpeg's)
    // hold the same encoding as 8-bit ones.
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    // The pixel limit holds each side to 67108864 at most, so these casts and the stride of four
    // components a pixel stay within 32 bits.
    const int width = static_cast<int>(png.width);
    const int height = static_cast<int>(png.height);
    auto* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    if (!image || !image->GetPixelsToModify()) {
        if (image)
            image->Release();
        png_image_free(&png);
        std::fclose(file);
        Failure(path + ": out of memory");
    }
    // A negative stride makes libpng store the rows bottom first, as pixel
    // images keep them.
    const auto stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(png));
    // No background colour is needed, since the output keeps its alpha channel.
    const int ok =
        png_image_finish_read(&png, nullptr, image->GetPixelsToModify(), -stride, nullptr);
    const std::string message = png.message;
    png_image_free(&png);
    std::fclose(file);
    // The result is looked at only after the libpng state and the file are gone, which leaves just
    // the image to release on failure.
    if (!ok) {
        image->Release();
        Failure(path + ": not a readable PNG file (" + message + ")");
    }
    return image;
}

// The RGB copy is made before the file is opened, because opening with "wb" empties an existing
// file: running out of memory for the copy leaves that file as it was.
void SavePng(const VELPixelImage* image, const std::string& path) {
    // Movie frames carry no meaningful alpha (some readers leave it 0), so
    // PNG files get the colour channels only, as JPEG files do.
    VELPixelImage* rgb = image->Duplicate(VELPixelImage::FormatRGB);
    if (!rgb || !rgb->GetPixelsToRead()) {
        if (rgb)
            rgb->Release();
        Failure(path + ": out of memory");
    }
    int width = 0, height = 0;
    rgb->GetSize(width, height);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        // The reason is saved first, as releasing the image may change errno.
        const int error = errno;
        rgb->Release();
        Failure(path + SystemReason(error));
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB;
    // Three components a pixel here: 640 pixels make 1920. Negated, it makes libpng start at the
    // last stored row, which is the top of the picture.
    const auto stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(png));
    const int ok =
        png_image_write_to_stdio(&png, file, 0, rgb->GetPixelsToRead(), -stride, nullptr);
    const std::string message = png.message;
    png_image_free(&png);
    rgb->Release();
    // Buffered bytes may reach the disk only at the flush or the close, so a full disk can show up
    // there although libpng reported success.
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!ok || !flushed || !closed) {
        RemovePartialOutput(path);
        Failure(path + (ok ? SystemReason(error) : ": cannot be written as PNG (" + message + ")"));
    }
}

}  // namespace

bool IsImageFileName(const std::string& path) {
    return EndsWith(path, ".jpg") || EndsWith(path, ".jpeg") || EndsWith(path, ".png");
}

bool IsPngFileName(const std::string& path) {
    return EndsWith(path, ".png");
}

VELPixelImage* LoadImage(const std::string& path) {
    // This gives the system's reason for a missing or unreadable file; the JPEG loader below only
    // answers with a null pointer.
    RequireReadableFile(path);
    if (IsPngFileName(path))
        return LoadPng(path);
    VELPixelImage* image = VELPixelImage::CreateFromFile(path.c_str(), 1, 0);
    if (!image)
        Failure(path + ": not a readable JPEG file");
    // The conversion runs only when the decoded format differs, and a nonzero result means it
    // failed.
    if (image->GetFormat() != VELPixelImage::FormatRGBA &&
        image->ChangeFormat(VELPixelImage::FormatRGBA) != 0) {
        image->Release();
        Failure(path + ": out of memory");
    }
    return image;
}

void SaveImage(const VELPixelImage* image, const std::string& path) {
    if (IsPngFileName(path)) {
        SavePng(image, path);
        return;
    }
    // Frames and sheets are for looking at: a little above the quality the
    // still-image engine records with.
    constexpr int kQuality = 90;
    // Cleared so that a value found after a failure was set during this call; when it is still 0,
    // the general text is used instead of a system reason.
    errno = 0;
    if (WriteJPEGPixelImage(image, path.c_str(), kQuality, 0) != 0) {
        const int error = errno;
        Failure(path + (error != 0 ? SystemReason(error) : ": cannot be written as JPEG"));
    }
}

namespace {

// Digits 0-9, 3 x 5 pixels, one row a byte (bit 2 the leftmost pixel).
constexpr unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kDigitWidth = 3;
constexpr int kDigitHeight = 5;

// Sets a rectangle to one grey level with full opacity. Clipping is done per pixel, so the
// rectangle may lie partly or wholly outside the image. It assumes four bytes a pixel, which
// DrawNumber checks beforehand. In an image 100 rows high, y 0 is stored row 99.
void Fill(VELPixelImage* image, int x0, int yTop, int w, int h, unsigned char value) {
    int width = 0, height = 0;
    image->GetSize(width, height);
    unsigned char* pixels = image->GetPixelsToModify();
    for (int y = yTop; y < yTop + h; ++y) {
        if (y < 0 || y >= height)
            continue;
        // Stored rows run bottom first.
        unsigned char* row =
            pixels + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4;
        for (int x = x0; x < x0 + w; ++x) {
            if (x < 0 || x >= width)
                continue;
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = value;
            row[4 * x + 3] = 255;
        }
    }
}

}  // namespace

int DrawNumber(VELPixelImage* image, int x, int yFromTop, int number, int scale) {
    if (!image || image->GetFormat() != VELPixelImage::FormatRGBA || !image->GetPixelsToModify())
        return 0;
    // A negative number is drawn as 0, which also keeps a minus sign from being used as an index
    // into the digit table.
    const std::string digits = std::to_string(number < 0 ? 0 : number);
    const int margin = scale;
    const int advance = (kDigitWidth + 1) * scale;
    // Each digit takes three columns and a gap, and the gap after the last one is dropped. For 42
    // at scale 2 the advance is 8, so the box is 4 + 16 - 2 = 18 wide and 4 + 10 = 14 high.
    const int boxWidth = margin * 2 + advance * static_cast<int>(digits.size()) - scale;
    const int boxHeight = margin * 2 + kDigitHeight * scale;
    // The box goes down first, since the digits are painted over it.
    Fill(image, x, yFromTop, boxWidth, boxHeight, 0);
    for (size_t i = 0; i < digits.size(); ++i) {
        const auto& glyph = kDigits[digits[i] - '0'];
        const int left = x + margin + static_cast<int>(i) * advance;
        for (int gy = 0; gy < kDigitHeight; ++gy) {
            for (int gx = 0; gx < kDigitWidth; ++gx) {
                // Columns 0, 1 and 2 test bits 4, 2 and 1: the second row of digit 1 is 6, which
                // lights the left and middle pixels.
                if (glyph[gy] & (4 >> gx))
                    Fill(image, left + gx * scale, yFromTop + margin + gy * scale, scale, scale,
                         255);
            }
        }
    }
    // This is the full width even when part of the box was clipped.
    return boxWidth;
}

}  // namespace velmtool
