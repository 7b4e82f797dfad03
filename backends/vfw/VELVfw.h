// The Video for Windows calls the engines make: the AVI file library
// (AVIFile*, AVIStream*) and the installable compressors (IC*), with the
// records they pass. Behind them stand libavformat, libavcodec and libswscale.
//
// How an engine records a movie (the call order of the platform):
//
//     AVIFileInit();
//     PAVIFILE file;  AVIFileOpenW(&file, name, OF_WRITE | OF_CREATE, nullptr);
//     AVISTREAMINFOW info = {};  info.fccType = streamtypeVIDEO;
//     info.fccHandler = code;  info.dwScale = 1;  info.dwRate = 25;  ...
//     PAVISTREAM raw;  AVIFileCreateStreamW(file, &raw, &info);
//     AVICOMPRESSOPTIONS opts = {};  opts.fccType = streamtypeVIDEO;
//     opts.fccHandler = code;  ...
//     PAVISTREAM comp;  AVIMakeCompressedStream(&comp, raw, &opts, nullptr);
//     AVIStreamRelease(raw);
//     AVIStreamSetFormat(comp, 0, &bitmapInfoHeader, sizeof(BITMAPINFOHEADER));
//     for each frame: AVIStreamWrite(comp, index, 1, dib, size, 0, &samples, &bytes);
//     AVIStreamRelease(comp);
//     AVIFileRelease(file);          // completes the file: trailer and index
//     AVIFileExit();
//
// Frames handed to AVIStreamWrite are 24-bit BGR rows, each padded with zeros
// to a multiple of 4 bytes, bottom row first (a positive biHeight; a negative
// one means top row first). The container follows the file's suffix: ".avi"
// (also for names without a known suffix), ".mkv", ".mov", ".mp4" when the
// compressor fits it. The compressor for a code is the FFmpeg encoder that the
// AVI tag table gives for that FOURCC ("MJPG", "XVID", "FMP4", "MP42", "cvid",
// "H264", "HFYU", "FFV1", ...); "DIB " (or 0) stores the frames uncompressed.
//
// How an engine reads a movie: AVIFileOpenW(&file, name, 0, nullptr), then
// AVIFileGetStream(file, &stream, 0, 0) for the first video stream,
// AVIStreamInfoW / AVIStreamStart / AVIStreamLength for its properties, and
// AVIStreamGetFrameOpen(stream, &wanted24bit) / AVIStreamGetFrame(get, index)
// / AVIStreamGetFrameClose(get) for frames: a packed DIB (the 40-byte header,
// then bottom-up 24-bit rows padded to 4 bytes), owned by the frame object
// and valid until its next GetFrame or close. The decoder belongs to the
// stream, not to the frame object: reading frames in order decodes each frame
// once even when the frame object is opened and closed around every frame,
// and only a jump (backwards, or past a later key frame) seeks.
//
// Results are the platform's: 0 for success, AVIERR_* or ICERR_* otherwise.
// Every call can be made to fail by a test through VELPlatformFaults, under
// its own name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELPlatformResult.h"

// ---------------------------------------------------------------------------
// Records

constexpr uint32_t BI_RGB = 0;

struct BITMAPINFOHEADER {
    uint32_t biSize;          // 40
    int32_t biWidth;          // pixels
    int32_t biHeight;         // rows; positive: bottom row first
    uint16_t biPlanes;        // 1
    uint16_t biBitCount;      // 24 for the frames of this layer
    uint32_t biCompression;   // BI_RGB or a FOURCC
    uint32_t biSizeImage;     // bytes of the pixels
    int32_t biXPelsPerMeter;  // 0
    int32_t biYPelsPerMeter;  // 0
    uint32_t biClrUsed;       // 0
    uint32_t biClrImportant;  // 0
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct VELRECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(VELRECT) == 16, "RECT is 16 bytes");

