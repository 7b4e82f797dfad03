// The library's own AVI reader.
//
// It walks the file forward, chunk by chunk, through the RIFF chunk engine,
// from the first form ("RIFF AVI ") on into every "RIFF AVIX" form that
// follows it (OpenDML files, larger than one form can hold), and hands out
// one video frame per GetFrame call (SeekFrame chooses which): uncompressed 24-bit
// DIB frames are converted here, JPEG and Motion-JPEG frames go to the host's
// JPEG decoder. PCM audio chunks met between two frames are written to a
// small temporary WAV file and played once the next frame is decoded; on
// request OpenMovie also extracts the whole audio track into one WAV file.
//
// Temporary audio files are created with unique names in the temporary
// directory (VELGetTempDirectory), never opened by a fixed name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELMMediaRIFFFile;
class VELMMediaRIFFChunk;
class VELPixelImage;
template <class R>
class VELMMediaJobQueue;

class VELM_EXPORT VELMMediaAVIInterpreter {
  public:
    VELMMediaAVIInterpreter();
    ~VELMMediaAVIInterpreter();
    // A copy takes the header values and the audio state but not the open
    // movie: two readers never share one file object. The copy starts closed.
    VELMMediaAVIInterpreter(const VELMMediaAVIInterpreter& other);
    VELMMediaAVIInterpreter& operator=(const VELMMediaAVIInterpreter& other);

    // Opens the movie. With extractAudio nonzero the whole PCM audio track is
    // also extracted into a new WAV file whose name is returned (the caller
    // deletes it); otherwise, or without PCM audio, the result is empty.
    VELString OpenMovie(const VELString& fileName, int extractAudio);
    // The next video frame as a new image with one reference (the caller
    // releases it), or null. audioPass nonzero: frames are only counted and
    // the result is always null. formatChoice nonzero: pixel format 2 (RGB);
    // 0: format 3 (RGBA) for uncompressed frames, the decoder's own format for
    // JPEG frames.
    //
    // With more than one pool thread (VELMMediaThreadPool), a JPEG movie
    // without PCM audio, read with audioPass 0 and no AVI_DEBUG trace, is
    // decoded ahead on the pool: each call takes the next decoded frame and
    // reads the chunks of the frames after it (about two per thread, never
    // past the frame count). The frames, and the errors each call shows, are
    // those of one thread.
    VELPixelImage* GetFrame(int audioPass, int formatChoice);
    // Appends the rest of the audio track, up to the last video frame, to the
    // whole-track audio file.
    void GetAudioFrames();
    // Completes the whole-track audio file's header and returns its name;
    // empty when no such file was created.
    VELString GetAudioFile();
    // Back to the start of the file; the next GetFrame parses the headers
    // again. 1, or 0 without a movie.
    int RewindMovie();
    // Makes frame `frame` (counted from 0, one per video chunk in file order)
    // the one the next GetFrame delivers. The next frame costs nothing here;
    // a later one is reached by passing over the chunks between without
    // reading or decoding them (frames already decoded ahead are dropped);
    // an earlier one by rewinding first. Afterwards GetCurrentFrame() is
    // `frame`. False when the movie is not open, its headers cannot be
    // parsed, or its data ends before the frames ahead of that one are
    // passed (the reader then stands at the end of its data, where GetFrame
    // gives null). The place just after the last frame is found like any
    // other, and GetFrame then gives null.
    bool SeekFrame(int frame);
    // Parses the headers of the open movie now, so that size, rate and frame
    // count are known before the first frame (which then goes straight on
    // with the frames). False when the file is not an AVI movie with a video
    // stream this reader decodes; GetHeaderProblem says why.
    bool ReadHeaders();
    // What ReadHeaders found wrong, or "".
    const char* GetHeaderProblem() const { return _headerProblem; }
    // Closes the movie file. 1, or 0 without a movie.
    int CloseMovie();

    int GetError();
    int GetWidth() { return _width; }
    int GetHeight() { return _height; }
    int GetNBFrames() { return _nbFrames; }
    double GetRate() { return _rate; }
    int GetCurrentFrame() { return _currentFrame; }

    // The value with its bytes reversed when the byte-order switch is 1.
    short swapI2(short value);
    int swapInteger(int value);

    // Size of the scratch record every header chunk is copied into: a
    // BITMAPINFOHEADER with the Motion-JPEG extension, the largest structure
    // read. Longer chunks are cut to it.
    static constexpr int kHeaderRecordSize = 68;
    // Size of the WAVEFORMATEX record kept for the audio stream.
    static constexpr int kAudioFormatSize = 18;

  private:
    void SetError(int error);

