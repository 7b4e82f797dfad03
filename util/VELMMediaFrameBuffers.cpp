#include "util/VELMMediaFrameBuffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The sanitizers do not see stores made by intrinsics: under them, memcpy.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELM_PLAIN_COPY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELM_PLAIN_COPY 1
#endif
#endif

namespace {

constexpr size_t kHugePage = 2u * 1024u * 1024u;

// Copies that bypass the caches: those of 4 MB and more, which do not stay
// there anyway; from 1 MB (a 640x480 RGBA frame is 1.2 MB) when four pool
// threads or more read them, whose encoders together outrun the copying
// thread. Measured at 640x480: a quarter less time with eight threads; with
// two, the encoders are the slower side, and finding the copy in the cache
// helps them more than streaming helps the copy.
constexpr size_t kStreamingCopy = 4u * 1024u * 1024u;
constexpr size_t kStreamingCopyWithMany = 1024u * 1024u;
constexpr int kManyReaders = 4;

size_t RoundUp(size_t bytes, size_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

size_t PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Makes the system give the buffer its pages now: for a mapping of our own
// without writing to it, else (memory from malloc, a kernel without the
// advice) by writing zeros. Done before anyone else has the buffer.
void Touch(unsigned char* buffer, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t page = PageSize();
    if (start % page == 0 && bytes >= kHugePage &&
        madvise(buffer, RoundUp(bytes, page), MADV_POPULATE_WRITE) == 0)
        return;
#endif
    std::memset(buffer, 0, bytes);
}

}  // namespace

VELMMediaFrameBuffers::VELMMediaFrameBuffers(int keep, int ahead)
    : _keep(keep < 0 ? 0 : static_cast<size_t>(keep)),
      _ahead(ahead < 0 ? 0 : static_cast<size_t>(ahead)) {}

VELMMediaFrameBuffers::~VELMMediaFrameBuffers() {
    _early.reset();
    // Given back to the system on the pool: unmapping a movie's buffers
    // took the caller's CloseMovie about half a millisecond at 640x480.
    if (_spares.empty() || VELMMediaThreadPool::GetThreadCount() < 2)
        return;
    auto spares = std::make_shared<std::vector<Buffer>>(std::move(_spares));
    VELMMediaThreadPool::Get().Submit([spares] { spares->clear(); });
}

VELMMediaFrameBuffers::Buffer VELMMediaFrameBuffers::Take(size_t bytes) {
    if (bytes != _bytes) {
        _spares.clear();
        _early.reset();
        _made = 0;
        _bytes = bytes;
    }
    if (!_spares.empty()) {
        Buffer buffer = std::move(_spares.back());
        _spares.pop_back();
        return buffer;
    }
    Buffer buffer;
    // One made in advance: all of them are asked for at the first frames of
    // a movie, ahead of most frames' jobs, so that waiting for one costs
    // less than making it here.
    if (_early && !_early->Empty())
        buffer = _early->Pop();
    if (!buffer) {
        buffer = Allocate(_bytes);
        if (buffer)
            ++_made;
    }
    if (_ahead > 0 && !_early)
        _early = std::make_unique<VELMMediaJobQueue<Buffer>>(static_cast<int>(_ahead));
    while (_early && !_early->Full() && _made < _keep) {
        ++_made;
        const size_t length = _bytes;
        // Made on the pool too: mapping memory waits for the pages being
        // touched by any thread of the process, the caller's thread should
        // not.
        _early->Push([length] {
            Buffer early = Allocate(length);
            if (early)
                Touch(early.get(), length);
            return early;
        });
    }
    return buffer;
}

void VELMMediaFrameBuffers::Give(Buffer buffer, size_t bytes) {
    if (buffer && bytes == _bytes && _spares.size() < _keep)
        _spares.push_back(std::move(buffer));
}

VELMMediaFrameBuffers::Buffer VELMMediaFrameBuffers::Allocate(size_t bytes) {
    if (bytes == 0)
        return nullptr;
    // Smaller buffers come from malloc, as every other block of the process:
    // mapped on their own they would change when the allocator gives its
    // memory back to the system (it learns the sizes in use from the blocks
    // freed), and so what a fresh block costs everyone else.
    if (bytes >= kHugePage) {
        const size_t rounded = RoundUp(bytes, kHugePage);
        // Whole huge pages when the last one is mostly used; else the huge
        // pages that fit, and small ones for the rest.
        const size_t length = rounded - bytes <= bytes / 8 ? rounded : RoundUp(bytes, PageSize());
        // Mapped with a huge page's room to spare, so that the buffer can
        // start on a huge page boundary.
        const size_t spare = kHugePage;
        void* mapped = mmap(nullptr, length + spare, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
            const uintptr_t start = RoundUp(base, kHugePage);
            if (start > base)
                munmap(mapped, start - base);
            const uintptr_t end = base + length + spare;
            if (end > start + length)
                munmap(reinterpret_cast<void*>(start + length), end - (start + length));
            unsigned char* buffer = reinterpret_cast<unsigned char*>(start);
            // Only advice: without huge pages the buffer works the same.
            madvise(buffer, length, MADV_HUGEPAGE);
            return Buffer(buffer, [length](unsigned char* p) { munmap(p, length); });
        }
    }
    return Buffer(static_cast<unsigned char*>(std::malloc(bytes)), &std::free);
}

void VELMMediaFrameBuffers::Copy(unsigned char* to, const unsigned char* from, size_t bytes,
                                 int readers) {
#if defined(__SSE2__) && !defined(VELM_PLAIN_COPY)
    if (bytes >= kStreamingCopy || (bytes >= kStreamingCopyWithMany && readers >= kManyReaders)) {
        // Up to a 16-byte boundary of the target, then 64 bytes a step.
        const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
        std::memcpy(to, from, head);
        size_t done = head;
        for (; done + 64 <= bytes; done += 64) {
            const __m128i* source = reinterpret_cast<const __m128i*>(from + done);
            __m128i* target = reinterpret_cast<__m128i*>(to + done);
            const __m128i a = _mm_loadu_si128(source);
            const __m128i b = _mm_loadu_si128(source + 1);
            const __m128i c = _mm_loadu_si128(source + 2);
            const __m128i d = _mm_loadu_si128(source + 3);
            _mm_stream_si128(target, a);
            _mm_stream_si128(target + 1, b);
            _mm_stream_si128(target + 2, c);
            _mm_stream_si128(target + 3, d);
        }
        // The streamed stores are seen by other threads before whatever
        // hands the buffer over.
        _mm_sfence();
        std::memcpy(to + done, from + done, bytes - done);
        return;
    }
#else
    (void)readers;
#endif
    std::memcpy(to, from, bytes);
}
