// A RIFF file over one open C stream: the writer builds its chunk tree here and
// the reader reads it back one chunk at a time. All integers on disk are
// 32-bit little-endian, written and read one field at a time.
//
// Writing. Chunks are created in file order: a container before its children,
// children in order; each learns its position from the chunk created before
// it. A data chunk goes to the end of the file as soon as it is attached; the
// headers of the containers before it are written then, and the size fields
// of its containers are rewritten, so the file on disk is structurally
// complete after every data chunk. Only the containers on the way from the
// new chunk to the root are rewritten, so the cost of a chunk does not depend
// on how many came before it.
//
// Frame chunks (those AddChunk counts in the index: codes not beginning with
// "avi" or "str") do not stay in memory: their contents are freed once they
// are on disk (GetData then gives null), their code, position and size are
// kept in a 12-byte entry for the index, and the chunk object itself is
// destroyed when the next frame chunk is attached. A pointer returned for a
// frame chunk is therefore valid only until the next AddChunk of a frame.
// Header chunks ("avih", "strh", ...) and containers stay until the file object
// is destroyed, with their contents, so they can be rewritten.
//
// Size limit. No chunk is attached that would make the file larger than the
// 32-bit size fields can describe (GetMaxRiffSize, 4 GiB - 9 bytes for the
// RIFF size), keeping room for the "idx1" index of every frame chunk attached
// so far: such an Add operation returns null, writes nothing and sets the
// error to ErrorTooLarge. The file on disk stays as it was, and AddIndex
// always fits.
//
// Reading. ReadChunk reads the next chunk from this object's own stream (not
// from the process-wide current file), descending into every container:
//
//     VELMMediaRIFFFile file(fopen(name, "rb"));
//     while (VELMMediaRIFFChunk* chunk = file.ReadChunk()) {
//         ... chunk->GetKind(), GetFourCC(), GetData(), GetDataSize() ...
//         delete chunk;
//     }
//
// The current file (SetCurrentFile, GetCurrentFile) is still set by every
// chunk construction and by SetCurrentFile; ReadCurrentChunk reads from it.
// It is one per thread: a thread that writes one movie while another reads
// its own never sees the other's file. Neither the writer nor the reader
// depends on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class VELMMediaRIFFChunk;

class VELMMediaRIFFFile {
  public:
    // Error values besides those of ferror.
    enum {
        ErrorNoStream = -1,  // an operation found no stream
        ErrorTooLarge = -2,  // a chunk was refused: the file would outgrow its size fields
    };
    // Seek origins.
    enum { FromStart = SEEK_SET, FromHere = SEEK_CUR, FromEnd = SEEK_END };

    // Takes the stream over (null is allowed: every operation then fails with
    // ErrorNoStream).
    explicit VELMMediaRIFFFile(FILE* stream);
    // Destroys every attached chunk, from the last back to the first, and
    // closes the stream. Stops being the current file of the destroying
    // thread.
    virtual ~VELMMediaRIFFFile();

    // 0 until an operation fails; then the nonzero ferror value of that
    // operation, ErrorNoStream or ErrorTooLarge. Never reset.
    int GetError() const { return _error; }
    // The system's error number (errno) at the first stream failure, for a
    // message that says why; 0 when none was seen.
    int GetSystemError() const { return _systemError; }
    // Data chunks attached by AddChunk whose code does not begin with "avi" or
    // "str" (the frame chunks of an AVI file).
    int GetIndexCount() const { return _indexCount; }
    // Always 0: the engine reads and writes little-endian only.
    int GetByteOrder() const { return _byteOrder; }
    // Chunks the file holds now (frame chunks superseded by a later one are
    // no longer held).
    int GetChunkCount() const { return _chunkCount; }
    FILE* GetStream() const { return _stream; }
    VELMMediaRIFFChunk* GetFirstChunk() const { return _firstChunk; }
    VELMMediaRIFFChunk* GetLastChunk() const { return _lastChunk; }
    VELMMediaRIFFChunk* GetLastDataChunk() const { return _lastDataChunk; }

    static void SetCurrentFile(VELMMediaRIFFFile* file);
    static VELMMediaRIFFFile* GetCurrentFile();

    // The largest value the RIFF size field may reach (the file length less
    // 8). Lowering it lets a test reach the limit with a small file.
    void SetMaxRiffSize(uint32_t size) { _maxRiffSize = size; }
    uint32_t GetMaxRiffSize() const { return _maxRiffSize; }
    // Bytes that chunks added after the last one may still take, with the
    // index of the frame chunks attached so far kept free (each new frame
    // chunk also takes an index entry out of it).
    uint64_t GetRoomLeft() const;

