// The AVI file library: files, streams and frame decoders as reference
// counted objects over MovieWriter and MovieReader.
#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "backends/vfw/VELFFmpegMovieReader.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELFFmpegOrientation.h"
#include "backends/vfw/VELVfw.h"
#include "backends/vfw/VELJPEGPlanes.h"
#include "backends/vfw/VELRowBands.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "backends/vfw/VELVfwInternal.h"
#include "host/VELString.h"
#include "util/VELMMediaThreadPool.h"

using velplatform::Compressor;
using velplatform::EncoderSettings;
using velplatform::MovieReader;
using velplatform::MovieWriter;

// Either the writer or the reader is set, never both: opening for writing makes a MovieWriter,
// opening for reading a MovieReader. The opener starts with one reference and each stream object
// adds its own, so a file the caller has released stays open until its last stream goes too.
struct VELAVIFile {
    // A plain int, so references to one file must not be taken or dropped on two threads at once.
    int refs = 1;
    bool writing = false;
    std::unique_ptr<MovieWriter> writer;
    std::unique_ptr<MovieReader> reader;
    // Stream objects handed out for reading, by video stream index; they
    // hold a reference on the file, the file none on them.
    std::vector<VELAVIStream*> readStreams;
};

// One type serves three roles. Raw and Compressed streams write through the file's MovieWriter,
// and a Compressed one shares its raw source's index; Read streams ask the file's MovieReader. The
// kind decides which of the fields below mean anything, and the functions test it before they
// touch writer or reader.
struct VELAVIStream {
    enum Kind { Raw, Compressed, Read };
    int refs = 1;
    Kind kind = Raw;
    VELAVIFile* file = nullptr;      // one reference held
    VELAVIStream* source = nullptr;  // compressed: the raw stream, one reference held
    int index = 0;                   // stream of the writer or reader
    AVISTREAMINFOW info = {};
    Compressor compressor;
    EncoderSettings settings;
    // Set once StreamSetFormat has configured the writer. Before that frames are refused; after it
    // the compressor count and the hand-over depth can no longer change.
    bool formatted = false;
    // Compressors that may encode side by side (VELAVIStreamSetCompressors).
    int compressors = 1;
    // Frames in flight when they are handed over (VELAVIStreamSetHandOver),
    // and the bytes of theirs that writes have reported so far.
    int handOver = 0;
    // Not atomic, unlike framesWritten: the writes of a handed-over stream must come one at a
    // time.
    int64_t bytesReported = 0;
    // Set by writes that may run on several threads at once.
    std::atomic<int64_t> framesWritten{0};
    // Read: the buffer of the last frame object closed, for the next one
    // opened (callers open and close one around every frame).
    std::mutex spareLock;
    // Guarded by spareLock. Swapping the vector in and out saves allocating a picture-sized buffer
    // for each frame object.
    std::vector<uint8_t> spareFrame;
};

// A frame decoder opened on a Read stream. It owns the memory that AVIStreamGetFrame returns, so
// that pointer lasts only until the next such call on this object or until it is closed.
struct VELGetFrame {
    VELAVIStream* stream = nullptr;  // one reference held
    int width = 0;                   // wanted size, 0: the stream's own
    int height = 0;
    std::vector<uint8_t> packed;  // header + pixels
};

namespace {

// Guards gInitCount, which merely balances AVIFileInit against AVIFileExit; no function here
// refuses to work when it is zero.
std::mutex gInitLock;
int gInitCount = 0;

// Asks whether a test wants this operation to fail. The result is written only when the answer is
// yes, so a caller's AVIERR_OK survives otherwise.
bool Fault(const char* operation, HRESULT* result) {
    int32_t r = 0;
    if (!VELPlatformFaults::Fails(operation, &r))
        return false;
    *result = r;
    return true;
}

// An injected AVIStreamWrite fault for writes side by side, met at the
// frame's turn, so that it falls on the same frame as when they come one
// after the other.
bool WriteFaultAtTurn(HRESULT* result) {
    // The operation name is fixed here so that the function fits the atTurn callback, which takes
    // nothing but the result pointer.
    int32_t r = 0;
    if (!VELPlatformFaults::Fails("AVIStreamWrite", &r))
        return false;
    *result = r;
    return true;
}

// Runs when the last reference is gone. The result of Finish has nowhere to go from here, so a
// caller who needs to know whether the file was completed calls FileFinish first; the writer then
// gets Finish a second time.
void FinishFile(VELAVIFile* file) {
    if (file->writer)
        file->writer->Finish();
    delete file;
}

// Takes a snapshot of the reader's stream data when the stream object is made; StreamInfo and
// StreamLength answer from this copy.
void FillReadInfo(VELAVIStream* s) {
    const velplatform::VideoStreamInfo& v = s->file->reader->Info(s->index);
    AVISTREAMINFOW& i = s->info;
    std::memset(&i, 0, sizeof(i));
    i.fccType = streamtypeVIDEO;
    i.fccHandler = v.fourcc;
    // Rate divided by scale gives frames per second: 30000 over 1001 is about 29.97.
    i.dwScale = static_cast<uint32_t>(v.scale);
    i.dwRate = static_cast<uint32_t>(v.rate);
    i.dwStart = 0;
    // AVIStreamLength answers a signed 32-bit count.
    i.dwLength = static_cast<uint32_t>(std::clamp<int64_t>(v.frames, 0, INT32_MAX));
    // The product is formed in 64 bits and narrowed afterwards, so the multiplication itself
    // cannot overflow an int.
    i.dwSuggestedBufferSize =
        static_cast<uint32_t>(velplatform::DibStride(v.width) * static_cast<int64_t>(v.height));
    // All bits set is -1, the Video for Windows value for default quality.
    i.dwQuality = 0xFFFFFFFFu;
    i.rcFrame = VELRECT{0, 0, v.width, v.height};
}

}  // namespace

