/*
 * Builds the chunks of a RIFF file and writes them to disk. Attach links a chunk into its file,
 * computes its offset from the chunk before it, adds its bytes to the enclosing containers through
 * GrowSize and starts the writing. Data chunks are appended once, while a container is written
 * first with its provisional size and later has only that size rewritten. The contents are either
 * a copy the chunk frees or a borrowed pointer it leaves alone, as _borrowed tells.
 */
#include "avi/VELMMediaRIFFChunk.h"

#include <cstdlib>
#include <cstring>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaRIFFFile.h"

namespace {

// Four characters of `code`, space-filled when it is shorter, NUL-terminated.
void CopyCode(char out[5], const char* code) {
    // Five bytes: the four spaces and the terminating NUL, so shorter codes need no further
    // filling.
    std::memcpy(out, "    ", 5);
    if (code == nullptr)
        return;
    for (int i = 0; i < 4 && code[i] != '\0'; ++i)
        out[i] = code[i];
}

}  // namespace

VELMMediaRIFFChunk::VELMMediaRIFFChunk(VELMMediaRIFFFile* file, int kind, const char* code,
                                       const unsigned char* data, int size)
    : _file(file),
      _parent(nullptr),
      _previous(nullptr),
      _next(nullptr),
      _data(nullptr),
      _dataSize(0),
      _position(0),
      _kind(kind),
      _headerWord{},
      _size(0),
      _fourCC{},
      _state(StateNotWritten),
      _padPending(0),
      _sizeDirty(false),
      _borrowed(false) {
    VELMMediaRIFFFile::SetCurrentFile(file);
    CopyCode(_fourCC, code);
    if (IsContainer()) {
        CopyCode(_headerWord, kind == KindRiff ? velmavi::kFourCCRiff : velmavi::kFourCCList);
        // For a container this counts only the type code that follows its size, not its children;
        // Attach relies on that to place the first child directly behind the type.
        _dataSize = static_cast<int>(velmavi::kContainerDataSize);
        return;
    }
    // A data chunk writes its code where a container has its header word.
    CopyCode(_headerWord, _fourCC);
    // The size is kept even when no contents are given or the allocation fails, because offsets
    // and the zero filling in Write depend on it.
    _dataSize = size;
    if (data != nullptr && size > 0) {
        _data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
        if (_data != nullptr)
            std::memcpy(_data, data, static_cast<size_t>(size));
    }
}

VELMMediaRIFFChunk::~VELMMediaRIFFChunk() {
    if (!_borrowed)
        std::free(_data);
}

void VELMMediaRIFFChunk::DropData() {
    if (!_borrowed)
        std::free(_data);
    _data = nullptr;
    _borrowed = false;
}

// The caller must keep the bytes alive until they are dropped or OwnData has copied them. The old
// contents are freed first, so the pointer must not point into them.
void VELMMediaRIFFChunk::BorrowData(const unsigned char* data) {
    DropData();
    if (data != nullptr && _dataSize > 0) {
        _data = const_cast<unsigned char*>(data);
        _borrowed = true;
    }
}

// If the allocation fails, _data ends up null with _dataSize unchanged, and the borrowed pointer
// is forgotten.
void VELMMediaRIFFChunk::OwnData() {
    if (!_borrowed)
        return;
    const unsigned char* borrowed = _data;
    _borrowed = false;
    _data = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(_dataSize)));
    if (_data != nullptr)
        std::memcpy(_data, borrowed, static_cast<size_t>(_dataSize));
}

int VELMMediaRIFFChunk::Attach(VELMMediaRIFFChunk* parent) {
    if (_file == nullptr)
        return 0;
    // Linking comes first, since the offset below is worked out from _previous.
    _file->Link(this);
    if (parent != nullptr)
        _parent = parent;

    if (_previous == nullptr) {
        _position = velmavi::kFourCCSize;
    } else {
        const int before = _previous->_dataSize;
        // _position is the offset of the size word, four bytes after the chunk's start. With a
        // previous data chunk at 100 holding 5 bytes, its data fills 104 to 108, the pad byte is
        // 109, and this chunk's size word is at 114.
        _position = _previous->_position + velmavi::kChunkHeaderSize +
                    static_cast<uint32_t>(before) + ((before & 1) ? 1u : 0u);
    }

    if (IsContainer())
        return 1;
    // A data chunk without contents is written by the next data chunk, as an
    // empty chunk. It is counted in its containers now, so that their sizes
    // match what is on disk once it is written.
    if (_data == nullptr && _dataSize == 0) {
        if (_parent != nullptr)
            _parent->GrowSize(0);
        return 1;
    }

    _size = static_cast<uint32_t>(_dataSize);
    // The parent counts the pad byte but the chunk's own size does not: 5 bytes give _size 5, and
    // 6 for the parent.
    if (_parent != nullptr)
        _parent->GrowSize(_size + (_size & 1u));
    _padPending = (_dataSize & 1) ? 1 : 0;
    WriteAll();
    return 1;
}

