/*
 * Finds where each stream header of an AVI file keeps its handler code, and overwrites those codes
 * through an FFmpeg output that is still open. Offsets come from reading the start of the file by
 * path with a separate stdio handle, while the writes go through the AVIOContext. The two share
 * only the file, so buffered output must be flushed before the offsets are looked up.
 */
#include "backends/vfw/VELAVIStreamHandlers.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
}

namespace velplatform {

namespace {

constexpr uint32_t kHeaderLimit = 1u << 20;  // the headers come first and are small

uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IsCode(const unsigned char* p, const char* code) {
    return std::memcmp(p, code, 4) == 0;
}

// Walks the chunks of [begin, end) of `bytes`; inside "LIST" lists of the
// kind `into` it descends, and every "strh" found adds its handler offset.
void Walk(const std::vector<unsigned char>& bytes, size_t begin, size_t end, int depth,
          std::vector<int64_t>* offsets) {
    // Lists nest as hdrl at depth 0, strl at depth 1 and strh at depth 2, so the depth tests
    // accept a stream header only in its proper place and bound the recursion.
    size_t at = begin;
    while (at + 8 <= end) {
        const unsigned char* chunk = bytes.data() + at;
        const uint32_t size = Le32(chunk + 4);
        const size_t body = at + 8;
        // Compared by subtraction because body + size could wrap where size_t has 32 bits; body
        // never exceeds end here.
        if (size > end - body)
            return;  // cut short: nothing further is trusted
        if (IsCode(chunk, "LIST") && size >= 4 && depth < 2) {
            const unsigned char* kind = chunk + 8;
            if (IsCode(kind, "movi"))
                return;  // the frames start: no header follows
            if (IsCode(kind, "hdrl") || IsCode(kind, "strl"))
                Walk(bytes, body + 4, body + size, depth + 1, offsets);
        } else if (IsCode(chunk, "strh") && size >= 8 && depth == 2) {
            // The handler follows the four-byte stream type, so a chunk at 100 has its body at 108
            // and its handler at 112.
            offsets->push_back(static_cast<int64_t>(body + 4));
        }
        // Chunks are padded to even length: a body of 5 bytes at 108 puts the next chunk at 114.
        at = body + size + (size & 1u);
    }
}

}  // namespace

std::vector<int64_t> AviStreamHandlerOffsets(const std::string& path) {
    std::vector<int64_t> offsets;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return offsets;
    std::vector<unsigned char> bytes(kHeaderLimit);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    bytes.resize(got);
    if (got < 12 || !IsCode(bytes.data(), "RIFF") || !IsCode(bytes.data() + 8, "AVI "))
        return offsets;
    Walk(bytes, 12, got, 0, &offsets);
    return offsets;
}

bool PutAviStreamHandlers(AVIOContext* pb, const std::string& path,
                          const std::vector<uint32_t>& handlers) {
    if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL))
        return true;
    bool wanted = false;
    for (uint32_t handler : handlers)
        wanted = wanted || handler != 0;
    if (!wanted)
        return true;
    // The lookup opens the file by name and would miss headers still held in this buffer.
    avio_flush(pb);
    const std::vector<int64_t> offsets = AviStreamHandlerOffsets(path);
    // Checked before the first write, so a missing header leaves the file untouched.
    if (offsets.size() < handlers.size())
        return false;
    const int64_t end = avio_tell(pb);
    for (size_t i = 0; i < handlers.size(); ++i) {
        if (handlers[i] == 0)
            continue;
        if (avio_seek(pb, offsets[i], SEEK_SET) < 0)
            return false;
        avio_wl32(pb, handlers[i]);
    }
    if (avio_seek(pb, end, SEEK_SET) < 0)
        return false;
    avio_flush(pb);
    // avio_wl32 returns nothing, so a failed write shows up only in the context's error field,
    // after the flush.
    return pb->error == 0;
}

}  // namespace velplatform