struct AVISTREAMINFOW {
    uint32_t fccType;     // streamtypeVIDEO
    uint32_t fccHandler;  // compressor code
    uint32_t dwFlags;
    uint32_t dwCaps;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwScale;  // rate = dwRate / dwScale samples a second
    uint32_t dwRate;
    uint32_t dwStart;   // first sample number
    uint32_t dwLength;  // number of samples
    uint32_t dwInitialFrames;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;  // 0 for video
    VELRECT rcFrame;        // frame rectangle
    uint32_t dwEditCount;
    uint32_t dwFormatChangeCount;
    char16_t szName[64];
};
static_assert(sizeof(AVISTREAMINFOW) == 204, "AVISTREAMINFOW is 204 bytes");

constexpr uint32_t AVICOMPRESSF_INTERLEAVE = 0x01;
constexpr uint32_t AVICOMPRESSF_DATARATE = 0x02;
constexpr uint32_t AVICOMPRESSF_KEYFRAMES = 0x04;
constexpr uint32_t AVICOMPRESSF_VALID = 0x08;

struct AVICOMPRESSOPTIONS {
    uint32_t fccType;           // streamtypeVIDEO
    uint32_t fccHandler;        // compressor code; "DIB " or 0 uncompressed
    uint32_t dwKeyFrameEvery;   // with AVICOMPRESSF_KEYFRAMES; 0xFFFFFFFF: default
    uint32_t dwQuality;         // with AVICOMPRESSF_VALID, 0..10000; 0xFFFFFFFF: default
    uint32_t dwBytesPerSecond;  // with AVICOMPRESSF_DATARATE
    uint32_t dwFlags;           // AVICOMPRESSF_*
    void* lpFormat;             // freed by AVISaveOptionsFree (free())
    uint32_t cbFormat;
    void* lpParms;  // freed by AVISaveOptionsFree (free())
    uint32_t cbParms;
    uint32_t dwInterleaveEvery;
};
static_assert(sizeof(AVICOMPRESSOPTIONS) == 56, "AVICOMPRESSOPTIONS is 56 bytes");

// Compressor flags in ICINFO.dwFlags.
constexpr uint32_t VIDCF_QUALITY = 0x0001;
constexpr uint32_t VIDCF_CRUNCH = 0x0002;
constexpr uint32_t VIDCF_TEMPORAL = 0x0004;
constexpr uint32_t VIDCF_COMPRESSFRAMES = 0x0008;
constexpr uint32_t ICVERSION = 0x0104;

struct ICINFO {
    uint32_t dwSize;      // 568
    uint32_t fccType;     // ICTYPE_VIDEO
    uint32_t fccHandler;  // the compressor's code
    uint32_t dwFlags;     // VIDCF_*
    uint32_t dwVersion;
    uint32_t dwVersionICM;        // ICVERSION
    char16_t szName[16];          // short name (the FFmpeg encoder's name)
    char16_t szDescription[128];  // description (the encoder's long name)
    char16_t szDriver[128];
};
static_assert(sizeof(ICINFO) == 568, "ICINFO is 568 bytes");

struct VELCompressorHandle;
typedef VELCompressorHandle* HIC;

struct COMPVARS {
    int32_t cbSize;  // 96
    uint32_t dwFlags;
    HIC hic;
    uint32_t fccType;
    uint32_t fccHandler;
    BITMAPINFOHEADER* lpbiIn;
    BITMAPINFOHEADER* lpbiOut;
    void* lpBitsOut;
    void* lpBitsPrev;
    int32_t lFrame;
    int32_t lKey;
    int32_t lDataRate;
    int32_t lQ;
    int32_t lKeyCount;
    void* lpState;
    int32_t cbState;
};
static_assert(sizeof(COMPVARS) == 96, "COMPVARS is 96 bytes");

// ---------------------------------------------------------------------------
// Codes and results

constexpr uint32_t streamtypeVIDEO = mmioFOURCC('v', 'i', 'd', 's');
constexpr uint32_t ICTYPE_VIDEO = mmioFOURCC('v', 'i', 'd', 'c');
constexpr uint32_t VEL_FOURCC_DIB = mmioFOURCC('D', 'I', 'B', ' ');

// AVIFileOpenW modes.
constexpr uint32_t OF_READ = 0x0000;
constexpr uint32_t OF_WRITE = 0x0001;
constexpr uint32_t OF_CREATE = 0x1000;

// AVIStreamWrite flags.
constexpr uint32_t AVIIF_KEYFRAME = 0x10;