namespace velplatform {

// Turns a Windows path into one with forward slashes: "clips\a.avi" becomes "clips/a.avi". Going
// byte by byte does not harm UTF-8 text, since the bytes of its multi-byte characters are all 0x80
// or above and cannot equal a backslash.
std::string FileNameFromWide(const char16_t* name) {
    VELUnicodeString text;
    text.BuildFromWChar(name);
    std::string path = text.str();
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

// The output is cleared first and filled last, so a failed open leaves the caller with null.
HRESULT FileOpenForWriting(PAVIFILE* ppfile, const std::string& utf8Path, const char* container) {
    if (!ppfile)
        return AVIERR_BADPARAM;
    *ppfile = nullptr;
    if (utf8Path.empty())
        return AVIERR_FILEOPEN;
    // The writer is opened before the file object exists; when that fails the unique_ptr disposes
    // of it and there is nothing else to undo.
    auto writer = std::make_unique<MovieWriter>();
    const HRESULT hr = writer->Open(utf8Path, container);
    if (hr != AVIERR_OK)
        return hr;
    auto* file = new VELAVIFile;
    file->writing = true;
    file->writer = std::move(writer);
    *ppfile = file;
    return AVIERR_OK;
}

// The counterpart for reading. Leaving writing false is what makes FileCreateStream refuse the
// file and FileGetStream accept it.
HRESULT FileOpenForReading(PAVIFILE* ppfile, const std::string& utf8Path, bool stillPictures) {
    if (!ppfile)
        return AVIERR_BADPARAM;
    *ppfile = nullptr;
    if (utf8Path.empty())
        return AVIERR_FILEOPEN;
    auto reader = std::make_unique<MovieReader>();
    const HRESULT hr = reader->Open(utf8Path, stillPictures);
    if (hr != AVIERR_OK)
        return hr;
    auto* file = new VELAVIFile;
    file->reader = std::move(reader);
    // One empty slot for each stream of the reader. FileGetStream indexes this vector after
    // checking against the same count, so its size must stay as set here.
    file->readStreams.assign(static_cast<size_t>(file->reader->StreamCount()), nullptr);
    *ppfile = file;
    return AVIERR_OK;
}

uint32_t FileRelease(PAVIFILE pfile) {
    if (!pfile)
        return 0;
    // With the opener's reference and one stream the count is 2: the opener's release returns 1
    // and the file stays open for the stream.
    if (--pfile->refs > 0)
        return static_cast<uint32_t>(pfile->refs);
    FinishFile(pfile);
    return 0;
}

// Completes the file without giving up the reference, so that the caller learns of a failure that
// FileRelease cannot report.
HRESULT FileFinish(PAVIFILE pfile) {
    if (!pfile)
        return AVIERR_BADHANDLE;
    // A file opened for reading has nothing to complete.
    if (!pfile->writer)
        return AVIERR_OK;
    const HRESULT hr = pfile->writer->Finish();
    // A file closed before it was given a stream holds nothing that could be
    // lost: completing it is no failure.
    return hr == AVIERR_NODATA ? AVIERR_OK : hr;
}

// Adds a stream to the writer and wraps it in a Raw object holding one reference on the file. No
// picture size is known yet; that comes with StreamSetFormat.
HRESULT FileCreateStream(PAVIFILE pfile, PAVISTREAM* ppavi, const AVISTREAMINFOW* psi) {
    if (!ppavi)
        return AVIERR_BADPARAM;
    *ppavi = nullptr;
    if (!pfile || !psi)
        return AVIERR_BADPARAM;
    if (!pfile->writing)
        return AVIERR_READONLY;
    if (psi->fccType != streamtypeVIDEO)
        return AVIERR_UNSUPPORTED;
    // Zero would make the frame rate meaningless, and values above INT32_MAX would turn negative
    // in the casts to int below.
    if (psi->dwRate == 0 || psi->dwScale == 0 || psi->dwRate > INT32_MAX ||
        psi->dwScale > INT32_MAX) {
        return AVIERR_BADPARAM;
    }
    const int index =
        pfile->writer->AddStream(static_cast<int>(psi->dwRate), static_cast<int>(psi->dwScale));
    if (index < 0)
        return AVIERR_MEMORY;
    auto* s = new VELAVIStream;
    s->kind = VELAVIStream::Raw;
    s->file = pfile;
    ++pfile->refs;
    s->index = index;
    s->info = *psi;
    // Frames are stored uncompressed unless MakeCompressedStream puts a compressor over this
    // stream.
    s->compressor.fourcc = VEL_FOURCC_DIB;
    s->settings.rate = static_cast<int>(psi->dwRate);
    s->settings.scale = static_cast<int>(psi->dwScale);
    *ppavi = s;
    return AVIERR_OK;
}

// Hands out one shared object per stream index: asking twice for stream 0 returns the same
// pointer, with two references to release.
HRESULT FileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, uint32_t fccType, int32_t lParam) {
    if (!ppavi)
        return AVIERR_BADPARAM;
    *ppavi = nullptr;
    if (!pfile)
        return AVIERR_BADHANDLE;
    if (pfile->writing)
        return AVIERR_UNSUPPORTED;
    // A type of 0 accepts any kind of stream; since there are only video streams here, other types
    // count as not found.
    if (fccType != 0 && fccType != streamtypeVIDEO)
        return AVIERR_NODATA;
    if (lParam < 0 || lParam >= pfile->reader->StreamCount())
        return AVIERR_NODATA;
    // A reference to the slot itself, so that the object made below is also remembered for the
    // next caller.
    VELAVIStream*& slot = pfile->readStreams[static_cast<size_t>(lParam)];
    if (slot) {
        ++slot->refs;
    } else {
        slot = new VELAVIStream;
        slot->kind = VELAVIStream::Read;
        slot->file = pfile;
        ++pfile->refs;
        slot->index = lParam;
        FillReadInfo(slot);
    }
    *ppavi = slot;
    return AVIERR_OK;
}

// Lays a compressor over a raw stream. Nothing reaches the writer yet: the choices are gathered in
// the new object and take effect when its format is set.
HRESULT MakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                             const AVICOMPRESSOPTIONS* lpOptions) {
    if (!ppsCompressed)
        return AVIERR_BADPARAM;
    *ppsCompressed = nullptr;
    if (!psSource || !lpOptions)
        return AVIERR_BADPARAM;
    if (psSource->kind != VELAVIStream::Raw)
        return AVIERR_UNSUPPORTED;
    // The compressor dialog's options name the compressor's type ("vidc")
    // rather than the stream's: both mean video.
    if (lpOptions->fccType != 0 && lpOptions->fccType != streamtypeVIDEO &&
        lpOptions->fccType != ICTYPE_VIDEO)
        return AVIERR_BADPARAM;
    Compressor compressor;
    if (!velplatform::FindCompressor(lpOptions->fccHandler, &compressor)) {
        return AVIERR_NOCOMPRESSOR;
    }
    // Asked now, so that a codec the container cannot store is refused before any frame is
    // produced.
    if (!psSource->file->writer->CanHold(compressor))
        return AVIERR_UNSUPPORTED;
    auto* s = new VELAVIStream;
    s->kind = VELAVIStream::Compressed;
    s->file = psSource->file;
    ++s->file->refs;
    // The raw stream is kept alive because StreamSetFormat later reads the code it was created
    // with. The caller may release its own reference at once.
    s->source = psSource;
    ++psSource->refs;
    // Both objects name the same stream of the writer, so just one of them can be given a format;
    // StreamSetFormat turns the second away.
    s->index = psSource->index;
    s->info = psSource->info;
    s->info.fccHandler = compressor.fourcc;
    s->compressor = compressor;
    s->settings = psSource->settings;
    const uint32_t flags = lpOptions->dwFlags;
    // A key frame distance counts only when its flag is set. Zero, or a value too large for an
    // int, leaves the setting as it was.
    if ((flags & AVICOMPRESSF_KEYFRAMES) && lpOptions->dwKeyFrameEvery > 0 &&
        lpOptions->dwKeyFrameEvery <= INT32_MAX) {
        s->settings.keyFrameEvery = static_cast<int>(lpOptions->dwKeyFrameEvery);
    }
    // Only a record marked valid carries a quality: the compressor dialog
    // leaves one that names just the compressor, whose zero quality is no
    // wish for the worst pictures.
    if ((flags & AVICOMPRESSF_VALID) && lpOptions->dwQuality <= 10000)
        s->settings.quality = static_cast<int>(lpOptions->dwQuality);
    if (flags & VELAVICOMPRESSF_OPAQUE)
        s->settings.keepAlpha = false;
    if ((flags & AVICOMPRESSF_DATARATE) && lpOptions->dwBytesPerSecond > 0) {
        // Bytes become bits: 250000 bytes per second give 2000000. Widening comes first, because
        // 600000000 times 8 no longer fits 32 bits.
        s->settings.bitRate = static_cast<int64_t>(lpOptions->dwBytesPerSecond) * 8;
    }
    *ppsCompressed = s;
    return AVIERR_OK;
}

