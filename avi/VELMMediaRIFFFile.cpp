/*
 * Keeps a RIFF tree as one list of chunks in file order and writes it to a stdio stream as it
 * grows, or reads a stream back chunk by chunk. The Add methods check the size limit with Fits,
 * create a chunk and hand it to Attach, which notes in _entries what AddIndex needs later, so that
 * older frame chunks can be freed on the way. The root has to come first, then the lists and
 * frames, and the index last. Chunks that were read are returned without being linked into the
 * list. Stream failures end up in _error through CheckStream.
 */
#include "avi/VELMMediaRIFFFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaRIFFChunk.h"

// Each thread has its own current file, null until one is set there, so ReadCurrentChunk follows
// the setting of the calling thread.
thread_local VELMMediaRIFFFile* VELMMediaRIFFFile::_currentFile = nullptr;

namespace {

// A code shorter than the prefix does not match, as strncmp stops at its NUL.
bool BeginsWith(const char* code, const char* prefix) {
    return std::strncmp(code, prefix, std::strlen(prefix)) == 0;
}

// Shifting keeps the byte order on disk independent of the machine: 0x0102 gives the bytes 02 01
// 00 00.
void PutLE32(unsigned char* out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

// Takes the stream over: the destructor closes it unless DetachStream has handed it out before.
VELMMediaRIFFFile::VELMMediaRIFFFile(FILE* stream)
    : _indexCount(0),
      _byteOrder(0),
      _chunkCount(0),
      _lastChunk(nullptr),
      _firstChunk(nullptr),
      _lastDataChunk(nullptr),
      _stream(stream),
      _error(0),
      _maxRiffSize(velmavi::kRiffMaxSize),
      _firstPending(nullptr),
      _lastFrameChunk(nullptr),
      _haveMovi(false),
      _moviBase(0) {}

// Frees the linked chunks from the last back to the root. Chunks returned by the reading methods
// are not in this list, so whoever receives them has to delete them.
VELMMediaRIFFFile::~VELMMediaRIFFFile() {
    VELMMediaRIFFChunk* chunk = _lastChunk;
    while (chunk != nullptr) {
        // The link has to be read before the chunk that holds it is deleted.
        VELMMediaRIFFChunk* previous = chunk->_previous;
        delete chunk;
        --_chunkCount;
        chunk = previous;
    }
    _firstChunk = _lastChunk = _lastDataChunk = _lastFrameChunk = nullptr;
    if (_stream != nullptr)
        std::fclose(_stream);
    // Otherwise this thread's current file would point at a destroyed object.
    if (_currentFile == this)
        _currentFile = nullptr;
}

void VELMMediaRIFFFile::SetCurrentFile(VELMMediaRIFFFile* file) {
    _currentFile = file;
}

VELMMediaRIFFFile* VELMMediaRIFFFile::GetCurrentFile() {
    return _currentFile;
}

// ---------------------------------------------------------------------------
// Building the tree

uint64_t VELMMediaRIFFFile::IndexBytes(int entries) {
    // Without entries AddIndex makes no chunk, so no header is counted either. Three entries take
    // 8 + 3 * 16 = 56 bytes.
    if (entries <= 0)
        return 0;
    return velmavi::kChunkHeaderSize +
           static_cast<uint64_t>(velmavi::kIndexEntrySize) * static_cast<uint64_t>(entries);
}

uint64_t VELMMediaRIFFFile::GetRoomLeft() const {
    uint64_t end = velmavi::kFourCCSize;
    if (_lastChunk != nullptr) {
        const uint64_t before = static_cast<uint32_t>(_lastChunk->_dataSize);
        // Positions are those of size fields, so this is where the next chunk's size field would
        // be: a last chunk at 100 with 5 bytes of contents gives 100 + 8 + 5 + 1 = 114.
        end = _lastChunk->_position + velmavi::kChunkHeaderSize + before + (before & 1u);
    }
    const uint64_t used = end + IndexBytes(_indexCount);
    const uint64_t limit = static_cast<uint64_t>(_maxRiffSize) + velmavi::kChunkHeaderSize;
    // Compared first because the unsigned difference would wrap to a huge number once the limit is
    // passed.
    return used < limit ? limit - used : 0;
}

// Runs before anything is created, so a refusal leaves the tree as it was. Both the end of the
// file and the size field of each container above are tested, with `reserve` bytes kept free for
// the index; the sums are 64-bit so that they cannot wrap near 4 GB.
bool VELMMediaRIFFFile::Fits(VELMMediaRIFFChunk* parent, uint32_t dataSize,
                             uint64_t reserve) const {
    const uint64_t limit = _maxRiffSize;
    const uint64_t padded = static_cast<uint64_t>(dataSize) + (dataSize & 1u);

    // Where the chunk would end: after the chunk created last.
    uint64_t position = velmavi::kFourCCSize;
    if (_lastChunk != nullptr) {
        const uint64_t before = static_cast<uint32_t>(_lastChunk->_dataSize);
        position = _lastChunk->_position + velmavi::kChunkHeaderSize + before + (before & 1u);
    }
    // The 4 steps over the size field to the contents. The limit is a value for the root's size
    // field, which leaves out the root's own header, so the test below adds that header to compare
    // with a file offset.
    const uint64_t end = position + 4 + padded;
    if (end + reserve > limit + velmavi::kChunkHeaderSize)
        return false;

    // The sizes its containers would reach (as GrowSize counts them).
    uint64_t amount = padded;
    for (VELMMediaRIFFChunk* c = parent; c != nullptr; c = c->_parent) {
        uint64_t size;
        // A container of size 0 is not yet counted in its parent, so its first contents also raise
        // the amount passed to its ancestors. A container in use passes the amount on as it is: 10
        // bytes going into a list of size 100 under a root of size 200 make them 118 and 218.
        if (c->_size == 0) {
            size = amount + velmavi::kContainerHeaderSize;
            amount += velmavi::kContainerHeaderSize;
        } else {
            size = c->_size + amount + velmavi::kChunkHeaderSize;
        }
        if (size + reserve > limit)
            return false;
        amount += amount & 1u;
    }
    return true;
}

void VELMMediaRIFFFile::Link(VELMMediaRIFFChunk* chunk) {
    chunk->_previous = _lastChunk;
    chunk->_next = nullptr;
    if (_lastChunk == nullptr)
        _firstChunk = chunk;
    else
        _lastChunk->_next = chunk;
    _lastChunk = chunk;
    // When this is set already it marks an older unwritten chunk, from which the new one is
    // reached through _next.
    if (_firstPending == nullptr)
        _firstPending = chunk;
}

// The flag keeps a container from entering _dirty twice, however often it grows between two
// updates.
void VELMMediaRIFFFile::MarkDirty(VELMMediaRIFFChunk* container) {
    if (container->_sizeDirty)
        return;
    container->_sizeDirty = true;
    _dirty.push_back(container);
}

// The work depends on what is new and not on the length of the movie: apart from containers that
// grew, chunks written earlier are not visited again.
void VELMMediaRIFFFile::UpdateDisk() {
    // The chunks created since the last update, in file order: container
    // headers go to their places, data chunks to the end of the file.
    for (VELMMediaRIFFChunk* c = _firstPending; c != nullptr; c = c->_next)
        c->Write();
    _firstPending = nullptr;
    // Then the sizes that grew (the containers above the new chunk); a
    // container written just now already carries its current size.
    for (VELMMediaRIFFChunk* c : _dirty) {
        if (c->_sizeDirty && c->_state == VELMMediaRIFFChunk::StateHeaderWritten)
            c->Write();
        c->_sizeDirty = false;
    }
    _dirty.clear();
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::Attach(VELMMediaRIFFChunk* chunk,
                                              VELMMediaRIFFChunk* parent) {
    ++_chunkCount;
    // Must come before the code below, which reads the position the chunk gets here.
    chunk->Attach(parent);
    if (chunk->_kind == VELMMediaRIFFChunk::KindList && !_haveMovi &&
        std::strcmp(chunk->_fourCC, velmavi::kListMovi) == 0) {
        _haveMovi = true;
        // Four bytes past the size field is the type word, from which index offsets count. With
        // the list's size field at 216 the base is 220; a first frame has its size field at 216 +
        // 8 + 4 = 228, and its index offset becomes 228 - 4 - 220 = 4.
        _moviBase = chunk->_position + 4;
    } else if (_haveMovi && chunk->_kind == VELMMediaRIFFChunk::KindData) {
        IndexEntry entry;
        std::memcpy(entry.code, chunk->_fourCC, 4);
        entry.position = chunk->_position;
        entry.dataSize = static_cast<uint32_t>(chunk->_dataSize);
        // Holds copies, since Retire may free the chunk before AddIndex runs.
        _entries.push_back(entry);
    }
    return chunk;
}

// Keeps the list short while many frames are added; _entries still has what the index needs. A
// pointer that AddChunk returned for a frame must therefore not be used once a later frame has
// been added.
void VELMMediaRIFFFile::Retire(VELMMediaRIFFChunk* chunk) {
    // Only a chunk that is on disk, has a chunk after it (the next position
    // is computed from the last one) and is not the root.
    if (chunk == nullptr || chunk == _firstChunk || chunk == _lastChunk ||
        chunk == _lastDataChunk || chunk->_state != VELMMediaRIFFChunk::StateWritten)
        return;
    // Both neighbours exist, because the first and the last chunk were turned away above.
    chunk->_previous->_next = chunk->_next;
    chunk->_next->_previous = chunk->_previous;
    delete chunk;
    --_chunkCount;
}

// Has to be called before AddJunk and AddIndex, which put their chunks under _firstChunk.
VELMMediaRIFFChunk* VELMMediaRIFFFile::AddRiff() {
    return AddNode(VELMMediaRIFFChunk::KindRiff, nullptr, velmavi::kFormAvi, nullptr, 0);
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::AddList(VELMMediaRIFFChunk* parent, const char* type) {
    return AddNode(VELMMediaRIFFChunk::KindList, parent, type, nullptr, 0);
}

// Data given with size 0 is measured as NUL-terminated text. Returns null for a negative size, and
// null with ErrorTooLarge when there is no room. Unlike AddChunk, this neither counts a frame nor
// moves _lastDataChunk.
VELMMediaRIFFChunk* VELMMediaRIFFFile::AddNode(int kind, VELMMediaRIFFChunk* parent,
                                               const char* code, const unsigned char* data,
                                               int size) {
    const bool container =
        kind == VELMMediaRIFFChunk::KindRiff || kind == VELMMediaRIFFChunk::KindList;
    if (!container && size == 0 && data != nullptr)
        size = static_cast<int>(std::strlen(reinterpret_cast<const char*>(data)));
    const uint32_t dataSize = container ? velmavi::kContainerDataSize : static_cast<uint32_t>(size);
    if (!container && size < 0)
        return nullptr;
    // The index chunk itself needs no room beyond its own.
    const bool isIndex =
        !container && code != nullptr && std::strncmp(code, velmavi::kChunkIdx1, 4) == 0;
    // An empty container adds nothing to its ancestors' sizes until it gets contents, so for it
    // just the end of the file is tested.
    if (!Fits(container ? nullptr : parent, dataSize, isIndex ? 0 : IndexBytes(_indexCount))) {
        _error = ErrorTooLarge;
        return nullptr;
    }
    auto* chunk = new VELMMediaRIFFChunk(this, kind, code, data, size);
    return Attach(chunk, parent);
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::AddChunk(VELMMediaRIFFChunk* parent, const char* code,
                                                const unsigned char* data, int size) {
    if (size == 0 && data != nullptr)
        size = static_cast<int>(std::strlen(reinterpret_cast<const char*>(data)));
    if (size < 0)
        return nullptr;
    // Short codes are filled up with spaces, because the chunk needs four characters: "ab" becomes
    // "ab" and two spaces.
    char name[5];
    std::memcpy(name, "    ", 5);
    for (int i = 0; code != nullptr && i < 4 && code[i] != '\0'; ++i)
        name[i] = code[i];
    // Whatever begins with neither header prefix counts as a frame: it gets an index entry,
    // borrows the caller's bytes and is freed after a later frame arrives.
    const bool frame = !BeginsWith(name, velmavi::kHeaderPrefixAvi) &&
                       !BeginsWith(name, velmavi::kHeaderPrefixStr);
    // A frame must leave room for its own index entry too.
    if (!Fits(parent, static_cast<uint32_t>(size), IndexBytes(_indexCount + (frame ? 1 : 0)))) {
        _error = ErrorTooLarge;
        return nullptr;
    }
    // A frame is written while it is attached: it needs no copy of its own.
    auto* chunk = new VELMMediaRIFFChunk(this, VELMMediaRIFFChunk::KindData, name,
                                         frame ? nullptr : data, size);
    if (frame)
        chunk->BorrowData(data);
    Attach(chunk, parent);
    // Has to move on before Retire runs below, which refuses the chunk this points at. Retire also
    // needs the new chunk linked behind the old one.
    _lastDataChunk = chunk;
    if (frame) {
        // Counted after the room test, so a refused frame leaves the count unchanged.
        ++_indexCount;
        // Written already (unless it has no contents): its bytes are on disk
        // and its entry is in _entries.
        if (chunk->_state == VELMMediaRIFFChunk::StateWritten)
            chunk->DropData();
        else
            chunk->OwnData();
        VELMMediaRIFFChunk* previous = _lastFrameChunk;
        _lastFrameChunk = chunk;
        Retire(previous);
    }
    return chunk;
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::AddJunk() {
    if (_lastChunk == nullptr)
        return nullptr;
    // The filler shrinks by one byte for each byte before it: a last chunk at position 200 with 40
    // data bytes leaves kJunkTarget - 240. Below 1 there is nothing to fill and no chunk is added.
    const long length = static_cast<long>(velmavi::kJunkTarget) -
                        static_cast<long>(_lastChunk->_position) - _lastChunk->_dataSize;
    if (length < 1)
        return nullptr;
    unsigned char* zeros = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(length), 1));
    if (zeros == nullptr)
        return nullptr;
    // The length is at least 1 here, so AddNode does not measure the zeros as text. The chunk
    // copies them, which is why they can be freed right after.
    VELMMediaRIFFChunk* chunk = AddNode(VELMMediaRIFFChunk::KindJunk, _firstChunk,
                                        velmavi::kFourCCJunk, zeros, static_cast<int>(length));
    std::free(zeros);
    return chunk;
}

// Builds one 16-byte entry for each counted frame, in the order of _entries, so it belongs after
// the last frame. Gives null without frames, without a "movi" list, or when memory or room is
// lacking.
VELMMediaRIFFChunk* VELMMediaRIFFFile::AddIndex(uint32_t flags) {
    const int count = _indexCount;
    if (count <= 0 || !_haveMovi)
        return nullptr;
    const size_t bytes = static_cast<size_t>(count) * velmavi::kIndexEntrySize;
    unsigned char* index = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (index == nullptr)
        return nullptr;
    // The two counts can differ, as _entries takes in data chunks that are not frames. Slots
    // without an entry stay zero from calloc.
    const size_t filled =
        _entries.size() < static_cast<size_t>(count) ? _entries.size() : static_cast<size_t>(count);
    for (size_t i = 0; i < filled; ++i) {
        const IndexEntry& e = _entries[i];
        unsigned char* out = index + i * velmavi::kIndexEntrySize;
        std::memcpy(out + 0, e.code, 4);               // ckid
        PutLE32(out + 4, flags);                       // dwFlags
        PutLE32(out + 8, e.position - 4 - _moviBase);  // dwChunkOffset, from "movi"
        PutLE32(out + 12, e.dataSize);                 // dwChunkLength
    }
    // Attach appends an entry for this chunk as well, but the table is filled by then, so the
    // index does not list itself.
    VELMMediaRIFFChunk* chunk = AddNode(VELMMediaRIFFChunk::KindData, _firstChunk,
                                        velmavi::kChunkIdx1, index, static_cast<int>(bytes));
    std::free(index);
    return chunk;
}

// Takes back a chunk such as the one from AddIndex or AddJunk and returns the file offset of its
// header word, or -1 with nothing changed. It works on the tree alone and leaves the bytes in the
// stream as they are.
int64_t VELMMediaRIFFFile::RemoveLastRootChunk() {
    VELMMediaRIFFChunk* last = _lastChunk;
    // Chunks that _lastDataChunk, _lastFrameChunk or _firstPending may still point at are refused,
    // since deleting them would leave those pointers dangling. The parent must be the root because
    // no other container's size is corrected below.
    if (last == nullptr || last == _firstChunk || last->_parent != _firstChunk ||
        last->IsContainer() || last == _lastDataChunk || last == _lastFrameChunk ||
        _firstPending != nullptr)
        return -1;
    // The size field leaves out the pad byte, though it takes up room: a size of 33 removes 33 + 1
    // + 8 = 42 bytes.
    const uint32_t bytes = last->_size + (last->_size & 1u) + velmavi::kChunkHeaderSize;
    _firstChunk->_size -= bytes;
    _lastChunk = last->_previous;
    if (_lastChunk != nullptr)
        _lastChunk->_next = nullptr;
    --_chunkCount;
    // Every data chunk after the "movi" list left an entry; not in the index
    // any more.
    if (!_entries.empty() && _entries.back().position == last->_position)
        _entries.pop_back();
    // The chunk's position is that of its size field.
    const int64_t at = static_cast<int64_t>(last->_position) - velmavi::kFourCCSize;
    delete last;
    return at;
}

// The caller owns the stream from here on and must close it. Flushing first lets a late write
// error still reach _error; later stream calls on this object find no stream.
FILE* VELMMediaRIFFFile::DetachStream() {
    FILE* stream = _stream;
    if (stream != nullptr) {
        std::fflush(stream);
        CheckStream();
    }
    _stream = nullptr;
    return stream;
}

void VELMMediaRIFFFile::ReplaceChunkData(VELMMediaRIFFChunk* chunk, const unsigned char* data) {
    // Null stands for the chunk added last by AddChunk; before the first one, nothing happens.
    VELMMediaRIFFChunk* target = chunk != nullptr ? chunk : _lastDataChunk;
    if (target != nullptr)
        target->ReplaceData(data);
}

// ---------------------------------------------------------------------------
// Reading

int VELMMediaRIFFFile::RemainingBytes(uint64_t* remaining) {
    struct stat info;
    const long here = std::ftell(_stream);
    // A pipe or other special file has no known length; 0 tells the caller so and leaves
    // *remaining untouched.
    if (here < 0 || fstat(fileno(_stream), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    *remaining = info.st_size > here ? static_cast<uint64_t>(info.st_size - here) : 0;
    return 1;
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::ReadChunk() {
    return ReadNextChunk(true, nullptr);
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::SkipChunk(int64_t* chunkAt) {
    return ReadNextChunk(false, chunkAt);
}

// Reads the id and size, then a container's type or a data chunk's contents, and leaves the stream
// at the next chunk. The caller owns the result. Null can mean the end of the file, a size that is
// too large or runs past the end, or a failed seek or allocation.
VELMMediaRIFFChunk* VELMMediaRIFFFile::ReadNextChunk(bool contents, int64_t* chunkAt) {
    if (_stream == nullptr) {
        _error = ErrorNoStream;
        return nullptr;
    }
    if (chunkAt != nullptr)
        *chunkAt = static_cast<int64_t>(std::ftell(_stream));
    char id[5];
    ReadFourCC(id);
    int kind = VELMMediaRIFFChunk::KindData;
    if (std::strcmp(id, velmavi::kFourCCRiff) == 0)
        kind = VELMMediaRIFFChunk::KindRiff;
    else if (std::strcmp(id, velmavi::kFourCCList) == 0)
        kind = VELMMediaRIFFChunk::KindList;
    else if (std::strcmp(id, velmavi::kFourCCJunk) == 0)
        kind = VELMMediaRIFFChunk::KindJunk;

    // At the end of the file getc gives EOF, which turns into 0xFF bytes here, so the value means
    // nothing until feof has been tested below.
    const uint32_t declared = ReadLong();
    if (kind == VELMMediaRIFFChunk::KindRiff || kind == VELMMediaRIFFChunk::KindList) {
        // The size is not used: a reader walks into every container, and a
        // file written to a pipe could not fill it in.
        char type[5];
        ReadFourCC(type);
        if (std::feof(_stream))
            return nullptr;
        return new VELMMediaRIFFChunk(this, kind, type, nullptr, 0);
    }

    if (std::feof(_stream))
        return nullptr;  // the end of the file, or a header cut by it
    // An empty data chunk is a chunk like any other (writers store a
    // repeated video frame as one): it has no contents to read.
    if (declared == 0)
        return new VELMMediaRIFFChunk(this, kind, id, nullptr, 0);
    // Data chunks: the pad byte of an odd size is read as contents.
    const uint64_t size = static_cast<uint64_t>(declared) + (declared & 1u);
    // Tested before the allocation, so that a damaged size field cannot ask for an arbitrary
    // amount of memory.
    if (size > velmavi::kReadMaxDataSize)
        return nullptr;
    uint64_t remaining = 0;
    size_t toRead = static_cast<size_t>(size);
    // With 5 bytes declared and 5 left, size is 6 and toRead 5; the sixth byte is zeroed after the
    // read. Where the length is unknown, a short read is filled up with zeros in the same way.
    if (RemainingBytes(&remaining)) {
        if (declared > remaining)
            return nullptr;
        // A last chunk of odd size whose pad byte is missing.
        if (size > remaining)
            toRead = static_cast<size_t>(remaining);
    }
    if (!contents) {
        // Passed over: the stream goes on after the contents (or at the end
        // of the file, for a last chunk whose pad byte is missing).
        if (Seek(static_cast<long>(toRead), FromHere) != 0)
            return nullptr;
        auto* chunk = new VELMMediaRIFFChunk(this, kind, id, nullptr, 0);
        // The chunk reports its size although it has no contents; the pad byte is included, so 5
        // declared bytes give 6.
        chunk->_dataSize = static_cast<int>(size);
        return chunk;
    }
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
    if (buffer == nullptr)
        return nullptr;
    const size_t got = ReadBlock(buffer, toRead);
    if (got < static_cast<size_t>(size))
        std::memset(buffer + got, 0, static_cast<size_t>(size) - got);
    auto* chunk = new VELMMediaRIFFChunk(this, kind, id, nullptr, 0);
    // The chunk takes the reading buffer over instead of copying it.
    chunk->_data = buffer;
    chunk->_dataSize = static_cast<int>(size);
    return chunk;
}

VELMMediaRIFFChunk* VELMMediaRIFFFile::ReadCurrentChunk() {
    return _currentFile != nullptr ? _currentFile->ReadChunk() : nullptr;
}

// ---------------------------------------------------------------------------
// Primitives

void VELMMediaRIFFFile::CheckStream() {
    if (_stream == nullptr) {
        _error = ErrorNoStream;
        return;
    }
    const int failed = std::ferror(_stream);
    if (failed != 0) {
        // The first errno is kept, as later calls may overwrite it. The stream's error flag stays
        // set, so _error is stored again on each later check.
        if (_systemError == 0)
            _systemError = errno;
        _error = failed;
    }
}

uint32_t VELMMediaRIFFFile::ReadLong() {
    if (_stream == nullptr)
        return 0;
    uint32_t value = 0;
    // The lowest byte comes first in the file: 02 01 00 00 is read as 0x0102.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(std::getc(_stream) & 0xFF) << (8 * i);
    return value;
}

void VELMMediaRIFFFile::ReadFourCC(char code[5]) {
    // Clearing all five bytes ends the code with a NUL and leaves an empty string when there is no
    // stream.
    std::memset(code, 0, 5);
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    for (int i = 0; i < 4; ++i) {
        code[i] = static_cast<char>(std::getc(_stream));
        CheckStream();
    }
}

size_t VELMMediaRIFFFile::ReadBlock(void* buffer, size_t n) {
    if (_stream == nullptr) {
        CheckStream();
        return 0;
    }
    const size_t got = std::fread(buffer, 1, n, _stream);
    CheckStream();
    return got;
}

// Returns 0 on success like fseek. A successful seek also clears the end-of-file flag that
// ReadNextChunk tests.
int VELMMediaRIFFFile::Seek(long offset, int origin) {
    if (_stream == nullptr) {
        CheckStream();
        return -1;
    }
    const int result = std::fseek(_stream, offset, origin);
    CheckStream();
    return result;
}

void VELMMediaRIFFFile::WriteLong(uint32_t value) {
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    // Little-endian, least significant byte first, in one call so that an
    // unbuffered stream makes one write of it.
    unsigned char bytes[4];
    PutLE32(bytes, value);
    std::fwrite(bytes, 1, 4, _stream);
    CheckStream();
}

void VELMMediaRIFFFile::WriteString(const char* text) {
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    // Stops at the NUL without writing it; a null text writes nothing.
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        std::putc(*p, _stream);
        CheckStream();
    }
}

void VELMMediaRIFFFile::WriteFourCC(const char* code) {
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    // Writes four bytes without looking for a NUL, so the code must have at least that many.
    std::fwrite(code, 1, 4, _stream);
    CheckStream();
}

void VELMMediaRIFFFile::WriteBlock(const void* buffer, size_t n) {
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    // With n at 0 the buffer is not touched and may be null.
    if (n > 0)
        std::fwrite(buffer, 1, n, _stream);
    CheckStream();
}

void VELMMediaRIFFFile::Flush() {
    if (_stream == nullptr) {
        CheckStream();
        return;
    }
    // Buffered bytes may fail to be written only at this point, so the check has to follow the
    // flush.
    std::fflush(_stream);
    CheckStream();
}