constexpr HRESULT AVIERR_OK = 0;
constexpr HRESULT VEL_MAKE_AVIERR(int error) {
    return static_cast<HRESULT>(0x80040000u | static_cast<uint32_t>(0x4000 + error));
}
constexpr HRESULT AVIERR_UNSUPPORTED = VEL_MAKE_AVIERR(101);
constexpr HRESULT AVIERR_BADFORMAT = VEL_MAKE_AVIERR(102);
constexpr HRESULT AVIERR_MEMORY = VEL_MAKE_AVIERR(103);
constexpr HRESULT AVIERR_INTERNAL = VEL_MAKE_AVIERR(104);
constexpr HRESULT AVIERR_BADFLAGS = VEL_MAKE_AVIERR(105);
constexpr HRESULT AVIERR_BADPARAM = VEL_MAKE_AVIERR(106);
constexpr HRESULT AVIERR_BADSIZE = VEL_MAKE_AVIERR(107);
constexpr HRESULT AVIERR_BADHANDLE = VEL_MAKE_AVIERR(108);
constexpr HRESULT AVIERR_FILEREAD = VEL_MAKE_AVIERR(109);
constexpr HRESULT AVIERR_FILEWRITE = VEL_MAKE_AVIERR(110);
constexpr HRESULT AVIERR_FILEOPEN = VEL_MAKE_AVIERR(111);
constexpr HRESULT AVIERR_COMPRESSOR = VEL_MAKE_AVIERR(112);
constexpr HRESULT AVIERR_NOCOMPRESSOR = VEL_MAKE_AVIERR(113);
constexpr HRESULT AVIERR_READONLY = VEL_MAKE_AVIERR(114);
constexpr HRESULT AVIERR_NODATA = VEL_MAKE_AVIERR(115);
constexpr HRESULT AVIERR_BUFFERTOOSMALL = VEL_MAKE_AVIERR(116);
constexpr HRESULT AVIERR_CANTCOMPRESS = VEL_MAKE_AVIERR(117);
constexpr HRESULT AVIERR_ERROR = VEL_MAKE_AVIERR(199);

// ICOpen / ICLocate modes.
constexpr uint32_t ICMODE_COMPRESS = 1;
constexpr uint32_t ICMODE_DECOMPRESS = 2;
constexpr uint32_t ICMODE_FASTDECOMPRESS = 3;
constexpr uint32_t ICMODE_QUERY = 4;
constexpr uint32_t ICMODE_FASTCOMPRESS = 5;
constexpr uint32_t ICMODE_DRAW = 8;

// ICSendMessage messages and ICERR_* results.
constexpr uint32_t ICM_USER = 0x4000;
constexpr uint32_t ICM_COMPRESS_GET_FORMAT = ICM_USER + 4;
constexpr uint32_t ICM_COMPRESS_GET_SIZE = ICM_USER + 5;
constexpr uint32_t ICM_COMPRESS_QUERY = ICM_USER + 6;
constexpr intptr_t ICERR_OK = 0;
constexpr intptr_t ICERR_UNSUPPORTED = -1;
constexpr intptr_t ICERR_BADFORMAT = -2;
constexpr intptr_t ICERR_MEMORY = -3;
constexpr intptr_t ICERR_INTERNAL = -4;
constexpr intptr_t ICERR_BADFLAGS = -5;
constexpr intptr_t ICERR_BADPARAM = -6;
constexpr intptr_t ICERR_BADSIZE = -7;
constexpr intptr_t ICERR_BADHANDLE = -8;

// ICCompressorChoose flags.
constexpr uint32_t ICMF_CHOOSE_KEYFRAME = 0x0001;
constexpr uint32_t ICMF_CHOOSE_DATARATE = 0x0002;
constexpr uint32_t ICMF_CHOOSE_PREVIEW = 0x0004;
constexpr uint32_t ICMF_CHOOSE_ALLCOMPRESSORS = 0x0008;

// ---------------------------------------------------------------------------
// Handles

struct VELAVIFile;
struct VELAVIStream;
struct VELGetFrame;
typedef VELAVIFile* PAVIFILE;
typedef VELAVIStream* PAVISTREAM;
typedef VELGetFrame* PGETFRAME;

