// One chunk of a RIFF file: a container (the RIFF form or a LIST) or a data
// chunk, as the writer builds the tree and as the reader receives it.
//
// On disk a chunk is its 4-byte header word, its 32-bit little-endian size and
// then, for a container, its 4-byte type, for a data chunk its contents and one
// zero pad byte when the size is odd.
#pragma once

#include <cstdint>

class VELMMediaRIFFFile;

class VELMMediaRIFFChunk {
  public:
    // Chunk kinds.
    enum { KindRiff = 0, KindList = 1, KindData = 2, KindJunk = 3 };
    // Write states: not written; header written (containers, whose size is
    // rewritten later); written completely (data chunks).
    enum { StateNotWritten = 0, StateHeaderWritten = 1, StateWritten = 2 };

    // Makes `file` the process-wide current file. Containers (kinds 0 and 1)
    // take `code` as their type and hold no data (data size 4); data chunks
    // (kinds 2 and 3) take a copy of `size` bytes of `data` when data is not
    // null and size is not 0. `code` holds at least four characters (null
    // gives four spaces).
    VELMMediaRIFFChunk(VELMMediaRIFFFile* file, int kind, const char* code,
                       const unsigned char* data, int size);
    // Frees the chunk's copy of its contents; does not unlink the chunk.
    virtual ~VELMMediaRIFFChunk();

    // Links the chunk at the end of its file and, for a data chunk with
    // contents, counts it in its containers and brings the file on disk up to
    // date. 1 when attached, 0 for a chunk without file.
    int Attach(VELMMediaRIFFChunk* parent);
    // Adds a child of `bytes` bytes (contents and pad byte) to this container
    // and its ancestors.
    void GrowSize(uint32_t bytes);
    // Writes this one chunk according to its state.
    void Write();
    // Brings the file on disk up to date: writes the chunks not yet written
    // and rewrites the sizes that changed since they were last written.
    void WriteAll();
    // Data chunks (kind 2) with contents: overwrites the contents with
    // GetDataSize() bytes from `data`, in place on disk when the chunk is
    // already written (no size change, pad byte untouched). 1 when done, 0
    // otherwise.
    int ReplaceData(const unsigned char* data);

    int GetKind() const { return _kind; }
    // The NUL-terminated code of `other` when given, else of this chunk (the
    // type of a container).
    const char* GetFourCC(const VELMMediaRIFFChunk* other = nullptr) const;
    // The contents of `other` when given, else of this chunk; null for
    // containers, and for frame chunks once they are on disk (see
    // VELMMediaRIFFFile).
    const unsigned char* GetData(const VELMMediaRIFFChunk* other = nullptr) const;
    int GetDataSize() const { return _dataSize; }
    // File offset of the size field (0 for chunks never attached).
    uint32_t GetPosition() const { return _position; }
    // The value of the size field: the data size of a data chunk; for a
    // container the bytes counted in it so far (0 while nothing is).
    uint32_t GetSize() const { return _size; }
    int GetState() const { return _state; }
    const char* GetHeaderWord() const { return _headerWord; }
    VELMMediaRIFFChunk* GetParent() const { return _parent; }
    VELMMediaRIFFFile* GetFile() const { return _file; }

  private:
    friend class VELMMediaRIFFFile;

    VELMMediaRIFFChunk(const VELMMediaRIFFChunk&) = delete;
    VELMMediaRIFFChunk& operator=(const VELMMediaRIFFChunk&) = delete;

    bool IsContainer() const { return _kind == KindRiff || _kind == KindList; }
    // Frees the contents of a written data chunk (keeps its size).
    void DropData();
    // Frame chunks are written as soon as they are attached, so they borrow
    // the caller's bytes for the length of AddChunk instead of copying them.
    void BorrowData(const unsigned char* data);
    // A borrowed chunk that was not written after all takes its own copy.
    void OwnData();

    VELMMediaRIFFFile* _file;
    VELMMediaRIFFChunk* _parent;
    VELMMediaRIFFChunk* _previous;
    VELMMediaRIFFChunk* _next;
    unsigned char* _data;
    int _dataSize;
    uint32_t _position;
    int _kind;
    char _headerWord[5];
    uint32_t _size;
    char _fourCC[5];
    int _state;
    int _padPending;
    // Set while the size on disk is older than _size (containers).
    bool _sizeDirty;
    // _data points at the caller's bytes (see BorrowData).
    bool _borrowed;
};