// Fixes the picture size and configures the writer's stream, after which frames may be written.
// Only uncompressed 24-bit frames are accepted, with sides from 1 to kMaxFrameSide, and it
// succeeds once per stream.
HRESULT StreamSetFormat(PAVISTREAM pavi, const void* lpFormat, int32_t cbFormat) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    if (pavi->kind == VELAVIStream::Read)
        return AVIERR_READONLY;
    if (!lpFormat || cbFormat < static_cast<int32_t>(sizeof(BITMAPINFOHEADER))) {
        return AVIERR_BADFORMAT;
    }
    BITMAPINFOHEADER bih;
    // Copied out because the caller's buffer need not be aligned for the structure.
    std::memcpy(&bih, lpFormat, sizeof(bih));
    // A negative height marks rows stored top to bottom. It is widened before the sign changes, as
    // the smallest 32-bit value has no positive counterpart.
    const int64_t height = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
    if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biPlanes != 1 || bih.biBitCount != 24 ||
        bih.biCompression != BI_RGB || bih.biWidth <= 0 || height == 0 ||
        bih.biWidth > velplatform::kMaxFrameSide || height > velplatform::kMaxFrameSide) {
        return AVIERR_BADFORMAT;
    }
    // The second test catches the case where the other object on this index, raw or compressed,
    // has already been given a format.
    if (pavi->formatted || pavi->file->writer->Configured(pavi->index))
        return AVIERR_UNSUPPORTED;
    // Works on a copy that is stored only after Configure succeeds, so a failed call leaves the
    // stream's own settings and its formatted flag unchanged.
    EncoderSettings settings = pavi->settings;
    settings.width = bih.biWidth;
    settings.height = static_cast<int>(height);
    // Passed on before Configure, together with which it settles how the stream will run.
    if (pavi->kind == VELAVIStream::Compressed)
        pavi->file->writer->SetHandOver(pavi->index, pavi->handOver);
    const HRESULT hr = pavi->file->writer->Configure(pavi->index, pavi->compressor, settings,
                                                     bih.biHeight > 0, pavi->compressors);
    if (hr != AVIERR_OK)
        return hr;
    // The stream header names the code the stream was created with ("DIB "
    // for frames stored as they are), not the one its compressor writes.
    const PAVISTREAM created = pavi->source ? pavi->source : pavi;
    pavi->file->writer->SetStreamHandler(pavi->index, created->info.fccHandler);
    pavi->settings = settings;
    pavi->formatted = true;
    return AVIERR_OK;
}

namespace {

// Writes end in position order, so the count only grows.
void CountWritten(PAVISTREAM pavi) {
    // For direct writes the count is the last position plus one: after position 4 it is 5, even if
    // positions before it were skipped.
    MovieWriter& writer = *pavi->file->writer;
    // Frames handed over count once their packets are in the file.
    const int64_t written = writer.HandsOver(pavi->index)
                                ? writer.HandOverState(pavi->index).framesWritten
                                : writer.LastPosition(pavi->index) + 1;
    // Raises the count without a lock. A failed exchange reloads seen and tries again; if one
    // thread has stored 7 while another arrives with 6, the loop ends and 7 stays.
    int64_t seen = pavi->framesWritten.load();
    while (written > seen && !pavi->framesWritten.compare_exchange_weak(seen, written)) {
    }
}

}  // namespace