    // The root: "RIFF" form of type "AVI ", no parent.
    VELMMediaRIFFChunk* AddRiff();
    // A "LIST" of the given type inside `parent`.
    VELMMediaRIFFChunk* AddList(VELMMediaRIFFChunk* parent, const char* type);
    // A data chunk holding a copy of `size` bytes (size 0 with data: the data
    // is NUL-terminated text and its length is taken). Becomes the last data
    // chunk; counts in the index unless its code begins with "avi" or "str".
    VELMMediaRIFFChunk* AddChunk(VELMMediaRIFFChunk* parent, const char* code,
                                 const unsigned char* data, int size);
    // Any kind; touches neither the index count nor the last data chunk.
    VELMMediaRIFFChunk* AddNode(int kind, VELMMediaRIFFChunk* parent, const char* code,
                                const unsigned char* data, int size);
    // A "JUNK" chunk in the root that ends at offset 2036 (after a last chunk
    // of even size); null when there is no room for one.
    VELMMediaRIFFChunk* AddJunk();
    // The "idx1" index in the root: one 16-byte entry (code, flags, offset
    // from the word "movi", size) per data chunk after the first "movi" list,
    // GetIndexCount() entries. Null when the count is 0 or there is no
    // "movi" list.
    VELMMediaRIFFChunk* AddIndex(uint32_t flags);
    // ReplaceData on the chunk, or on the last data chunk when chunk is null.
    void ReplaceChunkData(VELMMediaRIFFChunk* chunk, const unsigned char* data);
    // Takes the last chunk back out of the tree when it is a data chunk of
    // the root (the "idx1" AddIndex appended), as though it had never been
    // added: the root's size shrinks by it. The file on disk keeps its bytes;
    // the offset of its first byte is returned, where the file is to be cut
    // before more chunks are written; -1 (nothing done) for any other chunk.
    int64_t RemoveLastRootChunk();
    // Hands the stream over, flushed; the tree stays, and nothing is written
    // until AttachStream gives a stream again (operations meanwhile fail with
    // ErrorNoStream). Null when there is none.
    FILE* DetachStream();
    // Gives the file object a stream of the same file again (taken over).
    void AttachStream(FILE* stream) { _stream = stream; }

    // The next chunk of this file's stream, not attached (the caller deletes
    // it), or null. Containers (kinds 0, 1) are returned with data size 4 and
    // no data whatever their size field holds (files written to a pipe carry
    // 0 or 0xFFFFFFFF there), and the stream is left at their first child.
    // Data chunks (kinds 2, 3) are returned with their contents and their size
    // raised to even (the pad byte read as contents); null for a size of 0, a
    // size above 64 MiB or above what the file still holds (the stream is then
    // left just after the size field), and at the end of the file.
    VELMMediaRIFFChunk* ReadChunk();
    // As ReadChunk, by the same rules, but the contents of a data chunk are
    // passed over with a seek instead of read: the chunk comes back with its
    // code and its data size (raised to even) and no data. `chunkAt`, when
    // given, receives the file offset of the chunk's first byte, where a
    // ReadChunk after a seek reads the same chunk with its contents.
    VELMMediaRIFFChunk* SkipChunk(int64_t* chunkAt = nullptr);
    // ReadChunk on the current file; null when there is none.
    static VELMMediaRIFFChunk* ReadCurrentChunk();

    // Primitives. All but ReadLong record a missing stream as ErrorNoStream
    // and a stream error as the ferror value.
    uint32_t ReadLong();  // 0 bytes without a stream; records nothing
    void ReadFourCC(char code[5]);
    size_t ReadBlock(void* buffer, size_t n);
    int Seek(long offset, int origin);
    void WriteLong(uint32_t value);
    void WriteString(const char* text);
    void WriteBlock(const void* buffer, size_t n);
    // Pushes buffered writes to the file.
    void Flush();

  private:
    friend class VELMMediaRIFFChunk;

    VELMMediaRIFFFile(const VELMMediaRIFFFile&) = delete;
    VELMMediaRIFFFile& operator=(const VELMMediaRIFFFile&) = delete;

    struct IndexEntry {
        char code[4];
        uint32_t position;
        uint32_t dataSize;
    };
    static_assert(sizeof(IndexEntry) == 12, "compact index entry");

    void CheckStream();
    VELMMediaRIFFChunk* ReadNextChunk(bool contents, int64_t* chunkAt);
    void WriteFourCC(const char* code);
    // Whether a chunk of `dataSize` bytes inside `parent` keeps the file
    // within its size fields, with `reserve` more bytes after it.
    bool Fits(VELMMediaRIFFChunk* parent, uint32_t dataSize, uint64_t reserve) const;
    // Bytes the index takes with `entries` entries (0 for none).
    static uint64_t IndexBytes(int entries);
    VELMMediaRIFFChunk* Attach(VELMMediaRIFFChunk* chunk, VELMMediaRIFFChunk* parent);
    // Called by the chunks.
    void Link(VELMMediaRIFFChunk* chunk);
    void MarkDirty(VELMMediaRIFFChunk* container);
    void UpdateDisk();
    void Retire(VELMMediaRIFFChunk* chunk);
    int RemainingBytes(uint64_t* remaining);

    int _indexCount;
    int _byteOrder;
    int _chunkCount;
    VELMMediaRIFFChunk* _lastChunk;
    VELMMediaRIFFChunk* _firstChunk;
    VELMMediaRIFFChunk* _lastDataChunk;
    FILE* _stream;
    int _error;
    int _systemError = 0;

    uint32_t _maxRiffSize;
    // First attached chunk not yet on disk (every later one is not either).
    VELMMediaRIFFChunk* _firstPending;
    // Containers whose size changed since it was last written.
    std::vector<VELMMediaRIFFChunk*> _dirty;
    // The frame chunk still held (the newest one).
    VELMMediaRIFFChunk* _lastFrameChunk;
    // Data chunks after the first "movi" list, for the index.
    bool _haveMovi;
    uint32_t _moviBase;
    std::vector<IndexEntry> _entries;

    // The calling thread's current file.
    static thread_local VELMMediaRIFFFile* _currentFile;
};
