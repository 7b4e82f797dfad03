// The engines' buffers for the copies of a caller's frames, and the copy.
#include "util/VELMMediaFrameBuffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/PoolThreads.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

std::vector<unsigned char> Pattern(size_t bytes, unsigned seed) {
    std::vector<unsigned char> v(bytes);
    uint32_t state = 2166136261u ^ seed;
    for (unsigned char& b : v) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return v;
}

TEST(FrameBuffers, CopyIsExactAtAnySizeAndAlignmentAndWritesNothingBeyond) {
    // Around the sizes from which the copy streams (with many readers and
    // with few), and the 64-byte steps of its loop, from and to every
    // alignment within 16 bytes.
    const size_t sizes[] = {0,
                            1,
                            15,
                            64,
                            65,
                            kMiB - 1,
                            kMiB,
                            kMiB + 1,
                            kMiB + 63,
                            kMiB + 64 + 17,
                            4 * kMiB - 1,
                            4 * kMiB + 5};
    const size_t offsets[] = {0, 1, 7, 8, 15};
    constexpr size_t kGuard = 80;
    for (size_t bytes : sizes) {
        const std::vector<unsigned char> source = Pattern(bytes + 16, static_cast<unsigned>(bytes));
        for (size_t from : offsets) {
            for (size_t to : {size_t{0}, size_t{3}, size_t{9}}) {
                for (int readers : {1, 8}) {
                    std::vector<unsigned char> target(bytes + to + kGuard, 0xA5);
                    VELMMediaFrameBuffers::Copy(target.data() + to, source.data() + from, bytes,
                                                readers);
                    const std::string name = std::to_string(bytes) + " bytes from +" +
                                             std::to_string(from) + " to +" + std::to_string(to) +
                                             " for " + std::to_string(readers);
                    ASSERT_EQ(std::memcmp(target.data() + to, source.data() + from, bytes), 0)
                        << name;
                    for (size_t i = 0; i < to; ++i)
                        ASSERT_EQ(target[i], 0xA5) << name << " before, at " << i;
                    for (size_t i = to + bytes; i < target.size(); ++i)
                        ASSERT_EQ(target[i], 0xA5) << name << " after, at " << i;
                }
            }
        }
    }
}

TEST(FrameBuffers, AllocatedBuffersHoldTheirWholeSize) {
    // Below and above the sizes that take huge pages (whole ones, or with
    // small pages for the rest).
    const size_t sizes[] = {
        1,       256 * 1024,      1228800,        2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1,
        6220800, 1920 * 1080 * 4, 9 * kMiB + 4097};
    for (size_t bytes : sizes) {
        VELMMediaFrameBuffers::Buffer buffer = VELMMediaFrameBuffers::Allocate(bytes);
        ASSERT_TRUE(buffer) << bytes;
        // A buffer in huge pages starts on one.
        if (bytes >= 2 * kMiB) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % (2 * kMiB), 0u) << bytes;
        }
        // Every byte is ours (the sanitizers and valgrind see a short one).
        std::memset(buffer.get(), 0x5A, bytes);
        EXPECT_EQ(buffer.get()[bytes - 1], 0x5A) << bytes;
    }
    EXPECT_FALSE(VELMMediaFrameBuffers::Allocate(0));
}

TEST(FrameBuffers, GivenBuffersAreTakenAgainOfTheirSizeOnly) {
    VELMMediaFrameBuffers buffers(2, 0);
    VELMMediaFrameBuffers::Buffer a = buffers.Take(3 * kMiB);
    VELMMediaFrameBuffers::Buffer b = buffers.Take(3 * kMiB);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    unsigned char* const first = a.get();
    buffers.Give(std::move(a), 3 * kMiB);
    VELMMediaFrameBuffers::Buffer again = buffers.Take(3 * kMiB);
    EXPECT_EQ(again.get(), first);
    // A buffer of another size is not kept for this one.
    buffers.Give(VELMMediaFrameBuffers::Allocate(1000), 1000);
    VELMMediaFrameBuffers::Buffer c = buffers.Take(3 * kMiB);
    ASSERT_TRUE(c);
    std::memset(c.get(), 1, 3 * kMiB);
    // Asking for another size: a buffer of that size, and the spares of
    // the old one are not handed out for it.
    buffers.Give(std::move(c), 3 * kMiB);
    VELMMediaFrameBuffers::Buffer larger = buffers.Take(5 * kMiB);
    ASSERT_TRUE(larger);
    std::memset(larger.get(), 2, 5 * kMiB);
    // A buffer of the old size given back now is released, not kept.
    buffers.Give(std::move(b), 3 * kMiB);
    buffers.Give(std::move(larger), 5 * kMiB);
    VELMMediaFrameBuffers::Buffer d = buffers.Take(5 * kMiB);
    ASSERT_TRUE(d);
    std::memset(d.get(), 3, 5 * kMiB);
}

TEST(FrameBuffers, BuffersMadeAheadOnThePoolAreDistinctAndWholeAndBounded) {
    velmtest::PoolThreads pool(4);
    for (size_t bytes : {size_t{100000}, size_t{1228800}, size_t{1920 * 1080 * 4}}) {
        constexpr int kKeep = 6;
        VELMMediaFrameBuffers buffers(kKeep, 4);
        std::vector<VELMMediaFrameBuffers::Buffer> taken;
        std::set<unsigned char*> distinct;
        for (int i = 0; i < kKeep + 3; ++i) {
            taken.push_back(buffers.Take(bytes));
            ASSERT_TRUE(taken.back()) << bytes;
            // Written at once, as the engines do, while others may still be
            // touched on the pool.
            std::memset(taken.back().get(), i, bytes);
            distinct.insert(taken.back().get());
        }
        EXPECT_EQ(distinct.size(), taken.size()) << bytes;
        for (size_t i = 0; i < taken.size(); ++i) {
            const unsigned char* p = taken[i].get();
            ASSERT_EQ(p[0], static_cast<unsigned char>(i)) << bytes;
            ASSERT_EQ(p[bytes / 2], static_cast<unsigned char>(i)) << bytes;
            ASSERT_EQ(p[bytes - 1], static_cast<unsigned char>(i)) << bytes;
        }
        // Back and taken again: no new buffer is needed.
        for (VELMMediaFrameBuffers::Buffer& buffer : taken)
            buffers.Give(std::move(buffer), bytes);
        std::set<unsigned char*> again;
        for (int i = 0; i < kKeep; ++i)
            again.insert(buffers.Take(bytes).get());
        for (unsigned char* p : again)
            EXPECT_EQ(distinct.count(p), 1u) << bytes;
    }
}

}  // namespace