// True when frames of this stream may be encoded on several threads at once. The writer is asked
// only after the format is set, so before that the answer is false.
bool Parallel(PAVISTREAM pavi) {
    return pavi && pavi->kind == VELAVIStream::Compressed && pavi->formatted &&
           pavi->file->writer->ParallelWrites(pavi->index) > 1;
}

// True when the writer takes frames over and finishes them later, so that a write can return
// before its frame's packets are in the file.
bool HandsOver(PAVISTREAM pavi) {
    return pavi && pavi->kind == VELAVIStream::Compressed && pavi->formatted &&
           pavi->file->writer->HandsOver(pavi->index);
}

// The bytes of a stream whose frames are handed over that reached the file
// since its last write.
int32_t BytesSinceLastWrite(PAVISTREAM pavi) {
    // With 5000 bytes in the file and 3000 already reported, this write reports 2000. Whatever
    // exceeds INT32_MAX is not added to bytesReported and so is left for the next call.
    const int64_t total = pavi->file->writer->HandOverState(pavi->index).bytesWritten;
    const int64_t bytes = std::clamp<int64_t>(total - pavi->bytesReported, 0, INT32_MAX);
    pavi->bytesReported += bytes;
    return static_cast<int32_t>(bytes);
}

// The checks run from the handle to the buffer and decide which error a caller sees. An empty
// atTurn means that no fault is to be met at the frame's turn.
HRESULT StreamWrite(PAVISTREAM pavi, int32_t lStart, const void* lpBuffer, int32_t cbBuffer,
                    int32_t* plBytesWritten, const std::function<bool(HRESULT*)>& atTurn) {
    if (plBytesWritten)
        *plBytesWritten = 0;
    if (!pavi)
        return AVIERR_BADHANDLE;
    if (pavi->kind == VELAVIStream::Read)
        return AVIERR_READONLY;
    if (!pavi->formatted)
        return AVIERR_BADFORMAT;
    if (!lpBuffer || cbBuffer <= 0)
        return AVIERR_BADPARAM;
    int32_t bytes = 0;
    const HRESULT hr = pavi->file->writer->WriteFrame(
        pavi->index, lStart, static_cast<const uint8_t*>(lpBuffer), cbBuffer, &bytes, atTurn);
    // A handed-over frame may not be encoded yet, so the bytes reported are those that arrived
    // since the last write and may belong to earlier frames.
    if (HandsOver(pavi))
        bytes = BytesSinceLastWrite(pavi);
    if (plBytesWritten)
        *plBytesWritten = bytes;
    if (hr == AVIERR_OK)
        CountWritten(pavi);
    return hr;
}

// First half of a two-step write: this encodes the frame for position lStart, and
// StreamWriteCompressed later puts the result into the file under the same position.
HRESULT StreamCompressRgba(PAVISTREAM pavi, int32_t lStart, uint8_t* frame, int32_t stride) {
    if (!Parallel(pavi))
        return AVIERR_UNSUPPORTED;
    return pavi->file->writer->EncodeRgbaFrame(pavi->index, lStart, frame, stride);
}

// Second half of the two-step write. It needs no picture, since the writer finds the encoded frame
// by its position.
HRESULT StreamWriteCompressed(PAVISTREAM pavi, int32_t lStart, int32_t* plBytesWritten,
                              const std::function<bool(HRESULT*)>& atTurn) {
    if (plBytesWritten)
        *plBytesWritten = 0;
    if (!Parallel(pavi))
        return AVIERR_UNSUPPORTED;
    int32_t bytes = 0;
    const HRESULT hr = pavi->file->writer->WriteEncoded(pavi->index, lStart, &bytes, atTurn);
    if (plBytesWritten)
        *plBytesWritten = bytes;
    if (hr == AVIERR_OK)
        CountWritten(pavi);
    return hr;
}

HRESULT StreamInfo(PAVISTREAM pavi, AVISTREAMINFOW* psi) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    if (!psi)
        return AVIERR_BADPARAM;
    *psi = pavi->info;
    // While writing, the length is this object's own count. A raw stream with a compressor over it
    // therefore keeps answering 0, as the frames are counted on the compressed one.
    if (pavi->kind != VELAVIStream::Read)
        psi->dwLength = static_cast<uint32_t>(pavi->framesWritten);
    return AVIERR_OK;
}

int32_t StreamLength(PAVISTREAM pavi) {
    if (!pavi)
        return -1;
    // The cast cannot go negative, since FillReadInfo limited the length to INT32_MAX.
    if (pavi->kind == VELAVIStream::Read)
        return static_cast<int32_t>(pavi->info.dwLength);
    return static_cast<int32_t>(pavi->framesWritten);
}

// Drops one reference and, with the last, takes the stream apart in an order that keeps the file
// alive until the end.
uint32_t StreamRelease(PAVISTREAM pavi) {
    if (!pavi)
        return 0;
    if (--pavi->refs > 0)
        return static_cast<uint32_t>(pavi->refs);
    // Kept aside because pavi is deleted before the file's reference is given back.
    VELAVIFile* file = pavi->file;
    // The slot holds no reference, so it must be cleared here or FileGetStream would hand out a
    // deleted object.
    if (pavi->kind == VELAVIStream::Read)
        file->readStreams[static_cast<size_t>(pavi->index)] = nullptr;
    // The source gives back its own reference on the file; this stream's is still held, so the
    // file outlasts the call.
    if (pavi->source)
        StreamRelease(pavi->source);
    delete pavi;
    // This may be the last reference, in which case a file being written is finished here.
    FileRelease(file);
    return 0;
}

// A width or height of 0 asks for the stream's own size, as in VELGetFrame.
bool StreamReadFrame(PAVISTREAM pavi, int64_t index, int width, int height,
                     std::vector<uint8_t>* dib) {
    if (!pavi || pavi->kind != VELAVIStream::Read)
        return false;
    return pavi->file->reader->ReadFrame(pavi->index, index, width, height, dib);
}

int64_t StreamFrameAt(PAVISTREAM pavi, int64_t units) {
    if (!pavi || pavi->kind != VELAVIStream::Read)
        return -1;
    return pavi->file->reader->FrameAt(pavi->index, units);
}

