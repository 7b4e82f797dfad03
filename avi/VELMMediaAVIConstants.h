// Names for every four-character code, flag and size of the AVI files the
// library writes and reads.
//
// The file the AVI writer produces (offsets in bytes; S is the "strf" size,
// 44 for uncompressed frames, 68 for Motion-JPEG). Every chunk is a 4-byte
// code, a 32-bit little-endian size and its contents, plus one pad byte when
// the size is odd; a container's contents start with its 4-byte type.
//
//   0     RIFF <file length - 8> "AVI "
//   12    +- LIST <152 + S> "hdrl"
//   24    |  +- avih <56>            main header, rewritten at close
//   88    |  +- LIST <76 + S> "strl"
//   100   |     +- strh <56>         stream header, rewritten at close
//   164   |     +- strf <S>          format (BITMAPINFOHEADER ...)
//   172+S +- JUNK <1856 - S>         zeros, so that the frames start at 2048
//   2036  +- LIST <4 + frames> "movi"
//   2048  |  +- 00db / 00dc <frame>  one chunk per frame, in order
//   ...   |  +- ...
//         +- idx1 <16 x frames>      index, appended at close
//
// The sizes of RIFF and movi are rewritten after every frame, so the file on
// disk is a complete AVI file (without an index) after each frame.
#pragma once

#include <cstdint>

namespace velmavi {

// Chunk identifiers and container types.
constexpr char kFourCCRiff[] = "RIFF";
constexpr char kFourCCList[] = "LIST";
constexpr char kFourCCJunk[] = "JUNK";
constexpr char kFormAvi[] = "AVI ";
// The forms that follow the first one in an OpenDML file.
constexpr char kFormAvix[] = "AVIX";
constexpr char kListHdrl[] = "hdrl";
constexpr char kListStrl[] = "strl";
constexpr char kListMovi[] = "movi";
constexpr char kListRec[] = "rec ";
constexpr char kChunkAvih[] = "avih";
constexpr char kChunkStrh[] = "strh";
constexpr char kChunkStrf[] = "strf";
constexpr char kChunkIdx1[] = "idx1";
// OpenDML extended header (in LIST "odml"): total frames of every form.
constexpr char kChunkDmlh[] = "dmlh";
constexpr char kChunkFrameDib[] = "00db";
constexpr char kChunkFrameCompressed[] = "00dc";

// Stream type and handlers.
constexpr char kStreamVideo[] = "vids";
constexpr char kStreamAudio[] = "auds";
constexpr char kHandlerDib[] = "DIB ";
constexpr char kHandlerMjpg[] = "MJPG";

// Chunk codes beginning with these are headers, not frames: they are not
// counted in the index.
constexpr char kHeaderPrefixAvi[] = "avi";
constexpr char kHeaderPrefixStr[] = "str";

// Sizes of the pieces of a chunk on disk.
constexpr uint32_t kFourCCSize = 4;
constexpr uint32_t kChunkHeaderSize = 8;       // code and size
constexpr uint32_t kContainerHeaderSize = 12;  // "RIFF"/"LIST", size and type
constexpr uint32_t kContainerDataSize = 4;     // a container's own contents: its type
constexpr uint32_t kIndexEntrySize = 16;       // AVIINDEXENTRY

// The RIFF size field counts the file length less its first 8 bytes, and every
// chunk position must fit in 32 bits, so the file may be at most 4 GiB - 1.
constexpr uint32_t kRiffMaxSize = 0xFFFFFFFFu - kChunkHeaderSize;

// The filler chunk ends at this offset, so that the "movi" list (12 bytes)
// puts the first frame at 2048, a multiple of the 2048-byte sectors that the
// first AVI readers streamed.
constexpr int kJunkEndOffset = 2036;
// The filler's length is counted from the last chunk's data position.
constexpr int kJunkTarget = kJunkEndOffset - 12;

// Main header "avih" (AVIMAINHEADER without code and size).
constexpr uint32_t kMainHeaderSize = 56;
constexpr uint32_t kAVIFHasIndex = 0x10;
constexpr uint32_t kAVIFTrustCkType = 0x800;
constexpr uint32_t kMainHeaderFlags = kAVIFHasIndex | kAVIFTrustCkType;
static_assert(kMainHeaderFlags == 0x810, "avih flags");
constexpr uint32_t kMainHeaderTotalFramesOffset = 16;
constexpr uint32_t kMainHeaderSuggestedBufferOffset = 28;

// Stream header "strh" (AVISTREAMHEADER without code and size).
constexpr uint32_t kStreamHeaderSize = 56;
constexpr uint32_t kStreamHeaderLengthOffset = 32;
constexpr uint32_t kStreamHeaderSuggestedBufferOffset = 36;

// Stream format "strf": a BITMAPINFOHEADER (40 bytes) and four zero bytes for
// uncompressed frames; for Motion-JPEG the JPEG DIB extension (an offset and
// the six values of a JPEG description).
constexpr uint32_t kBitmapInfoHeaderSize = 40;
constexpr uint32_t kDibFormatSize = 44;
constexpr uint32_t kMjpegFormatSize = 68;
constexpr uint32_t kMjpegBiSize = 64;
constexpr uint32_t kMjpegExtensionOffset = 44;
constexpr uint32_t kMjpegExtensionSize = 24;
constexpr uint32_t kFormatSizeImageOffset = 20;
constexpr uint32_t kBiRgb = 0;
constexpr uint16_t kBitCount = 24;
constexpr uint32_t kPelsPerMeter = 2835;  // 72 dots per inch
constexpr uint32_t kJpegProcessBaseline = 0;
constexpr uint32_t kJpegColorSpaceYCbCr = 2;
constexpr uint32_t kJpegBitsPerSample = 8;
constexpr uint32_t kJpegSubSampling = 2;
static_assert(kMjpegExtensionOffset + kMjpegExtensionSize == kMjpegFormatSize, "MJPEG strf");
static_assert(kBitmapInfoHeaderSize + 4 == kDibFormatSize, "DIB strf");

// Index entry flag.
constexpr uint32_t kAVIIFKeyFrame = 0x10;

// An odd JPEG frame is raised to an even length with this byte ('0').
constexpr unsigned char kMjpegPadByte = 0x30;
// JPEG quality of Motion-JPEG frames.
constexpr int kMjpegQuality = 75;

// The writer's fixed layout, derived from the sizes above.
constexpr uint32_t kHdrlPosition = 16;  // size field of LIST "hdrl"
constexpr uint32_t kAvihPosition = 28;  // size field of "avih"
constexpr uint32_t kStrlPosition = kAvihPosition + 4 + kMainHeaderSize + 4;
constexpr uint32_t kStrhPosition = kStrlPosition + 12;
constexpr uint32_t kStrfPosition = kStrhPosition + kStreamHeaderSize + 8;
static_assert(kStrlPosition == 92 && kStrhPosition == 104 && kStrfPosition == 168, "layout");
constexpr uint32_t kMoviOffset = kJunkEndOffset;       // "LIST" of "movi"
constexpr uint32_t kMoviTypeOffset = kMoviOffset + 8;  // the word "movi"
constexpr uint32_t kFirstFrameOffset = kMoviOffset + kContainerHeaderSize;
static_assert(kFirstFrameOffset == 2048, "first frame on a 2048-byte boundary");

// Reading: a data chunk larger than this is refused. 64 MiB holds an
// uncompressed 24-bit frame of 4096 x 4096 and more; anything larger in an
// AVI file of this kind is a damaged size field, and reading it would
// allocate that much.
constexpr uint32_t kReadMaxDataSize = 64u * 1024u * 1024u;

}  // namespace velmavi
