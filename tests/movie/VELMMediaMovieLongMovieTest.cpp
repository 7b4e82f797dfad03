// A long movie through the facade: 100,000 frames recorded and read back with
// memory that stays flat. (How the time per frame holds up is measured by
// bench/bench_long_movie, not here.)
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELM_TEST_SANITIZED 1
#endif
#endif
#ifdef VELM_TEST_SANITIZED
// Every sanitizer runtime answers it (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using velmtest::TempDir;

constexpr int kFrames = 100000;
constexpr int kFirstMark = 10000;
constexpr int kSize = 32;
// What the heap may grow by between the two marks: the index entries of
// 90,000 frames take about 1 MiB, everything else should stay as it is.
constexpr long long kHeapGrowthLimit = 8ll << 20;
// The process may grow by a little more (allocator pages, stdio buffers).
constexpr long long kResidentGrowthLimit = 16ll << 20;

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

// Bytes the program holds on its heap now.
long long HeapInUse() {
#ifdef VELM_TEST_SANITIZED
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
#endif
}

// VmRSS of this process in bytes, or -1.
long long ResidentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtoll(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

// The frame's number in its first pixels (low byte first), the rest a
// pattern that moves with it.
void Paint(VELPixelImage* image, int frame) {
    unsigned char* p = image->GetPixelsToModify();
    for (int i = 0; i < kSize * kSize; ++i) {
        p[4 * i + 0] = static_cast<unsigned char>(frame);
        p[4 * i + 1] = static_cast<unsigned char>(frame >> 8);
        p[4 * i + 2] = static_cast<unsigned char>((frame >> 16) + i);
        p[4 * i + 3] = 255;
    }
}

using velmtest::FormatIndex;

struct Growth {
    long long heap;
    long long resident;
};

// Memory at the first mark, to be compared with what it is at the end.
struct Marks {
    long long heap = 0;
    long long resident = 0;
    void Take() {
        heap = HeapInUse();
        resident = ResidentBytes();
    }
    Growth Since() const { return {HeapInUse() - heap, ResidentBytes() - resident}; }
};

void ExpectBounded(const Growth& growth, const char* what) {
    EXPECT_LT(growth.heap, kHeapGrowthLimit) << what << ": heap grew by " << growth.heap;
#ifndef VELM_TEST_SANITIZED
    // Sanitizers keep freed memory in quarantine and shadow it, so only the
    // heap figure means anything there.
    EXPECT_LT(growth.resident, kResidentGrowthLimit)
        << what << ": resident memory grew by " << growth.resident;
#endif
    std::printf("%s: heap %+lld bytes, resident %+lld bytes from frame %d to %d\n", what,
                growth.heap, growth.resident, kFirstMark, kFrames);
}

TEST(LongMovieTest, HundredThousandFramesRecordAndReadInBoundedMemory) {
    TempDir dir;
    const std::string file = dir.File("long.avi");
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "Generic AVI");
    ASSERT_NE(format, 0);
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(kSize, kSize);
    track->SetRate(25.0f);
    ASSERT_EQ(services->AddImageTrack(track.get()), 0);

    ImagePtr image(new VELPixelImage(kSize, kSize, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    Marks marks;
    for (int f = 0; f < kFrames; ++f) {
        if (f == kFirstMark)
            marks.Take();
        Paint(image.get(), f);
        ASSERT_EQ(services->AddImageFrame(image.get()), 0) << "frame " << f;
    }
    ExpectBounded(marks.Since(), "recording");
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();

    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(format);
    ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0) << reader->GetLastErrorMsg();
    ImagePtr expected(new VELPixelImage(kSize, kSize, VELPixelImage::FormatRGBA, nullptr,
                                        VELPixelImage::TakeOwnership));
    for (int f = 0; f < kFrames; ++f) {
        if (f == kFirstMark)
            marks.Take();
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << "frame " << f;
        ImagePtr frame(raw);
        ASSERT_NE(frame, nullptr);
        // Every frame comes back, in order; every 997th is compared whole.
        const unsigned char* p = frame->GetPixelsToRead();
        ASSERT_EQ(p[0] | (p[1] << 8), f & 0xFFFF) << "frame " << f;
        if (f % 997 == 0) {
            // The movie stores 24-bit pixels: red, green and blue count.
            Paint(expected.get(), f);
            const unsigned char* e = expected->GetPixelsToRead();
            int differing = 0;
            for (int i = 0; i < kSize * kSize * 4; ++i)
                differing += i % 4 != 3 && p[i] != e[i];
            ASSERT_EQ(differing, 0) << "frame " << f;
        }
    }
    ExpectBounded(marks.Since(), "reading");
    EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), kFrames);
    EXPECT_EQ(reader->CloseMovieFile(nullptr), 0);
}

}  // namespace