int64_t StreamVariableDuration(PAVISTREAM pavi) {
    if (!pavi || pavi->kind != VELAVIStream::Read)
        return -1;
    const VideoStreamInfo& v = pavi->file->reader->Info(pavi->index);
    // A stream with a constant frame rate answers -1 as well, just like a stream that is not open
    // for reading.
    return v.variableRate ? v.durationUnits : -1;
}

}  // namespace velplatform

// ---------------------------------------------------------------------------
// The platform calls: a fault check, then the work above.

uint32_t VideoForWindowsVersion() {
    int32_t r = 0;
    // An injected result is returned as if it were the version number.
    if (VELPlatformFaults::Fails("VideoForWindowsVersion", &r))
        return static_cast<uint32_t>(r);
    return VELPlatformFaults::VideoForWindowsVersion();
}

void AVIFileInit() {
    int32_t r = 0;
    if (VELPlatformFaults::Fails("AVIFileInit", &r))
        return;
    std::lock_guard<std::mutex> guard(gInitLock);
    ++gInitCount;
}

void AVIFileExit() {
    int32_t r = 0;
    if (VELPlatformFaults::Fails("AVIFileExit", &r))
        return;
    std::lock_guard<std::mutex> guard(gInitLock);
    // An exit without a matching init leaves the count at zero instead of going negative.
    if (gInitCount > 0)
        --gInitCount;
}

int VELAVIFileInitCount() {
    std::lock_guard<std::mutex> guard(gInitLock);
    return gInitCount;
}

// Chooses between reader and writer by the mode. The output is cleared before the fault check, so
// an injected failure leaves null as well.
HRESULT AVIFileOpenW(PAVIFILE* ppfile, const char16_t* szFile, uint32_t uMode,
                     const void* pclsidHandler) {
    (void)pclsidHandler;
    HRESULT hr = AVIERR_OK;
    if (ppfile)
        *ppfile = nullptr;
    if (Fault("AVIFileOpenW", &hr))
        return hr;
    if (!ppfile)
        return AVIERR_BADPARAM;
    if (!szFile)
        return AVIERR_FILEOPEN;
    const std::string path = velplatform::FileNameFromWide(szFile);
    // The low two bits hold the access mode: 0 read, 1 write, 2 both. A value of 3, or read
    // together with OF_CREATE, falls through to AVIERR_BADFLAGS.
    const uint32_t access = uMode & 0x3;
    if (access == OF_READ && !(uMode & OF_CREATE)) {
        return velplatform::FileOpenForReading(ppfile, path);
    }
    if (access == OF_WRITE || access == 0x2 /* OF_READWRITE */) {
        // Read-write access gets a writer only, so FileGetStream refuses such a file.
        return velplatform::FileOpenForWriting(ppfile, path, nullptr);
    }
    return AVIERR_BADFLAGS;
}

uint32_t AVIFileAddRef(PAVIFILE pfile) {
    return pfile ? static_cast<uint32_t>(++pfile->refs) : 0;
}

uint32_t AVIFileRelease(PAVIFILE pfile) {
    HRESULT hr = AVIERR_OK;
    // An injected fault returns before the reference is dropped, so the file stays open.
    if (Fault("AVIFileRelease", &hr))
        return 0;
    return velplatform::FileRelease(pfile);
}

HRESULT AVIFileComplete(PAVIFILE pfile) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIFileComplete", &hr))
        return hr;
    return velplatform::FileFinish(pfile);
}

HRESULT AVIFileCreateStreamW(PAVIFILE pfile, PAVISTREAM* ppavi, const AVISTREAMINFOW* psi) {
    HRESULT hr = AVIERR_OK;
    if (ppavi)
        *ppavi = nullptr;
    if (Fault("AVIFileCreateStreamW", &hr))
        return hr;
    return velplatform::FileCreateStream(pfile, ppavi, psi);
}

HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, uint32_t fccType, int32_t lParam) {
    HRESULT hr = AVIERR_OK;
    if (ppavi)
        *ppavi = nullptr;
    if (Fault("AVIFileGetStream", &hr))
        return hr;
    return velplatform::FileGetStream(pfile, ppavi, fccType, lParam);
}

HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                                const AVICOMPRESSOPTIONS* lpOptions, const void* pclsidHandler) {
    (void)pclsidHandler;
    HRESULT hr = AVIERR_OK;
    if (ppsCompressed)
        *ppsCompressed = nullptr;
    if (Fault("AVIMakeCompressedStream", &hr))
        return hr;
    return velplatform::MakeCompressedStream(ppsCompressed, psSource, lpOptions);
}

HRESULT AVIStreamSetFormat(PAVISTREAM pavi, int32_t lPos, const void* lpFormat, int32_t cbFormat) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamSetFormat", &hr))
        return hr;
    if (lPos != 0)
        return AVIERR_UNSUPPORTED;  // no format changes within a stream
    return velplatform::StreamSetFormat(pavi, lpFormat, cbFormat);
}

// Writes one whole frame at position lStart. Both counters are zeroed before anything can fail, so
// an early return reports nothing written.
HRESULT AVIStreamWrite(PAVISTREAM pavi, int32_t lStart, int32_t lSamples, const void* lpBuffer,
                       int32_t cbBuffer, uint32_t dwFlags, int32_t* plSampWritten,
                       int32_t* plBytesWritten) {
    (void)dwFlags;
    HRESULT hr = AVIERR_OK;
    if (plSampWritten)
        *plSampWritten = 0;
    if (plBytesWritten)
        *plBytesWritten = 0;
    // Writes side by side meet an injected fault at their turn, so that it
    // falls on the same frame as when they come one after the other.
    const bool parallel = velplatform::Parallel(pavi) || velplatform::HandsOver(pavi);
    // Checked here only for frames written one after the other. Side by side, the check is left to
    // WriteFaultAtTurn, so a frame does not meet it twice.
    if (!parallel && Fault("AVIStreamWrite", &hr))
        return hr;
    if (lSamples != 1)
        return AVIERR_BADPARAM;  // one frame a call
    std::function<bool(HRESULT*)> atTurn;
    if (parallel)
        atTurn = WriteFaultAtTurn;
    hr = velplatform::StreamWrite(pavi, lStart, lpBuffer, cbBuffer, plBytesWritten, atTurn);
    if (hr == AVIERR_OK && plSampWritten)
        *plSampWritten = 1;
    return hr;
}

