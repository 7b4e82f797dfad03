// The library's own AVI writer: one video stream of equally sized frames,
// stored as 24-bit BGR rows padded to 4 bytes (chunks "00db", handler
// "DIB ") or as Motion-JPEG at quality 75 (chunks "00dc", handler "MJPG").
// The layout is drawn in avi/VELMMediaAVIConstants.h.
//
// Headers are written at the first frame, each frame is appended as it comes
// (the file on disk is a complete AVI without index after every frame), and
// CloseMovie appends the index and rewrites the headers with the final counts.
//
// Errors are results: AddFrame returns 0 whatever happens, and GetError tells
// what went wrong (0, the stream's ferror value, or one of the values below).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELMMediaRIFFFile;
class VELMMediaRIFFChunk;
class VELMMediaAVIMovieLayout;
class VELMMediaAVIMainHeader;
class VELMMediaAVIStreamHeader;
class VELMMediaAVIDIBFormat;
class VELMMediaAVIMJPEGFormat;
template <class R>
class VELMMediaJobQueue;
class VELMMediaFrameBuffers;
class VELMMediaAVIFrameWriter;

extern "C" {
// Returns `code` itself: the place every four-character code of the writer
// passes through.
VELM_EXPORT const char* getCFOURCC(const char* code);
}

class VELM_EXPORT VELMMediaAVIGenerator {
  public:
    enum {
        // The file could not be opened, or a call found no stream.
        ErrorNoStream = -1,
        // The frame would make the file larger than its 32-bit size fields can
        // describe (with room for the index): it is not written, nor is any
        // frame after it. The file stays valid with every frame before it.
        ErrorTooLarge = -2,
        // A frame without pixels, or of another size than the first frame:
        // not written.
        ErrorBadFrame = -3,
    };

    VELMMediaAVIGenerator();
    // Deletes the RIFF file (closing the stream) and the header objects; does
    // not finish the file.
    ~VELMMediaAVIGenerator();

