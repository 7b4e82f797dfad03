// Feeds arbitrary bytes to the RIFF chunk engine alone: every chunk of the
// file read in turn, its contents touched. Any crash, leak or undefined
// behaviour is a finding.
//
//   fuzz_riff_chunks -max_total_time=600 build-fuzz/run/fuzz_riff_chunks/corpus/
//       fuzz/corpus/fuzz_riff_chunks/  (the Fuzzing section of the README)
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "avi/VELMMediaRIFFChunk.h"
#include "avi/VELMMediaRIFFFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; a temporary file takes every input.
    std::FILE* stream = std::tmpfile();
    if (!stream)
        return 0;
    if (size > 0 && std::fwrite(data, 1, size, stream) != size) {
        std::fclose(stream);
        return 0;
    }
    std::rewind(stream);
    VELMMediaRIFFFile file(stream);  // closes the stream
    unsigned sink = 0;
    for (int n = 0; n < 100000; ++n) {
        VELMMediaRIFFChunk* chunk = file.ReadChunk();
        if (!chunk)
            break;
        const char* code = chunk->GetFourCC();
        sink += static_cast<unsigned char>(code[0]) + static_cast<unsigned>(chunk->GetKind());
        const unsigned char* bytes = chunk->GetData();
        const int dataSize = chunk->GetDataSize();
        if (bytes && dataSize > 0)
            sink += bytes[0] + bytes[dataSize - 1];
        delete chunk;
    }
    volatile unsigned keep = sink;
    (void)keep;
    return 0;
}