uint32_t AVIStreamAddRef(PAVISTREAM pavi) {
    return pavi ? static_cast<uint32_t>(++pavi->refs) : 0;
}

uint32_t AVIStreamRelease(PAVISTREAM pavi) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamRelease", &hr))
        return 0;
    return velplatform::StreamRelease(pavi);
}

// Copies as much of the structure as the caller has room for: a smaller lSize yields just the
// leading bytes, and with a larger one the rest of the caller's memory is left alone.
HRESULT AVIStreamInfoW(PAVISTREAM pavi, AVISTREAMINFOW* psi, int32_t lSize) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamInfoW", &hr))
        return hr;
    if (!psi || lSize <= 0)
        return AVIERR_BADPARAM;
    // Filled in full locally first, because StreamInfo writes the whole structure whatever lSize
    // says.
    AVISTREAMINFOW info;
    hr = velplatform::StreamInfo(pavi, &info);
    if (hr != AVIERR_OK)
        return hr;
    const size_t n =
        static_cast<size_t>(lSize) < sizeof(info) ? static_cast<size_t>(lSize) : sizeof(info);
    std::memcpy(psi, &info, n);
    return AVIERR_OK;
}

int32_t AVIStreamStart(PAVISTREAM pavi) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamStart", &hr))
        return hr;
    return pavi ? 0 : -1;
}

int32_t AVIStreamLength(PAVISTREAM pavi) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamLength", &hr))
        return hr;
    return velplatform::StreamLength(pavi);
}

// Opens a decoder for a wanted size. Without a header, or with a zero width or height, that
// dimension follows the stream; only 24-bit uncompressed output is offered.
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM pavi, const BITMAPINFOHEADER* lpbiWanted) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamGetFrameOpen", &hr))
        return nullptr;
    if (!pavi || pavi->kind != VELAVIStream::Read)
        return nullptr;
    int width = 0;
    int height = 0;
    if (lpbiWanted) {
        // 0 bits asks for the best format, which is 24-bit here too.
        if (lpbiWanted->biSize < sizeof(BITMAPINFOHEADER) ||
            (lpbiWanted->biBitCount != 24 && lpbiWanted->biBitCount != 0) ||
            lpbiWanted->biCompression != BI_RGB || lpbiWanted->biWidth < 0 ||
            lpbiWanted->biHeight < 0 || lpbiWanted->biWidth > velplatform::kMaxFrameSide ||
            lpbiWanted->biHeight > velplatform::kMaxFrameSide) {
            return nullptr;
        }
        width = lpbiWanted->biWidth;
        height = lpbiWanted->biHeight;
    }
    auto* g = new VELGetFrame;
    g->stream = pavi;
    // Keeps the stream, and through it the file and its reader, alive until the frame object is
    // closed.
    ++pavi->refs;
    {
        std::lock_guard<std::mutex> guard(pavi->spareLock);
        // Takes over the last buffer, leaving an empty one behind; a second decoder opened
        // meanwhile simply starts with an empty buffer.
        g->packed.swap(pavi->spareFrame);
    }
    g->width = width;
    g->height = height;
    return g;
}

// Returns a packed DIB, the header directly followed by the pixels, in memory owned by pg.
void* AVIStreamGetFrame(PGETFRAME pg, int32_t lPos) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamGetFrame", &hr))
        return nullptr;
    if (!pg || lPos < 0)
        return nullptr;
    // The pixels go straight behind the header's room.
    if (!pg->stream->file->reader->ReadFrame(pg->stream->index, lPos, pg->width, pg->height,
                                             &pg->packed, sizeof(BITMAPINFOHEADER))) {
        return nullptr;
    }
    const velplatform::VideoStreamInfo& v = pg->stream->file->reader->Info(pg->stream->index);
    const int width = pg->width > 0 ? pg->width : v.width;
    const int height = pg->height > 0 ? pg->height : v.height;
    BITMAPINFOHEADER bih;
    std::memset(&bih, 0, sizeof(bih));
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    bih.biHeight = height;  // bottom row first
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    // The buffer holds header and pixels together: a 1280 by 720 picture with rows of 3840 bytes
    // has 2764800 bytes of pixels, and packed is 40 bytes larger.
    bih.biSizeImage = static_cast<uint32_t>(pg->packed.size() - sizeof(bih));
    // Written after ReadFrame, which is given the whole vector and only then leaves it with its
    // final size.
    std::memcpy(pg->packed.data(), &bih, sizeof(bih));
    return pg->packed.data();
}

unsigned char* VELAVIStreamGetFrameRGBA(PGETFRAME pg, int32_t lPos, int32_t* width,
                                        int32_t* height) {
    HRESULT hr = AVIERR_OK;
    // Shares its fault name with AVIStreamGetFrame, so a test that makes frame reading fail
    // reaches both ways of reading.
    if (Fault("AVIStreamGetFrame", &hr))
        return nullptr;
    if (!pg || lPos < 0 || !width || !height)
        return nullptr;
    const velplatform::VideoStreamInfo& v = pg->stream->file->reader->Info(pg->stream->index);
    const int w = pg->width > 0 ? pg->width : v.width;
    const int h = pg->height > 0 ? pg->height : v.height;
    unsigned char* rgba =
        pg->stream->file->reader->ReadFrameRgba(pg->stream->index, lPos, pg->width, pg->height);
    // On failure the caller's width and height are left as they were.
    if (!rgba)
        return nullptr;
    *width = w;
    *height = h;
    return rgba;
}

int32_t VELAVIStreamHasAlpha(PAVISTREAM pavi) {
    if (!pavi || pavi->kind != VELAVIStream::Read)
        return 0;
    return pavi->file->reader->Info(pavi->index).alpha ? 1 : 0;
}