// ---------------------------------------------------------------------------
// The AVI file library

// The version in the high 16 bits as 0xMMmm (VELPlatformFaults sets it).
uint32_t VideoForWindowsVersion();

// Counted: every AVIFileInit wants one AVIFileExit. Files stay usable
// whatever the count; the count is there for callers that check it.
void AVIFileInit();
void AVIFileExit();
// Number of AVIFileInit calls not yet matched by AVIFileExit.
int VELAVIFileInitCount();
// The container a file opened for writing is written as (an FFmpeg muxer
// name: "avi", "matroska", "mov", "mp4"); empty for any other file.
std::string VELAVIFileContainer(PAVIFILE pfile);

// Opens a movie: mode OF_WRITE | OF_CREATE creates (or truncates) the file
// for recording, mode 0 (OF_READ) opens any file FFmpeg reads. The handler is
// not used. '\\' in the name counts as '/'. Results: AVIERR_FILEOPEN (cannot
// be opened or created), AVIERR_BADFORMAT (not a movie), AVIERR_BADFLAGS.
HRESULT AVIFileOpenW(PAVIFILE* ppfile, const char16_t* szFile, uint32_t uMode,
                     const void* pclsidHandler);
// Drops a reference; the last one completes a recorded file (encoders
// flushed, header, index and trailer written) and closes it. Returns the
// references left.
uint32_t AVIFileRelease(PAVIFILE pfile);
uint32_t AVIFileAddRef(PAVIFILE pfile);
// This layer's own addition: completes a file opened for writing (encoders
// flushed, header, index and trailer written, file closed) and answers
// whether that worked, which a release cannot tell. Releasing the file
// afterwards only frees it. AVIERR_OK for a file opened for reading.
HRESULT AVIFileComplete(PAVIFILE pfile);

// A new video stream in a file opened for writing, described by the header
// (fccType "vids", dwRate and dwScale non-zero). Frames written straight to
// it are stored uncompressed.
HRESULT AVIFileCreateStreamW(PAVIFILE pfile, PAVISTREAM* ppavi, const AVISTREAMINFOW* psi);
// The stream of the given type (0: any) and index of a file opened for
// reading; only video streams are offered. AVIERR_NODATA when there is none.
HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, uint32_t fccType, int32_t lParam);

// A compressing stream over a raw stream. The options' fccHandler names the
// compressor (AVIERR_NOCOMPRESSOR when no encoder handles it;
// AVIERR_UNSUPPORTED when the file's container cannot hold its output).
// dwQuality (0..10000, with AVICOMPRESSF_VALID), dwKeyFrameEvery (with
// AVICOMPRESSF_KEYFRAMES) and dwBytesPerSecond (with AVICOMPRESSF_DATARATE)
// are honoured. A record without AVICOMPRESSF_VALID, as the compressor dialog
// leaves it (type and handler only), and a dwQuality of 0xFFFFFFFF take the
// compressor's default quality.
HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                                const AVICOMPRESSOPTIONS* lpOptions, const void* pclsidHandler);
// The format of the frames the caller will write: a 40-byte header, 24 bits,
// BI_RGB, width and height non-zero. The encoder opens here
// (AVIERR_COMPRESSOR when it refuses the size; AVIERR_BADFORMAT for a format
// this layer does not take).
HRESULT AVIStreamSetFormat(PAVISTREAM pavi, int32_t lPos, const void* lpFormat, int32_t cbFormat);
// Writes one frame at sample position lStart (-1: after the last one); the
// position must grow. Reports 1 sample and the bytes that went into the file
// during this call (an encoder with a delay reports its bytes later).
HRESULT AVIStreamWrite(PAVISTREAM pavi, int32_t lStart, int32_t lSamples, const void* lpBuffer,
                       int32_t cbBuffer, uint32_t dwFlags, int32_t* plSampWritten,
                       int32_t* plBytesWritten);
uint32_t AVIStreamRelease(PAVISTREAM pavi);
uint32_t AVIStreamAddRef(PAVISTREAM pavi);

