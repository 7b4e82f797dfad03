// Feeds arbitrary bytes to the pixel image layer as JPEG data: decoded, and
// a decoded picture converted, scaled, copied into another and encoded
// again. Any crash, leak, undefined behaviour or runaway allocation is a
// finding.
//
//   fuzz_jpeg_image -max_total_time=600 build-fuzz/run/fuzz_jpeg_image/corpus/
//       fuzz/corpus/fuzz_jpeg_image/  (the Fuzzing section of the README)
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "host/VELPixelImage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmfuzz::LimitPictures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(INT_MAX))
        return 0;
    VELPixelImage* image = ReadMemoryJPEGPixelImage(data, static_cast<int>(size), 1);
    if (!image)
        return 0;
    int width = 0, height = 0;
    image->GetSize(width, height);
    if (image->ChangeFormat(VELPixelImage::FormatRGB) == 0) {
        // Scaled to an awkward small size, both ways round.
        VELPixelImage* zoomed = image->CreateZoomedImage(width % 7 + 1, height % 5 + 1, 3);
        if (zoomed) {
            VELPixelImage* back = zoomed->CreateZoomedImage(width % 13 + 3, height % 11 + 2, 3);
            if (back) {
                image->InsertPixelImage(width / 2 - 1, -1, back, 0);
                back->Release();
            }
            unsigned char* jpeg = nullptr;
            int jpegSize = 0;
            if (WriteToMemoryJPEGPixelImage(zoomed, &jpeg, &jpegSize, 75, 0) == 0) {
                VELPixelImage* again = ReadMemoryJPEGPixelImage(jpeg, jpegSize, 1);
                if (again)
                    again->Release();
                std::free(jpeg);
            }
            zoomed->Release();
        }
    }
    image->Release();
    return 0;
}