HRESULT AVIStreamGetFrameClose(PGETFRAME pg) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVIStreamGetFrameClose", &hr))
        return hr;
    if (!pg)
        return AVIERR_BADHANDLE;
    {
        // The lock must end with this block: the release that follows may delete the stream, and
        // its mutex with it.
        std::lock_guard<std::mutex> guard(pg->stream->spareLock);
        // Keeps the larger of the two buffers, so the spare one does not shrink when decoders of
        // different sizes take turns.
        if (pg->packed.capacity() > pg->stream->spareFrame.capacity())
            pg->stream->spareFrame.swap(pg->packed);
    }
    velplatform::StreamRelease(pg->stream);
    delete pg;
    return AVIERR_OK;
}

// Frees the blocks inside each options record but not the records, which belong to the caller. The
// blocks must come from malloc. Pointers are nulled, so a second call frees nothing twice.
HRESULT AVISaveOptionsFree(int nStreams, AVICOMPRESSOPTIONS** plpOptions) {
    HRESULT hr = AVIERR_OK;
    if (Fault("AVISaveOptionsFree", &hr))
        return hr;
    if (nStreams < 0 || (nStreams > 0 && !plpOptions))
        return AVIERR_BADPARAM;
    for (int i = 0; i < nStreams; ++i) {
        AVICOMPRESSOPTIONS* o = plpOptions[i];
        if (!o)
            continue;
        std::free(o->lpFormat);
        std::free(o->lpParms);
        o->lpFormat = nullptr;
        o->cbFormat = 0;
        o->lpParms = nullptr;
        o->cbParms = 0;
    }
    return AVIERR_OK;
}

HRESULT VELAVIStreamSetCompressors(PAVISTREAM pavi, int32_t count) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    // Too late once the format is set, because the count is handed to the writer in Configure.
    if (pavi->kind != VELAVIStream::Compressed || pavi->formatted)
        return AVIERR_UNSUPPORTED;
    pavi->compressors = count < 1 ? 1 : count;
    return AVIERR_OK;
}

std::string VELAVIFileContainer(PAVIFILE pfile) {
    return pfile && pfile->writing && pfile->writer ? pfile->writer->ContainerName() : "";
}

int32_t VELAVIStreamParallelWrites(PAVISTREAM pavi) {
    return velplatform::Parallel(pavi) ? pavi->file->writer->ParallelWrites(pavi->index) : 1;
}

// Announces position lStart to the writer ahead of the frame itself; VELAVIStreamCancelWrite is
// the call for a position whose frame will not come.
HRESULT VELAVIStreamReserveWrite(PAVISTREAM pavi, int32_t lStart) {
    if (!velplatform::Parallel(pavi))
        return AVIERR_UNSUPPORTED;
    return pavi->file->writer->ReserveWrite(pavi->index, lStart);
}

void VELAVIStreamCancelWrite(PAVISTREAM pavi, int32_t lStart) {
    if (velplatform::Parallel(pavi))
        pavi->file->writer->CancelWrite(pavi->index, lStart);
}

// Allocates through the writer and reports the row size, which callers must use to step between
// rows. Frames from here go back through VELAVIFreeRGBAFrame.
uint8_t* VELAVINewRGBAFrame(int32_t width, int32_t height, int32_t* stride) {
    int64_t rows = 0;
    uint8_t* frame = MovieWriter::NewRgbaFrame(width, height, &rows);
    if (stride)
        *stride = static_cast<int32_t>(rows);
    return frame;
}

void VELAVIFreeRGBAFrame(uint8_t* frame) {
    MovieWriter::FreeRgbaFrame(frame);
}

// A frame already converted to the encoder's planes. VELAVIStreamNewFrame makes none without
// planes, so the functions below use them unchecked.
struct VELAVIFrame {
    std::unique_ptr<velplatform::JpegPlanes> planes;
};

VELAVIFrame* VELAVIStreamNewFrame(PAVISTREAM pavi) {
    if (!velplatform::Parallel(pavi))
        return nullptr;
    std::unique_ptr<velplatform::JpegPlanes> planes = pavi->file->writer->NewFrame(pavi->index);
    if (!planes)
        return nullptr;
    // When this allocation fails, null is returned and the unique_ptr frees the planes.
    auto* frame = new (std::nothrow) VELAVIFrame;
    if (frame)
        frame->planes = std::move(planes);
    return frame;
}

void VELAVIFreeFrame(VELAVIFrame* frame) {
    delete frame;
}

HRESULT VELAVIFrameFromRGBA(VELAVIFrame* frame, const uint8_t* rgba, int32_t bottomUp) {
    if (!frame || !rgba)
        return AVIERR_BADPARAM;
    // The pixels must be packed without padding between rows: a width of 1920 means 7680 bytes a
    // row.
    const int64_t stride = static_cast<int64_t>(frame->planes->Width()) * 4;
    return frame->planes->FromRgba(rgba, stride, bottomUp != 0) ? AVIERR_OK : AVIERR_ERROR;
}

// Does the work of VELAVIFrameFromRGBA split into bands of rows, which may be converted on several
// threads.
HRESULT VELAVIFrameFromRGBAShared(VELAVIFrame* frame, const uint8_t* rgba, int32_t bottomUp,
                                  int32_t threads) {
    if (!frame || !rgba)
        return AVIERR_BADPARAM;
    velplatform::JpegPlanes& planes = *frame->planes;
    const int64_t stride = static_cast<int64_t>(planes.Width()) * 4;
    const bool converted =
        velplatform::InRowBands(planes.Width(), planes.Height(), threads, [&](int first, int end) {
            // The band runs from first up to but not including end: rows 270 to 540 make 270 rows.
            return planes.FromRgbaRows(rgba, stride, bottomUp != 0, first, end - first);
        });
    if (!converted)
        return AVIERR_ERROR;
    // Runs once, after the bands have succeeded, since it works on the finished planes as a whole.
    planes.RepeatEdges();
    return AVIERR_OK;
}

// Encodes a prepared frame for position lStart; VELAVIStreamWriteCompressed then writes it. The
// frame is only read and may be used again.
HRESULT VELAVIStreamCompressFrame(PAVISTREAM pavi, int32_t lStart, const VELAVIFrame* frame) {
    if (!velplatform::Parallel(pavi))
        return AVIERR_UNSUPPORTED;
    if (!frame)
        return AVIERR_BADPARAM;
    return pavi->file->writer->EncodeFrame(pavi->index, lStart, *frame->planes);
}