// The stream header: for a recorded stream the one it was created with; for
// a read stream fccType "vids", the handler FOURCC ("DIB " for uncompressed
// frames), dwRate / dwScale, dwStart 0, dwLength (frames), rcFrame.
HRESULT AVIStreamInfoW(PAVISTREAM pavi, AVISTREAMINFOW* psi, int32_t lSize);
// First sample number and number of samples; -1 for a bad stream.
int32_t AVIStreamStart(PAVISTREAM pavi);
int32_t AVIStreamLength(PAVISTREAM pavi);

// Frame decoding into packed DIBs. The wanted format is a 40-byte header
// with 24 bits and BI_RGB (null means that); width and height 0 mean the
// stream's own size, other values scale. Null when it cannot be met.
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM pavi, const BITMAPINFOHEADER* lpbiWanted);
// The packed DIB of the frame at that sample position, or null (beyond the
// stream, undecodable).
void* AVIStreamGetFrame(PGETFRAME pg, int32_t lPos);
HRESULT AVIStreamGetFrameClose(PGETFRAME pg);
// This layer's own addition beside AVIStreamGetFrame: the same frame as
// BGR2RGBA makes of its pixels (R, G, B, 0, the DIB's rows in its order,
// bottom row first), in a block of *width x *height x 4 bytes from malloc()
// that the caller frees; null where AVIStreamGetFrame gives null. Frames
// decoded ahead on the pool are converted there, so the caller's thread
// copies nothing. A fault set for "AVIStreamGetFrame" fails it too. The
// frame object's packed DIB is left as it was.
unsigned char* VELAVIStreamGetFrameRGBA(PGETFRAME pg, int32_t lPos, int32_t* width,
                                        int32_t* height);

// Frees the format and parameter blocks (with free()) of each record and
// clears their pointers and sizes; the records themselves stay.
HRESULT AVISaveOptionsFree(int nStreams, AVICOMPRESSOPTIONS** plpOptions);

// How a stream's decoder has worked since the stream was opened: frames
// decoded and seeks made (a test seam for the reading order).
struct VELAVIStreamDecodeStats {
    int64_t framesDecoded;
    int64_t seeks;
};
HRESULT VELAVIStreamGetDecodeStats(PAVISTREAM pavi, VELAVIStreamDecodeStats* stats);

// How the stream's display matrix says its pictures are shown: turned
// *degrees counter-clockwise (-90, 0, 90 or 180, as ffprobe prints the
// matrix's rotation) after a mirror left to right when *mirrored is 1; *turned is 1 when the
// stream's frames, and its size in AVIStreamInfoW, are delivered turned so. Any pointer may be
// null. AVIERR_UNSUPPORTED on a stream not opened for reading.
HRESULT VELAVIStreamGetOrientation(PAVISTREAM pavi, int32_t* degrees, int32_t* mirrored,
                                   int32_t* turned);
// The process-wide setting under which files opened for reading from now on
// deliver their frames: turned upright (1, the default unless the
// environment variable VELM_AUTOROTATE is "0") or as stored (0); -1 goes
// back to the default.
void VELAVISetAutoRotate(int32_t on);
int32_t VELAVIGetAutoRotate();

