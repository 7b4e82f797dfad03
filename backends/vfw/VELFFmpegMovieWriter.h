// Writes a movie through libavformat: one or more video streams, each fed
// with 24-bit DIB frames (BGR rows padded to 4 bytes) that are stored as they
// are ("DIB " in AVI) or converted with libswscale and encoded with the
// stream's FFmpeg encoder. Private to the platform layers: the AVI file
// library and the DirectShow render engine record through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformResult.h"
#include "backends/vfw/VELVfwCompressors.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVRational;

namespace velplatform {

class JpegPlanes;

// Frames larger than this on a side are refused: no encoder here takes them
// and the DIB sizes stay far from 32-bit overflow.
constexpr int kMaxFrameSide = 16384;

// Bytes of one DIB row of 24-bit pixels: 3 a pixel, padded to 4.
inline int64_t DibStride(int width) {
    return (static_cast<int64_t>(width) * 3 + 3) & ~static_cast<int64_t>(3);
}

struct EncoderSettings {
    int width = 0;
    int height = 0;
    int rate = 25;  // frames per second = rate / scale
    int scale = 1;
    int keyFrameEvery = -1;  // frames between key frames; -1: the encoder's default
    int quality = -1;        // 0 (worst) .. 10000 (best); -1: the default
    int64_t bitRate = 0;     // bits a second; 0: quality decides
    int pixelFormat = -1;    // the encoder's; -1: the compressor's choice
    bool keepAlpha = true;   // of RGBA frames, where the compressor can
};

// Opens the compressor's encoder for 24-bit input of the settings' size:
// pixel format, time base, quality, key frames, threads. 0 or an AVERROR;
// *context is set either way (free it with avcodec_free_context).
// noReordering: no B-frames, for containers without presentation times
// (AVI).
// wholeFrames: one thread that encodes whole frames (no slices), for
// encoders run side by side; otherwise FFmpeg's slice threads.
//
// asFfmpeg: the encoder's threads and reordering as the ffmpeg program runs
// it (frame threads where the encoder has them, x264 with its lookahead and
// B-frames), for streams whose frames are handed over: packets then come out
// some frames after their pictures. Overrides noReordering.
int OpenEncoder(const Compressor& compressor, const EncoderSettings& settings, bool globalHeader,
                AVCodecContext** context, bool noReordering = false, bool wholeFrames = false,
                bool asFfmpeg = false);

// Where a stream whose frames are handed over stands (MovieWriter::HandOver*).
struct HandOverStatus {
    int64_t framesTaken = 0;     // frames handed over so far
    int64_t packetsWritten = 0;  // packets that reached the file, one a frame
    // The frames from the first on whose packets (and those of every frame
    // before them) reached the file: what a reader of the file finds
    // whatever came after them.
    int64_t framesWritten = 0;
    int64_t bytesWritten = 0;  // their bytes
    HRESULT failure = 0;       // the first frame that failed, and why (AVIERR_OK: none)
    int64_t failedPosition = -1;
};

class MovieWriter {
  public:
    MovieWriter();
    // Closes an unfinished file without completing it.
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // Creates (or truncates) the file. container names an FFmpeg muxer
    // ("avi"); null chooses by the suffix (".mkv", ".mov", ".mp4", else AVI).
    // AVIERR_FILEOPEN when it cannot be created.
    HRESULT Open(const std::string& path, const char* container);
    // The FFmpeg muxer of the open file ("avi", "matroska", "mov", "mp4");
    // empty before Open.
    std::string ContainerName() const;
    // A new stream at rate / scale frames a second; its index.
    int AddStream(int rate, int scale);
    int StreamCount() const { return static_cast<int>(_streams.size()); }
    // The code an AVI file's stream header names as the stream's handler
    // ("DIB " for uncompressed frames, else the compressor's code); 0 leaves
    // FFmpeg's (the codec tag). Set before the first frame.
    void SetStreamHandler(int index, uint32_t handler);
    // True when the file's container can hold what the compressor makes.
    bool CanHold(const Compressor& compressor) const;
    // Sets what the stream's frames are and how they are stored; the encoder
    // opens here. bottomUp: the frames come bottom row first.
    // AVIERR_UNSUPPORTED (container), AVIERR_COMPRESSOR (the encoder refuses).
    //
    // encoders above 1 asks for that many whole-frame encoders that
    // WriteFrame runs side by side, for compressors whose frames stand alone
    // (Motion-JPEG; others keep one encoder and FFmpeg's slice threads).
    HRESULT Configure(int stream, const Compressor& compressor, const EncoderSettings& settings,
                      bool bottomUp, int encoders = 1);
    // WriteFrame calls that may run at once on the stream: its encoders.
    int ParallelWrites(int stream) const;
    // Writes side by side. The caller reserves each position in order on
    // one thread, then WriteFrame for it may run on any thread: frames are
    // encoded at once and written in the order of the reservations, each
    // call reporting its own frame's bytes. A reservation that will not be
    // written is cancelled, which waits for the ones before it. After a write
    // that failed, the frames reserved after it are not written (their calls
    // fail with AVIERR_FILEWRITE).
    HRESULT ReserveWrite(int stream, int64_t position);
    void CancelWrite(int stream, int64_t position);
    bool Configured(int stream) const;
    // Byte size of one input frame of the stream (0 before Configure).
    int64_t FrameBytes(int stream) const;
    // Writes the frame at the position (which must grow); *bytesWritten is
    // what reached the file in this call. atTurn, when given, is asked just
    // before the frame goes to the file (at its turn, for a reserved
    // position); true with *result set fails the write there.
    HRESULT WriteFrame(int stream, int64_t position, const uint8_t* dib, int64_t size,
                       int32_t* bytesWritten,
                       const std::function<bool(HRESULT*)>& atTurn = nullptr);
    // Writes side by side in two steps, so that no thread waits for another
    // frame's turn. EncodeRgbaFrame, on any thread, encodes a frame of
    // NewRgbaFrame for the position of a stream that writes side by side and
    // keeps its packet: the pixels top row first, 4 bytes each (R, G, B and
    // an unused one), converted straight to the encoder's format, which gives
    // the pictures the DIB of the same pixels gives; the padding of the frame
    // is written here. WriteEncoded, on one thread and in position order,
    // writes the kept packet as WriteFrame would (same results, the frame's
    // own bytes); packets never written are dropped with the stream.
    // AVIERR_UNSUPPORTED on other streams.
    HRESULT EncodeRgbaFrame(int stream, int64_t position, uint8_t* rgba, int64_t stride);
    HRESULT WriteEncoded(int stream, int64_t position, int32_t* bytesWritten,
                         const std::function<bool(HRESULT*)>& atTurn = nullptr);
    // A frame for EncodeRgbaFrame: rows of *stride bytes with the room
    // libswscale reads behind each row and after the last one (zeroed); the
    // width x 4 bytes of each row are the caller's to fill. Null without
    // memory; freed with FreeRgbaFrame.
    static uint8_t* NewRgbaFrame(int width, int height, int64_t* stride);
    // The same in two steps with the conversion apart: NewFrame makes a
    // frame of what the encoders of a stream that writes side by side take
    // (J420 planes, for Motion-JPEG; null for other streams), which the
    // caller fills on any thread (JpegPlanes::FromRgba); EncodeFrame then
    // encodes it as EncodeRgbaFrame does, and the caller may reuse it once
    // the call returns.
    std::unique_ptr<JpegPlanes> NewFrame(int stream) const;
    HRESULT EncodeFrame(int stream, int64_t position, const JpegPlanes& frame);
    static void FreeRgbaFrame(uint8_t* frame);
    // WriteFrame of the caller's RGBA pixels (4 bytes each, R, G, B and one
    // not read; packed rows of the stream's width, bottomUp: the first row
    // is the bottom one) instead of a DIB, on a stream that TakesRgba: they
    // are converted straight to the encoder's format, to the pictures the
    // DIB of the same pixels gives. AVIERR_UNSUPPORTED on other streams
    // (stored DIBs, formats libyuv does not make, writes side by side).
    bool TakesRgba(int stream) const;
    // TakesRgba for the frame about to be written: at the first frame of a
    // stream whose compressor keeps alpha (VELFFmpegCodecChoices.h), frames
    // that are not all opaque switch it to the format with alpha, and then
    // every frame of the stream goes through WriteRgbaFrame with its alpha.
    // A first frame that is opaque leaves the stream as it was.
    bool TakesRgbaFrame(int stream, const uint8_t* rgba);
    HRESULT WriteRgbaFrame(int stream, int64_t position, const uint8_t* rgba, bool bottomUp,
                           int32_t* bytesWritten);
    // Last written position of the stream, -1 before the first frame.
    int64_t LastPosition(int stream) const;

