// The DirectShow movie engine: records a movie by staging every frame as a
// 24-bit bitmap file, placing it on an editing timeline (one track per frame,
// a wipe transition into every frame after the first) and rendering the
// timeline into the movie file through the chosen compressor when the movie
// is closed; reads a movie through a playback graph with a sample grabber
// that is seeked to each frame wanted.
//
// The concrete codec embeds one engine and sends it every operation of the
// DirectShow format; the compressor selection asks it for the compressor
// list. Behind the platform calls stands the FFmpeg-backed layer of
// backends/dshow.
//
// Results: 0 for success, 1 for failure (CreateMovieFile answers E_FAIL,
// 0x80004005, when DirectShow is not available); pointers are null for
// failure. The engine writes no message; why the last track, frame or close
// failed is kept in words (GetLastFailure) for the codec to report.
//
// A track is refused when it exceeds the pixel limit (VELGetMaxImagePixels), or asks for a rate
// that is not a number from 1 to kMaxRate frames a second.
//
// Staged frames: each recording gets a private directory of its own, made
// by mkdtemp (mode 0700, unguessable name "VELMMediaMovieDX-locked-XXXXXX") inside
// the temporary directory when its first frame is staged; frame n is the
// file "test_<n>.bmp" in it, created exclusively. Two recordings at once, in
// one process or two, never touch each other's frames, and nobody else can
// plant files among them. A frame that cannot be staged (no directory, a
// full disk, no inode left) fails its AddImageFrame with the system's reason
// and gets no picture in the movie. The directory goes when the movie has
// been rendered, when the next movie is created, and at the latest with the
// last engine that still refers to it.
//
// A recording holds an exclusive lock (flock) on its directory while the
// directory exists. Directories that nobody holds were left by a process
// that ended without cleaning up (kill -9, a crash); each new recording
// removes those of this user that hold nothing but staged frames before it
// makes its own. A directory a live recording holds is never touched, nor
// one of an earlier version, which took no lock (its name lacks "locked").
//
// Each movie renders only its own frames: CreateMovieFile drops whatever a
// failed close left pending (frames, timeline), and a second track is
// refused once the first has frames.
//
// Test seams (the platform fault registry): "mkdtemp", "open" and "write"
// fail the staging steps with the registry's result taken as the errno.
//
// Reading: the reported rate is half the stream's nominal rate, and the
// frame count counts at that rate; frame index k is the stream's frame 2k.
//
// Pixel buffers returned by GetImageFrame are RGBA (alpha 0), rows in the
// stream's bottom-up order, allocated with malloc; the caller frees them with
// free().
//
// Copying: a copy holds the same platform objects (each gains a reference, so
// each is released exactly once by the last holder) and the same pending
// recording with its staged frames; the staging directory is removed when the
// last engine that refers to it has closed the movie or gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class IGraphBuilder;
class ISampleGrabber;
class IBaseFilter;
class IAMTimeline;
class IAMTimelineObj;
class VELMMediaVideoParameters;

class VELM_EXPORT VELMMediaMovieDX {
  public:
    enum {
        kSuccess = 0,
        kFailure = 1,
        // Frames larger than this are reduced to it before staging.
        kStageMaxWidth = 320,
        kStageMaxHeight = 240,
        // The fastest rate a track takes: one frame per 100-nanosecond
        // time unit.
        kMaxRate = 1000,
    };

    // Enters COM, asks IsDirectShowInstalled and fills the compressor list.
    VELMMediaMovieDX();
    VELMMediaMovieDX(const VELMMediaMovieDX& other);
    VELMMediaMovieDX& operator=(const VELMMediaMovieDX& other);
    // Stops and empties the reading graph, releases every platform object and
    // leaves COM.
    virtual ~VELMMediaMovieDX();

    // 1 when DirectShow is available: the operating system is a workstation
    // edition of version 6.1 or later (or ADL_ODT_IN is set), and a filter
    // graph and a timeline can be made.
    int IsDirectShowInstalled();

    // Appends the friendly names of the usable compressors; always 0.
    long GetVideoCompressorList(VELListValVELUnicodeString& names);
    // The compressor for an index (from 0) into the list made at
    // construction, or null. Choosing "MJPEG Encoder OL" also takes its
    // writer filter.
    IBaseFilter* GetVideoCompressorFromIndex(int index);

    // Stores the movie name and takes the compressor for the index (none:
    // uncompressed); a recording still pending is dropped. 0, or E_FAIL
    // when not available.
    long CreateMovieFile(const VELString& fileName, int compressorIndex);
    // A new timeline with one video group; the frame size is the track size
    // reduced to multiples of 8. 0, or 1 with the reason kept.
    int AddImageTrack(VELMMediaVideoParameters* parameters);
    // Stages one RGBA frame and places it on the timeline. The fourth
    // argument (bytes per pixel) is not read: frames are 4 bytes a pixel.
    // A failed frame still takes its number (and its time). 0, or 1 with
    // the reason kept.
    int AddImageFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel);
    // Renders the timeline into the movie file and removes the staged
    // frames. 0 when no frame was added. 0 or 1.
    int CloseMovie();
    // Why the last track, frame or close failed, in words, and the result
    // of the step that failed (a platform result, or the errno of a staging
    // step); "" and 0 before any failure, after CreateMovieFile, a track
    // accepted and a close that succeeded.
    const char* GetLastFailure() const;
    long GetLastFailureCode() const;

    // Builds the reading graph for the file and reads its properties. 0 or 1.
    int OpenMovie(const VELString& fileName);
    // A new RGBA buffer (malloc) for the frame index, or null.
    unsigned char* GetImageFrame(int frameIndex);

    // -1, -1, 5.0 and 0 while DirectShow is not available.
    int GetImageWidth() const;
    int GetImageHeight() const;
    double GetImageRate() const;
    int GetMovieNBFrames() const;
    // How the stream's display matrix says the movie opened last is shown
    // (see VELMMediaMovieCoreLib::GetImageRotation): its degrees
    // counter-clockwise, and *mirrored; 0 and 0 without one, or when the
    // file cannot be read.
    int GetImageRotation(int* mirrored) const;

  private:
    friend class VELMMediaMovieDXTestAccess;
    struct StagingDirectory;

    void ReleaseAll();
    void CopyFrom(const VELMMediaMovieDX& other);
    // The staged file name of frame n in this recording's directory (made on
    // first use); empty when the directory cannot be made.
    VELUnicodeString StagedFileName(int frame);
    void RemoveStagedFiles();
    // Waits for the frames handed over to be staged.
    void FinishStaging();
    // Forgets the pending recording: its staged frames go, no frame is
    // counted.
    void DropRecording();
    // The pending recording's staging directory (ending with '/'), or "".
    const char* StagingPath() const;
    // Records why an operation failed, with a platform result or an errno;
    // return kFailure.
    int Fail(const std::string& what, long result);
    int FailErrno(const std::string& what, int error);

    IGraphBuilder* _graph;
    ISampleGrabber* _grabber;
    IBaseFilter* _compressor;
    IBaseFilter* _writer;
    IAMTimeline* _timeline;
    IAMTimelineObj* _group;
    VELUnicodeString _fileName;
    VELListValVELUnicodeString _compressorNames;
    int32_t _available;
    int32_t _width;
    int32_t _height;
    int32_t _frameCount;
    int32_t _lastFrame;
    double _rate;
    // The private directory of the pending recording's staged frames, shared
    // by copies; null while nothing is staged.
    std::shared_ptr<StagingDirectory> _staging;
    // What GetLastFailure and GetLastFailureCode answer.
    std::string _failure;
    long _failureCode;
};