    // Opens the file for writing (creating or truncating it; '\\' counts as
    // a separator; whether it created the file is remembered) and returns its root chunk as an
    // opaque handle. Null when it cannot be opened; GetError() is then ErrorNoStream. The int is
    // recorded and has no effect.
    void* CreateMovie(const VELString& fileName, int flags);
    // Appends one frame of width x height pixels, 3 (RGB) or 4 (RGBA) bytes a
    // pixel, rows bottom first; compression 1 is Motion-JPEG, anything else
    // uncompressed (the first frame fixes it, and the size, for the movie).
    // Always 0.
    //
    // With more than one pool thread (VELMMediaThreadPool), frames are
    // handed over: the call takes the pixels into a buffer of the writer's
    // (uncompressed frames converted to BGR rows on the way, by this thread
    // and the free pool threads) and returns; Motion-JPEG frames are encoded
    // on the pool and written in order by later calls and by CloseMovie,
    // uncompressed frames are written in order on the pool. The file is the
    // same, byte for byte. A failure of a frame still in flight shows in
    // GetError (and GetFailedFrame) after a later call or CloseMovie; near
    // the size limit the call first finishes the frames in flight, so the
    // frame refused is still the one that would pass it.
    int AddFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel,
                 int compression);
    // Appends the index, rewrites the headers and closes the file. 1 when the
    // movie was finished, 0 when there is none or no frame was added.
    int CloseMovie();
    // Ends a movie that was given no frame: closes its file and removes it
    // when CreateMovie created it (a file that stood there before is left).
    // 1 when a movie without frames was ended, 0 when there is no open movie
    // or it holds frames (CloseMovie finishes those).
    int DiscardEmptyMovie();
    // Completes the file as CloseMovie does (frames in flight written, index
    // appended, headers rewritten) and closes it, but keeps the movie: the
    // next AddFrame after ResumeMovie appends to it, and CloseMovie then
    // writes the index of every frame again. 1 when the movie is suspended
    // so; 0 when it has no frame or finishing the file failed (GetError).
    int SuspendMovie();
    // Reopens the file of a suspended movie, cuts its index off and lets
    // AddFrame go on; 1 then (also when the movie is not suspended), 0 with
    // the error set when the file cannot be reopened or is no longer the
    // one that was left.
    int ResumeMovie();
    bool IsSuspended() const { return _suspended; }

    int GetError() const { return _error; }
    // The number (from 0) of the uncompressed frame whose writing met the
    // failure that GetError reports (with frames written on the pool, after
    // its call had returned); -1 when no frame's writing failed, or the
    // failure is the size limit (always met by the frame's own call).
    int GetFailedFrame() const { return _failedFrame; }
    // Why the file could not be created or written, as the system's error
    // number (errno); 0 when no system call failed.
    int GetSystemError() const;
    // Frames accepted: written, and in flight.
    int GetNBFrames() const;
    void SetNBFrames(int frames) { _nbFrames = frames; }
    int GetWidth() const { return _width; }
    int GetHeight() const { return _height; }
    // Frames per second; they reach the file at the first frame, whole
    // rates as they are and others as the nearest rate / scale (29.97 as
    // 30000 / 1001, 12.5 as 25 / 2).
    double GetRate() const { return _rate; }
    void SetRate(double rate) { _rate = rate; }

    // The frames to come are of width x height (the track's size) and of
    // the compression: with frames handed over, the buffers they will take
    // are made in advance on the pool, so that the first frames do not wait
    // for fresh memory. Nothing changes in the file.
    void PrepareFrames(int width, int height, int compression);

    // The largest RIFF size (file length less 8) the writer may reach: a test
    // lowers it to meet the limit with a small file. Applies to the open
    // movie and the next ones.
    void SetMaxRiffSize(uint32_t size);

    struct EncodedFrame;

  private:
    VELMMediaAVIGenerator(const VELMMediaAVIGenerator&) = delete;
    VELMMediaAVIGenerator& operator=(const VELMMediaAVIGenerator&) = delete;

    void SetError(int error) { _error = error; }
    // Copies a failure of the RIFF file into the error (a success does not
    // clear an earlier failure of this movie).
    void TakeFileError();
    // Builds the header objects and chunks at the first frame.
    void StartMovie(int width, int height, int compression);
    // Forgets the header objects and chunks of the movie.
    void ForgetMovie();
    // Closes the file (through the RIFF file) and forgets the movie.
    void ReleaseFile();
    // Appends the index and rewrites the headers with the counts; false when
    // a header object is missing.
    bool WriteIndexAndCounts();
    // Appends a frame as the format object holds it: the encoded frame given
    // (or the previous one, when it failed), then counts it.
    void StoreFrame(EncodedFrame& frame);
    // Writes the frames in flight that are encoded (all of them with wait),
    // in order.
    void WriteEncoded(bool wait);
    // Waits for the oldest frame in flight and writes it.
    void StoreOldest();
    // Keeps the frame's copy of its pixels for a later frame.
    void KeepCopy(EncodedFrame& frame);
    // Drops the frames in flight (a new movie, or the writer going).
    void DropEncoded();
    // Whether the frames in flight and one more could together pass the
    // size limit.
    bool NearLimit() const;
    // An uncompressed frame: converted into a buffer of the frame writer and
    // handed to it.
    void AddDibFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel);
    // Makes the frame writer for uncompressed frames of the size.
    void MakeDibWriter(size_t frameBytes);
    // Waits for the uncompressed frames in flight, counts them and ends the
    // frame writer.
    void SettleDibWrites();
    // Takes what the frame writer met into the error (a failure once).
    void TakeWriterState();

    int _nbFrames;
    int _width;
    int _height;
    int _largestFrame;
    int _compression;
    double _rate;
    int _flags;
    FILE* _stream;
    VELMMediaRIFFFile* _riffFile;
    VELMMediaAVIMovieLayout* _layout;
    VELMMediaRIFFChunk* _root;
    VELMMediaRIFFChunk* _hdrl;
    VELMMediaAVIMainHeader* _mainHeader;
    VELMMediaRIFFChunk* _avih;
    VELMMediaRIFFChunk* _strh;
    VELMMediaRIFFChunk* _strf;
    VELMMediaAVIStreamHeader* _streamHeader;
    VELMMediaAVIDIBFormat* _dibFormat;
    VELMMediaAVIMJPEGFormat* _mjpegFormat;
    VELMMediaRIFFChunk* _movi;
    int _error;
    int _systemError = 0;  // errno of a failed open
    // The open movie's file, and whether CreateMovie created it.
    std::string _path;
    bool _createdFile = false;
    // A suspended movie: its file is complete and closed; where its index
    // starts (the file is cut there when it goes on), and which file it is.
    bool _suspended = false;
    int64_t _indexAt = -1;
    unsigned long long _device = 0;
    unsigned long long _inode = 0;
    // Set once a frame was refused for the size limit.
    bool _full;
    uint32_t _maxRiffSize;
    // Pool threads of this movie, fixed when it is created.
    int _threads;
    // Motion-JPEG frames in flight, oldest first.
    std::unique_ptr<VELMMediaJobQueue<EncodedFrame>> _encoding;
    // The copies of the pixels of the frames in flight, reused frame after
    // frame.
    std::unique_ptr<VELMMediaFrameBuffers> _copies;
    // Uncompressed frames on their way to the file. While it exists, the
    // RIFF file is the writer's: this thread touches it only after Finish.
    std::unique_ptr<VELMMediaAVIFrameWriter> _dibWrites;
    int _failedFrame = -1;
    bool _writerFailed = false;
};