    // Frames handed over, for a stream with an encoder of its own (not
    // stored DIBs, not writes side by side). Asked for before Configure:
    // the encoder then runs as ffmpeg runs it (OpenEncoder's asFfmpeg), and
    // `limit` frames at most are in flight between the caller and it.
    // HandOverRgba and HandOverDib take the caller's pixels into a picture
    // of the stream's, converted on the way (or into a copy the stream's
    // thread converts, for formats libyuv does not make), queue it for the
    // stream's own thread and return; they wait only while `limit` frames
    // are in flight. That thread asks atTurn (when given) before each frame,
    // as WriteFrame does, encodes it and writes the packets as they come.
    // The first frame that fails there stops the stream: the frames after it
    // are not written, and every later hand-over answers its failure
    // (HandOverState says which frame it was). Finish drains the frames in
    // flight and the encoder before it completes the file.
    void SetHandOver(int stream, int limit);
    bool HandsOver(int stream) const;
    HRESULT HandOverRgba(int stream, int64_t position, const uint8_t* rgba, bool bottomUp,
                         const std::function<bool(HRESULT*)>& atTurn = nullptr);
    HRESULT HandOverDib(int stream, int64_t position, const uint8_t* dib, int64_t size,
                        const std::function<bool(HRESULT*)>& atTurn = nullptr);
    HandOverStatus HandOverState(int stream) const;
    // The first failure of any stream's hand-over (AVIERR_OK when none):
    // its result, and the frame in *position.
    HRESULT HandOverFailure(int64_t* position) const;
    // Flushes the encoders, writes the header when no frame came, the index
    // and the trailer, and closes the file. A file that Open created and
    // whose header could not be written (no stream, or one refused) is
    // removed, here and by the destructor.
    HRESULT Finish();

