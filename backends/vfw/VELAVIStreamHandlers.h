// The stream handler codes of an AVI file's stream headers ("strh"
// fccHandler): FFmpeg's AVI muxer writes the stream's codec tag there, which
// is 0 for uncompressed frames and may differ from the code the caller
// recorded with. The writer puts the code chosen in once the headers are
// written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVIOContext;

namespace velplatform {

// File offsets of the fccHandler field of each stream header in the AVI
// file's "hdrl" list, stream 0 first; empty when the file cannot be read or
// holds no such header.
std::vector<int64_t> AviStreamHandlerOffsets(const std::string& path);

// Writes handlers[i] (when non-zero) into stream i's header through `pb`,
// which writes `path` and has just written its headers, and goes back to
// where `pb` stood. Does nothing for an output that cannot seek. False when
// a header was not found or a write failed.
bool PutAviStreamHandlers(AVIOContext* pb, const std::string& path,
                          const std::vector<uint32_t>& handlers);

}  // namespace velplatform