// Writing frames side by side on a compressing stream whose frames stand
// alone (Motion-JPEG). Before AVIStreamSetFormat: how many frames the
// compressor may encode at once (1, the default, is one compressor with its
// own threads). After it: VELAVIStreamParallelWrites tells how many it
// took. The caller then reserves each sample position in order on one
// thread, and AVIStreamWrite for a reserved position may run on any thread:
// the frames are compressed at once and written in the order reserved, each
// call reporting its own frame's bytes. A reserved position that will not be
// written is cancelled, which waits for the writes reserved before it. After
// a write that failed, the writes reserved after it write nothing and fail.
HRESULT VELAVIStreamSetCompressors(PAVISTREAM pavi, int32_t count);
int32_t VELAVIStreamParallelWrites(PAVISTREAM pavi);
HRESULT VELAVIStreamReserveWrite(PAVISTREAM pavi, int32_t lStart);
void VELAVIStreamCancelWrite(PAVISTREAM pavi, int32_t lStart);
// AVIStreamWrite of such a stream in two steps, so that no thread waits for
// another frame's turn. VELAVIStreamCompressRGBA, on any thread, compresses
// the frame for the sample position and keeps it: 4-byte RGBA pixels (R, G,
// B and one unused byte), top row first, instead of a DIB, which the
// compressor converts itself to the pictures the DIB of the same pixels
// gives. The frame comes from VELAVINewRGBAFrame at the stream's size, with
// the stride it answered; its padding is written by the call, and the
// caller may reuse it once the call returns. VELAVIStreamWriteCompressed, on
// one thread and in position order, writes the kept frame: AVIStreamWrite's
// result and its bytes (an injected AVIStreamWrite fault falls here).
// Frames kept and never written go with the stream. AVIERR_UNSUPPORTED on a
// stream that does not write side by side.
HRESULT VELAVIStreamCompressRGBA(PAVISTREAM pavi, int32_t lStart, uint8_t* frame, int32_t stride);
HRESULT VELAVIStreamWriteCompressed(PAVISTREAM pavi, int32_t lStart, int32_t* plBytesWritten);
// A frame for VELAVIStreamCompressRGBA: rows of *stride bytes with the room
// the compressors read behind them; the caller fills the width x 4 bytes of
// every row before the first compression. Null when there is no memory or the size
// is none a stream takes. Freed with VELAVIFreeRGBAFrame (null is nothing).
uint8_t* VELAVINewRGBAFrame(int32_t width, int32_t height, int32_t* stride);
void VELAVIFreeRGBAFrame(uint8_t* frame);
// The same with the conversion apart, so that it runs where the caller's
// pixels are: VELAVIStreamNewFrame makes a frame in what the stream's
// compressors take (their own pixel format), null on a stream that does not
// compress side by side or without memory; VELAVIFrameFromRGBA fills it from
// the caller's 4-byte RGBA pixels (R, G, B and one byte not read; packed rows
// of the stream's width, the bottom row first when bottomUp is non-zero) on
// any thread; VELAVIStreamCompressFrame compresses it for the position as
// VELAVIStreamCompressRGBA does, and the frame may be filled again once the
// call returns. Freed with VELAVIFreeFrame (null is nothing).
struct VELAVIFrame;
VELAVIFrame* VELAVIStreamNewFrame(PAVISTREAM pavi);
void VELAVIFreeFrame(VELAVIFrame* frame);
HRESULT VELAVIFrameFromRGBA(VELAVIFrame* frame, const uint8_t* rgba, int32_t bottomUp);
// VELAVIFrameFromRGBA in bands of rows converted at once on the caller's
// thread and on up to threads - 1 pool workers that are free; the same frame,
// byte for byte. It returns when every band is done (the caller's pixels are
// no longer read) and does not wait for a worker busy with other jobs.
HRESULT VELAVIFrameFromRGBAShared(VELAVIFrame* frame, const uint8_t* rgba, int32_t bottomUp,
                                  int32_t threads);