  private:
    struct Stream;
    struct Encoder;
    struct HandOverQueue;
    struct HandOverJob;
    // Ends a stream's hand-over thread (dropping the frames it has not
    // begun) and frees what the queue holds.
    struct HandOverQueueFree {
        void operator()(HandOverQueue* queue) const;
    };
    // The pixels of one frame written side by side: a DIB, or RGBA rows.
    struct Source {
        const uint8_t* dib = nullptr;
        uint8_t* rgba = nullptr;
        int64_t stride = 0;
        const JpegPlanes* planes = nullptr;
        bool bottomUp = false;  // of the RGBA rows
    };
    HRESULT WriteHeader();
    // The code of the stream in the file, for its encoder.
    uint32_t StreamTag(const Compressor& compressor, const AVCodecContext* encoder) const;
    // Opens the stream's encoder again on its format with alpha.
    HRESULT KeepAlpha(Stream& s);
    HRESULT RgbaWithAlphaToPicture(Stream& s, const uint8_t* rgba, bool bottomUp, AVFrame* picture);
    // Converts and encodes the frame on the encoder into its packet.
    HRESULT Encode(Stream& s, Encoder& e, int64_t position, const Source& source);
    HRESULT EncodeJpeg(Stream& s, Encoder& e, int64_t position, const Source& source);
    // The stream's picture made writable, its padding cleared when its
    // buffer is new; then encoded at the position and its packets written.
    HRESULT FreshPicture(Stream& s);
    HRESULT EncodePicture(Stream& s, int64_t position, int32_t* bytes);
    // Encodes on a free encoder and keeps the packet for WriteEncoded.
    HRESULT EncodeKept(Stream& s, int64_t position, const Source& source);
    // The frame's packet (its encoding's result in hr) at its turn: nothing
    // after a failed write, the fault asked for, the header before the first
    // frame. A failure here breaks the stream; *bytes is what reached the
    // file.
    HRESULT WriteAtTurn(Stream& s, int64_t position, AVPacket* pkt, HRESULT hr,
                        const AVRational& timeBase, const std::function<bool(HRESULT*)>& atTurn,
                        int32_t* bytes);
    HRESULT WriteInParallel(Stream& s, int64_t position, const Source& source,
                            int32_t* bytesWritten, const std::function<bool(HRESULT*)>& atTurn);
    HRESULT Drain(Stream& s, bool flush, int32_t* bytes);
    // The hand-over: waits for room and takes a job to fill; queues it; the
    // stream's thread; the end of the stream's thread (every frame taken is
    // through the encoder then) before the file is completed.
    HRESULT MakeHandOver(Stream& s);
    HRESULT StartHandOver(Stream& s, int64_t position, HandOverJob** job);
    HRESULT QueueHandOver(Stream& s, HandOverJob* job, const std::function<bool(HRESULT*)>& atTurn);
    void HandOverThread(Stream& s);
    HRESULT EncodeHandedOver(Stream& s, HandOverJob& job);
    void StopHandOver(Stream& s);
    void Close();

    AVFormatContext* _oc = nullptr;
    std::vector<std::unique_ptr<Stream>> _streams;
    bool _headerWritten = false;
    bool _finished = false;
    bool _isAvi = false;
    std::string _path;
    bool _created = false;  // the file did not exist before Open
    // The first hand-over failure, kept past Finish for HandOverFailure.
    HRESULT _handOverFailure = 0;
    int64_t _handOverFailedPosition = -1;
    // Guards the file and the streams' reservations and encoders while
    // writes run side by side.
    mutable std::mutex _lock;
    std::condition_variable _changed;
};

}  // namespace velplatform
