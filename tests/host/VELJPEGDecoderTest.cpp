// The kept decoder of the still reader: the pixels of the host's one-shot
// call, file after file of changing sizes, what it says of files that are not
// there or do not decode, and failures that leave it usable.
#include "host/VELJPEGDecoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ImagePtr;
using velmtest::TempDir;

// A JPEG file of a picture with detail everywhere; its bytes.
std::vector<unsigned char> WriteJpeg(const std::string& path, int width, int height, int seed) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int i = 0; i < width * height; ++i, p += 4) {
        p[0] = static_cast<unsigned char>(i % width * 5 + seed);
        p[1] = static_cast<unsigned char>(i / width * 3 + seed * 11);
        p[2] = static_cast<unsigned char>((i * 7) ^ seed);
        p[3] = 255;
    }
    EXPECT_EQ(WriteJPEGPixelImage(image.get(), path.c_str(), 75, 0), 0);
    return velmtest::ReadFile(path);
}

struct Decoded {
    int result = 0;
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
};

Decoded Read(VELJPEGDecoder& decoder, const std::string& path) {
    Decoded d;
    unsigned char* pixels = nullptr;
    d.result = decoder.ReadFile(path.c_str(), &pixels, &d.width, &d.height);
    if (pixels) {
        d.pixels.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * 4);
        std::free(pixels);
    }
    return d;
}

TEST(VELJPEGDecoder, OneDecoderGivesTheOneShotPixelsForEveryFile) {
    TempDir dir;
    struct Case {
        int width, height;
    };
    // Files that grow and shrink, so that the kept buffer is reused, grown
    // and used for a smaller file after a larger one.
    const Case cases[] = {{33, 17}, {641, 481}, {1, 1}, {1920, 1080}, {17, 9}, {640, 480}};
    VELJPEGDecoder decoder;
    int seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string path = dir.File("f" + std::to_string(seed) + ".jpg");
        WriteJpeg(path, c.width, c.height, ++seed);
        ImagePtr expected(VELPixelImage::CreateFromFile(path.c_str(), 1, 0));
        ASSERT_NE(expected, nullptr);
        const Decoded d = Read(decoder, path);
        ASSERT_EQ(d.result, VELJPEGDecoder::kDecoded);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        ASSERT_EQ(d.pixels.size(), static_cast<size_t>(c.width) * c.height * 4);
        EXPECT_EQ(std::memcmp(d.pixels.data(), expected->GetPixelsToRead(), d.pixels.size()), 0);
    }
}

TEST(VELJPEGDecoder, NoFileIsToldFromAFileThatDoesNotDecodeAndTheDecoderGoesOn) {
    TempDir dir;
    const std::vector<unsigned char> good = WriteJpeg(dir.File("good.jpg"), 64, 48, 3);
    ASSERT_GT(good.size(), 100u);
    ASSERT_TRUE(velmtest::WriteFile(dir.File("cut.jpg"),
                                    std::vector<unsigned char>(good.begin(), good.end() - 40)));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("text.jpg"), {'n', 'o', 't', ' ', 'J', 'P', 'G'}));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("empty.jpg"), {}));
    ASSERT_EQ(mkdir(dir.File("dir.jpg").c_str(), 0700), 0);
    const Decoded first = [&] {
        VELJPEGDecoder fresh;
        return Read(fresh, dir.File("good.jpg"));
    }();
    ASSERT_EQ(first.result, VELJPEGDecoder::kDecoded);

    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"missing.jpg", VELJPEGDecoder::kNoFile},   {"dir.jpg", VELJPEGDecoder::kNoFile},
        {"cut.jpg", VELJPEGDecoder::kNotDecoded},   {"text.jpg", VELJPEGDecoder::kNotDecoded},
        {"empty.jpg", VELJPEGDecoder::kNotDecoded},
    };
    VELJPEGDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Read(decoder, dir.File(c.name));
        EXPECT_EQ(d.result, c.result);
        EXPECT_TRUE(d.pixels.empty());
        EXPECT_EQ(d.width, 0);
        EXPECT_EQ(d.height, 0);
        // The same decoder decodes the next good file to the same pixels.
        const Decoded after = Read(decoder, dir.File("good.jpg"));
        ASSERT_EQ(after.result, VELJPEGDecoder::kDecoded);
        EXPECT_TRUE(after.pixels == first.pixels);
    }
    EXPECT_EQ(decoder.ReadFile("", nullptr, nullptr, nullptr), VELJPEGDecoder::kNotDecoded);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(decoder.ReadFile("", &pixels, &w, &h), VELJPEGDecoder::kNoFile);
    EXPECT_EQ(decoder.Decode(nullptr, 10, &pixels, &w, &h), VELJPEGDecoder::kNotDecoded);
    EXPECT_EQ(pixels, nullptr);
}

}  // namespace