    bool ParseHeaders(int audioPass);
    void ReadStreamFormat(const VELMMediaRIFFChunk* chunk, const char* type, const char* handler,
                          int32_t scale, int32_t rate, int audioPass);
    VELPixelImage* DecodeFrame(const VELMMediaRIFFChunk* chunk, int formatChoice);
    void WriteFrameAudio(const VELMMediaRIFFChunk* chunk);
    void DiscardFrameAudio();
    void CreateAudioTotalFile();
    void DeleteOwnAudioTotalFile();
    void AppendAudioTotal(std::FILE* file, const VELMMediaRIFFChunk* chunk);
    // The whole-track file, positioned at its end; null (and closed) when it
    // is not open or was removed.
    std::FILE* AudioTotalAtEnd();
    VELMMediaRIFFChunk* ReadChunk();
    // The next chunk of the movie data, read whole (contents) or passed
    // over, and where it starts (chunkAt). A chunk whose header cannot be
    // right (a size past the end of the file or beyond what a chunk holds)
    // is passed over to the next place that holds a chunk header: null then,
    // with *damaged set and its code in damagedCode, so that what follows it
    // is found at the same place however it is reached (frame after frame,
    // skipped over, read ahead). Null without *damaged at the end.
    VELMMediaRIFFChunk* NextMovieChunk(bool contents, int64_t* chunkAt, bool* damaged,
                                       char damagedCode[5]);
    // At "idx1", the end of the first form's data: when a "RIFF AVIX" form
    // follows (an OpenDML file, "JUNK" between allowed), the stream is left
    // at its first child and the walk goes on (true); otherwise the stream
    // stays just after the index (false).
    bool EnterNextForm();
    // Passes over the next `count` video chunks without reading them; false
    // when the movie data ends first.
    bool SkipFrames(int count);
    // Reads the picture that an empty video chunk repeats when a skip passed
    // over it (see _previousFrameAt).
    void LoadPreviousFrame();
    // The size of the first picture of a JPEG stream, from its frame header
    // (nothing is decoded); the stream goes back to where it was.
    void ReadPictureSize();
    void CopyToHeaderRecord(const VELMMediaRIFFChunk* chunk);
    int32_t HeaderInt(int offset);
    int16_t HeaderShort(int offset);

    void Trace(const char* label) const;
    void TraceInt(const char* label, int32_t value) const;
    void TraceShort(const char* label, int16_t value) const;
    void TraceCode(const char* label, const char* code) const;
    void TraceDouble(const char* label, double value) const;

    int _nbFrames;
    int _currentFrame;
    int _width;
    int _height;
    int _videoKind;  // 0 none, 1 uncompressed 24-bit DIB, 2 JPEG, 3 Motion-JPEG
    double _rate;
    int _audioFormatTag;
    int _audioByteCount;
    int _byteOrder;
    const char* _trace;  // AVI_DEBUG, null when not set
    VELString _audioTotalName;
    std::FILE* _movieFile;
    bool _frameAudioWritten;  // an audio chunk went to the frame-audio file in this call
    bool _audioTotalCreated;  // the whole-track audio file exists
    unsigned char _audioFormat[kAudioFormatSize];
    VELMMediaRIFFFile* _riff;
    int _error;

    // GetAudioFile has handed the whole-track file's name out: the file is
    // the caller's from then on (never started anew, never deleted here).
    // Until then it is the reader's, and it is deleted when the reader opens
    // another movie or goes.
    bool _audioTotalHandedOut;
    // The whole-track file while it is the reader's, open since its creation.
    std::FILE* _audioTotal = nullptr;
    // The headers of the open movie were parsed since it was opened or
    // rewound; a frame that fails to decode, even the first, does not make
    // the next call parse them again in the middle of the file.
    bool _headersParsed;
    // A refused frame of the open movie has been logged; later ones are not.
    bool _refusalLogged = false;
    // The uncompressed stream stores its rows top first (negative biHeight).
    bool _topDown;
    // Why the headers were not those of a movie this reader plays, or "".
    const char* _headerProblem;
    // The frame-audio file of the current GetFrame call, open while the call
    // writes into it.
    VELString _frameAudioName;
    std::FILE* _frameAudio;
    unsigned char _headerRecord[kHeaderRecordSize];
    // The last video chunk that held a picture. Writers store a frame that
    // repeats the one before as an empty chunk (ffmpeg does for gaps in the
    // timestamps); it is decoded again from here.
    std::shared_ptr<VELMMediaRIFFChunk> _previousFrame;
    // The last picture passed over by SeekFrame: the file offset of its
    // chunk, read only when an empty chunk asks for it; -1 when
    // _previousFrame holds the picture (or there is none).
    int64_t _previousFrameAt = -1;
    // Video chunks the walk has passed since the headers were parsed,
    // decoded or not, read ahead or not: the frame after them is
    // _walked - (frames waiting in _ahead).
    int _walked = 0;
    // The first picture's size of the open movie's JPEG stream (0 when its
    // frame header was not found), looked for once per movie.
    bool _pictureLooked = false;
    int _pictureWidth = 0;
    int _pictureHeight = 0;
    // Also forgets the frames read ahead.
    void ForgetPreviousFrame();

    struct AheadFrame;
    // Whether this call may take its frame from the frames read ahead.
    bool CanReadAhead(int audioPass) const;
    // Reads the chunks of the next frame, as one call would, and hands its
    // decoding to the pool.
    void ReadAhead();
    // The frames read ahead and not yet handed out: the queue's entries
    // less the last one when it marks the end of the walk (which walked no
    // frame).
    int FramesAhead() const;
    // Pool threads of the open movie, fixed when it is opened.
    int _threads;
    // Frames read ahead, oldest first; null while not reading ahead.
    std::unique_ptr<VELMMediaJobQueue<AheadFrame>> _ahead;
    // The walk ahead met the end of the movie data: nothing more is read
    // ahead until the movie is rewound or opened again.
    bool _aheadEnded;
};
