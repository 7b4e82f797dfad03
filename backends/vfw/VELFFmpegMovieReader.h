// Reads the video streams of any file libavformat opens and decodes their
// frames by index into 24-bit DIBs (BGR rows padded to 4 bytes, bottom row
// first). Each stream keeps its decoder between requests, so frames asked
// for in order are decoded once each; the reader seeks only when a request
// goes backwards or past a later key frame, and then decodes from the key
// frame before the frame, checking where the seek landed by the pictures it
// decodes. Private to the platform layers.
//
// With more than one pool thread (VELMMediaThreadPool, the count at Open),
// Motion-JPEG frames asked for one after the other are decoded ahead on the
// pool, each on a decoder of its own, and converted there to the form the
// request asks for; every other request, and every frame that does not
// stand alone, takes the single-threaded path with the same results.
//
// Frames come turned as the stream's display matrix says they are shown
// (VELFFmpegOrientation.h): decoded pictures are turned before they are
// converted, on the pool for frames decoded ahead, and the sizes reported
// and asked for are those of the turned frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformResult.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace velplatform {

struct VideoStreamInfo {
    // As the frames are delivered: upright when turned (see
    // VELFFmpegOrientation.h), else as stored.
    int width = 0;
    int height = 0;
    // How the stream's display matrix says its pictures are shown, whether
    // or not the frames are turned so: mirrored left to right, then turned
    // by rotation degrees counter-clockwise (-90, 0, 90 or 180, as ffprobe
    // prints the matrix's rotation).
    int rotation = 0;
    bool mirrored = false;
    bool turned = false;  // the frames are delivered turned upright
    // Frames a second = rate / scale: the stream's average rate.
    int rate = 0;
    int scale = 1;
    // The pictures are not evenly spaced at that rate: frame n is the n-th
    // picture in presentation order, at its own time.
    bool variableRate = false;
    uint32_t fourcc = 0;  // handler code; "DIB " for uncompressed frames
    bool alpha = false;   // the pictures carry an alpha channel
    int64_t frames = 0;
    int64_t durationUnits = 0;  // 100-nanosecond units
};

struct DecodeStats {
    int64_t framesDecoded = 0;
    int64_t seeks = 0;
    int64_t framesAhead = 0;  // of framesDecoded, those decoded ahead on the pool
};

class MovieReader {
  public:
    MovieReader();
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // AVIERR_FILEOPEN (cannot be read), AVIERR_BADFORMAT (not a movie). A
    // still picture counts as a movie of one frame only with stillPictures.
    HRESULT Open(const std::string& path, bool stillPictures = false);
    // Video streams (cover pictures are not counted).
    int StreamCount() const { return static_cast<int>(_tracks.size()); }
    const VideoStreamInfo& Info(int stream) const;
    DecodeStats Stats(int stream) const;

    // For a stream whose rate varies: the frame on screen at that time
    // (100-nanosecond units from its first picture), the last one shown at
    // or before it by the pictures' own times. -1 for a stream evenly spaced
    // (frame n is shown at n / rate) and before the first picture.
    int64_t FrameAt(int stream, int64_t units) const;

    // Decodes the frame of that index and writes it as a DIB of the size
    // (0: the stream's own) into *dib (pixels only). False when there is no
    // such frame.
    // The DIB starts `offset` bytes into *dib, which ends with it; the bytes
    // before it are the caller's to fill.
    bool ReadFrame(int stream, int64_t index, int width, int height, std::vector<uint8_t>* dib,
                   size_t offset = 0);
    // The same frame as ReadFrame's DIB turned into 4 bytes a pixel by
    // BGR2RGBA (R, G, B, 0; the DIB's rows in its order, bottom row first;
    // the 4th byte the picture's alpha when the stream has one and the frame
    // is not turned upright),
    // in a block of width x height x 4 bytes from malloc() that the caller
    // frees. Frames decoded ahead are converted so on the pool. Null where
    // ReadFrame answers false, or without memory for the block.
    unsigned char* ReadFrameRgba(int stream, int64_t index, int width, int height);

  private:
    struct Track;
    // Where a request's frame goes: a DIB, or a new RGBA block.
    struct Output {
        std::vector<uint8_t>* dib = nullptr;
        size_t dibOffset = 0;
        unsigned char** rgba = nullptr;
    };
    bool Read(int stream, int64_t index, int width, int height, const Output& out);
    // The converted picture to where the request wants it.
    static bool Deliver(const AVFrame* bgr, const Output& out);
    // Decodes until the picture of that index or a later one is cur (or,
    // with onePicture, the next picture); false when no picture came.
    bool DecodeUpTo(Track& t, int64_t index, bool onePicture = false);
    // An MP4 track's frames from its index; true when their times must be
    // read from the packets.
    static bool ReadMovIndex(Track& t, int64_t fileBytes);
    bool Seek(Track& t, int64_t index);
    bool SeekToFileStart(Track& t);
    // Moves the demuxer back to the first packets after they were counted;
    // false when this container is not known to go back so.
    bool Rewind();
    // Puts the decoder on a key frame at or before the frame and decodes its
    // picture into cur; false when nothing decodes.
    bool Land(Track& t, int64_t index);
    bool SeekToPacket(Track& t, int64_t packet);
    // Drops the decoded pictures and the decoder's state after a seek.
    void ForgetDecoded(Track& t);
    bool ReadPacketFor(Track& t);
    // The track's next packet: one read ahead and given back first, then
    // the demuxer's; null at the end of the file.
    AVPacket* NextPacket(Track& t);
    // Reading ahead: the next frame of the track, when it is the one asked
    // for and was decoded ahead; false sends the request down the usual path
    // (the packets read ahead go back to the decoder's input first).
    bool TakeAhead(Track& t, int64_t index, int width, int height, const Output& out);
    void FillAhead(Track& t, int width, int height, const Output& out);
    void StopAhead(Track& t);
    // Gives the track's decoder the tables of the frames taken from ahead.
    void HandOverTables(Track& t);

    AVFormatContext* _ic = nullptr;
    std::vector<std::unique_ptr<Track>> _tracks;
    int _positionOwner = -1;  // track whose decoding last moved the demuxer
    bool _atStart = true;     // nothing read since the file was opened
    int _threads = 1;         // pool threads this reader decodes ahead on
};

}  // namespace velplatform