HRESULT VELAVIStreamCompressFrame(PAVISTREAM pavi, int32_t lStart, const VELAVIFrame* frame);
// Frames handed over, on a compressing stream whose one compressor has
// threads of its own (every compressor but stored frames and those that
// write side by side). Before AVIStreamSetFormat: at most `frames` frames in
// flight (0, the default: every write returns when its frame is written).
// The compressor then runs as the ffmpeg program runs it (frame threads,
// x264's lookahead and B-frames), AVIStreamWrite and VELAVIStreamWriteRGBA
// take the frame into a buffer of the stream's, queue it and return, waiting
// only while `frames` are in flight; they report the bytes that reached the
// file since the write before. An injected AVIStreamWrite fault falls on its
// frame when the stream's thread comes to it, after its call returned: that
// frame and those after it are not written, and every later write answers
// its failure. VELAVIStreamGetWriteState says where the stream stands and
// which frame failed; AVIFileComplete drains the frames in flight, and
// VELAVIFileGetWriteFailure says afterwards which frame failed, if any.
// VELAVIStreamHandsOver answers 1 for such a stream once it is formatted.
HRESULT VELAVIStreamSetHandOver(PAVISTREAM pavi, int32_t frames);
int32_t VELAVIStreamHandsOver(PAVISTREAM pavi);
struct VELAVIStreamWriteState {
    int64_t framesTaken;     // frames handed over
    int64_t framesWritten;   // frames from the first on whose packets all reached the file
    int64_t packetsWritten;  // packets that reached the file (some frames ahead)
    int64_t bytesWritten;    // their bytes
    HRESULT failure;         // AVIERR_OK, or why the frame below failed
    int32_t failedFrame;     // its sample position; -1 when none failed
};
HRESULT VELAVIStreamGetWriteState(PAVISTREAM pavi, VELAVIStreamWriteState* state);
HRESULT VELAVIFileGetWriteFailure(PAVIFILE pfile, int32_t* failedFrame);
// AVIStreamWrite of one frame given as the caller's 4-byte RGBA pixels (R,
// G, B and one byte not read; packed rows of the stream's width, the bottom
// row first when bottomUp is non-zero) instead of a DIB, on a compressing
// stream that writes one frame after the other: the compressor converts
// them straight to its own format, to the pictures the DIB of the same
// pixels gives. AVIStreamWrite's results, bytes and injected faults.
// AVIERR_UNSUPPORTED, before anything else, on a stream that takes DIBs only
// (stored frames, a format the conversion does not make, writes side by
// side): the caller then writes the DIB.
HRESULT VELAVIStreamWriteRGBA(PAVISTREAM pavi, int32_t lStart, const uint8_t* rgba,
                              int32_t bottomUp, int32_t* plBytesWritten);

// ---------------------------------------------------------------------------
// Installable compressors

// The compressor for the code that accepts the input format (null: any),
// opened in the mode; null when there is none. Type ICTYPE_VIDEO (or 0).
HIC ICLocate(uint32_t fccType, uint32_t fccHandler, const BITMAPINFOHEADER* lpbiIn,
             const BITMAPINFOHEADER* lpbiOut, uint16_t wFlags);
// The compressor for the code in ICMODE_COMPRESS, ICMODE_FASTCOMPRESS or
// ICMODE_QUERY; null when none handles the code (the layer has no
// decompressors to open).
HIC ICOpen(uint32_t fccType, uint32_t fccHandler, uint32_t wMode);
// Fills up to cb bytes of the record; returns the bytes filled (0 on error).
intptr_t ICGetInfo(HIC hic, ICINFO* picinfo, uint32_t cb);
// ICERR_OK, or ICERR_BADHANDLE for a null handle.
intptr_t ICClose(HIC hic);
// ICM_COMPRESS_QUERY: dw1 is the input BITMAPINFOHEADER, dw2 the wanted
// output or 0; ICERR_OK when the compressor takes 24-bit BI_RGB frames of that
// size (width and height 0: any size), else ICERR_BADFORMAT. Other messages:
// ICERR_UNSUPPORTED.
intptr_t ICSendMessage(HIC hic, uint32_t msg, uintptr_t dw1, uintptr_t dw2);
// Enumerates the installed compressors of the type (ICTYPE_VIDEO or 0): fills
// the record for index fccHandler (0, 1, ...) and returns 1, or 0 past the
// end. Index 0 is "DIB " ("Full Frames (Uncompressed)"); then one compressor
// for each FFmpeg encoder that has an AVI code, in FFmpeg's order.
int ICInfo(uint32_t fccType, uint32_t fccHandler, ICINFO* lpicinfo);

// The compressor dialog (backends/vfw/VELCompressorDialog.h): while it runs
// it is a window titled lpszTitle with a list of the installed compressors,
// and the chooser a program or test installs plays the user. A chooser of
// the simple form below receives the records as the platform dialog does and
// returns non-zero for a choice (with pc->fccType and pc->fccHandler set) or
// 0 for cancel; VELCompressorDialog::SetChooser installs one that sees the
// window. Without a chooser the dialog is cancelled.
typedef int (*VELCompressorChooser)(void* hwnd, uint32_t uiFlags, const void* pvIn, void* lpData,
                                    COMPVARS* pc, const char* lpszTitle);
void VELSetCompressorChooser(VELCompressorChooser chooser);
int ICCompressorChoose(void* hwnd, uint32_t uiFlags, const void* pvIn, void* lpData, COMPVARS* pc,
                       const char* lpszTitle);