void VELMMediaRIFFChunk::GrowSize(uint32_t bytes) {
    uint32_t amount = bytes;
    // A 10-byte first child gives a fresh LIST size 22 (type 4, child header 8, data 10), and a
    // RIFF parent already in use grows by 30. A second such child adds 18 to both.
    for (VELMMediaRIFFChunk* c = this; c != nullptr; c = c->_parent) {
        if (c->_size == 0) {
            // The first child of a fresh container brings the container's own
            // type and the child's header into every ancestor.
            c->_size = amount + velmavi::kContainerHeaderSize;
            amount += velmavi::kContainerHeaderSize;
        } else {
            c->_size += amount + velmavi::kChunkHeaderSize;
        }
        if (c->_file != nullptr)
            c->_file->MarkDirty(c);
        amount += amount & 1u;
    }
}

void VELMMediaRIFFChunk::Write() {
    if (_file == nullptr)
        return;
    if (!IsContainer()) {
        if (_state != StateNotWritten)
            return;
        // Data goes to the end of the file, so chunks must be written in the order they were
        // attached for _position to hold.
        _file->Seek(0, VELMMediaRIFFFile::FromEnd);
        _file->WriteFourCC(_headerWord);
        _file->WriteLong(_size);
        if (_dataSize > 0) {
            if (_data != nullptr) {
                _file->WriteBlock(_data, static_cast<size_t>(_dataSize));
            } else {
                // Declared contents that were never given: zeros keep the
                // layout the positions were computed for.
                static const unsigned char zeros[4096] = {};
                size_t left = static_cast<size_t>(_dataSize);
                while (left > 0) {
                    const size_t n = left < sizeof zeros ? left : sizeof zeros;
                    _file->WriteBlock(zeros, n);
                    left -= n;
                }
            }
        }
        if (_padPending) {
            static const unsigned char pad = 0;
            _file->WriteBlock(&pad, 1);
        }
        _state = StateWritten;
        return;
    }
    if (_state == StateNotWritten) {
        _state = StateHeaderWritten;
        _file->Seek(_kind == KindRiff ? 0L : static_cast<long>(_position) - 4,
                    VELMMediaRIFFFile::FromStart);
        _file->WriteFourCC(_headerWord);
        _file->WriteLong(_size);
        _file->WriteFourCC(_fourCC);
    } else {
        // The header is already on disk, so only the size word is overwritten in place.
        _file->Seek(static_cast<long>(_position), VELMMediaRIFFFile::FromStart);
        _file->WriteLong(_size);
    }
    _sizeDirty = false;
}

void VELMMediaRIFFChunk::WriteAll() {
    if (_file != nullptr)
        _file->UpdateDisk();
}

int VELMMediaRIFFChunk::ReplaceData(const unsigned char* data) {
    if (_kind != KindData || data == nullptr || _dataSize <= 0)
        return 0;
    const size_t n = static_cast<size_t>(_dataSize);
    if (_data != nullptr)
        std::memcpy(_data, data, n);
    if (_state == StateWritten) {
        if (_file != nullptr) {
            // Contents start right after the four-byte size word. The length is unchanged, so no
            // container size needs updating.
            _file->Seek(static_cast<long>(_position) + 4, VELMMediaRIFFFile::FromStart);
            _file->WriteBlock(data, n);
        }
    } else if (_data == nullptr) {
        // A frame chunk whose contents were dropped is on disk already; any
        // other chunk kept its copy above.
        return 0;
    } else {
        Write();
    }
    return 1;
}

const char* VELMMediaRIFFChunk::GetFourCC(const VELMMediaRIFFChunk* other) const {
    return other != nullptr ? other->_fourCC : _fourCC;
}

const unsigned char* VELMMediaRIFFChunk::GetData(const VELMMediaRIFFChunk* other) const {
    return other != nullptr ? other->_data : _data;
}