// Writes an RGBA picture directly, for compressed streams that do not encode side by side.
HRESULT VELAVIStreamWriteRGBA(PAVISTREAM pavi, int32_t lStart, const uint8_t* rgba,
                              int32_t bottomUp, int32_t* plBytesWritten) {
    if (plBytesWritten)
        *plBytesWritten = 0;
    // Refused before any fault check, so a caller who then takes another path has not used up an
    // injected fault.
    if (!pavi || pavi->kind != VELAVIStream::Compressed || !pavi->formatted ||
        velplatform::Parallel(pavi) || !pavi->file->writer->TakesRgbaFrame(pavi->index, rgba))
        return AVIERR_UNSUPPORTED;
    HRESULT hr = AVIERR_OK;
    int32_t bytes = 0;
    if (velplatform::HandsOver(pavi)) {
        // The fault falls on the frame when the stream's thread comes to it.
        hr = pavi->file->writer->HandOverRgba(pavi->index, lStart, rgba, bottomUp != 0,
                                              WriteFaultAtTurn);
        // Read even when the hand-over failed, as earlier frames may have reached the file in the
        // meantime.
        bytes = velplatform::BytesSinceLastWrite(pavi);
    } else {
        if (Fault("AVIStreamWrite", &hr))
            return hr;
        hr = pavi->file->writer->WriteRgbaFrame(pavi->index, lStart, rgba, bottomUp != 0, &bytes);
    }
    if (plBytesWritten)
        *plBytesWritten = bytes;
    if (hr == AVIERR_OK)
        velplatform::CountWritten(pavi);
    return hr;
}

HRESULT VELAVIStreamCompressRGBA(PAVISTREAM pavi, int32_t lStart, uint8_t* frame, int32_t stride) {
    return velplatform::StreamCompressRgba(pavi, lStart, frame, stride);
}

HRESULT VELAVIStreamWriteCompressed(PAVISTREAM pavi, int32_t lStart, int32_t* plBytesWritten) {
    return velplatform::StreamWriteCompressed(pavi, lStart, plBytesWritten, WriteFaultAtTurn);
}

HRESULT VELAVIStreamGetDecodeStats(PAVISTREAM pavi, VELAVIStreamDecodeStats* stats) {
    if (!pavi || !stats)
        return AVIERR_BADPARAM;
    if (pavi->kind != VELAVIStream::Read)
        return AVIERR_UNSUPPORTED;
    const velplatform::DecodeStats d = pavi->file->reader->Stats(pavi->index);
    stats->framesDecoded = d.framesDecoded;
    stats->seeks = d.seeks;
    return AVIERR_OK;
}

// Each output is optional: a null pointer skips that value.
HRESULT VELAVIStreamGetOrientation(PAVISTREAM pavi, int32_t* degrees, int32_t* mirrored,
                                   int32_t* turned) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    if (pavi->kind != VELAVIStream::Read)
        return AVIERR_UNSUPPORTED;
    const velplatform::VideoStreamInfo& v = pavi->file->reader->Info(pavi->index);
    if (degrees)
        *degrees = v.rotation;
    if (mirrored)
        *mirrored = v.mirrored ? 1 : 0;
    if (turned)
        *turned = v.turned ? 1 : 0;
    return AVIERR_OK;
}

void VELAVISetAutoRotate(int32_t on) {
    velplatform::SetAutoRotate(on);
}

int32_t VELAVIGetAutoRotate() {
    return velplatform::AutoRotate() ? 1 : 0;
}

HRESULT VELAVIStreamSetHandOver(PAVISTREAM pavi, int32_t frames) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    // StreamSetFormat passes the number on to the writer, so it can be changed only before that.
    if (pavi->kind != VELAVIStream::Compressed || pavi->formatted)
        return AVIERR_UNSUPPORTED;
    pavi->handOver = frames < 0 ? 0 : frames;
    return AVIERR_OK;
}

int32_t VELAVIStreamHandsOver(PAVISTREAM pavi) {
    return velplatform::HandsOver(pavi) ? 1 : 0;
}

// Reports how far writing has come. Handed-over streams answer from the writer's status; for
// others, frames taken, frames written and packets are the same number.
HRESULT VELAVIStreamGetWriteState(PAVISTREAM pavi, VELAVIStreamWriteState* state) {
    if (!pavi)
        return AVIERR_BADHANDLE;
    if (!state)
        return AVIERR_BADPARAM;
    if (pavi->kind == VELAVIStream::Read)
        return AVIERR_UNSUPPORTED;
    std::memset(state, 0, sizeof *state);
    // Zero would name the first frame, so -1 stands for no failed frame. A stream without a format
    // answers with this and zeros.
    state->failedFrame = -1;
    if (!pavi->formatted)
        return AVIERR_OK;
    MovieWriter& writer = *pavi->file->writer;
    if (writer.HandsOver(pavi->index)) {
        const velplatform::HandOverStatus s = writer.HandOverState(pavi->index);
        state->framesTaken = s.framesTaken;
        state->framesWritten = s.framesWritten;
        state->packetsWritten = s.packetsWritten;
        state->bytesWritten = s.bytesWritten;
        state->failure = s.failure;
        state->failedFrame = static_cast<int32_t>(s.failedPosition);
    } else {
        state->framesTaken = state->framesWritten = state->packetsWritten = pavi->framesWritten;
        state->bytesWritten = -1;  // reported by each write
    }
    return AVIERR_OK;
}

// Asks for the failure of frames that were handed over, which can happen after the write that
// delivered them has returned.
HRESULT VELAVIFileGetWriteFailure(PAVIFILE pfile, int32_t* failedFrame) {
    if (failedFrame)
        *failedFrame = -1;
    if (!pfile)
        return AVIERR_BADHANDLE;
    // A file opened for reading has no writes to fail; failedFrame stays -1.
    if (!pfile->writer)
        return AVIERR_OK;
    int64_t position = -1;
    const HRESULT failure = pfile->writer->HandOverFailure(&position);
    if (failedFrame)
        *failedFrame = static_cast<int32_t>(position);
    return failure;
}
