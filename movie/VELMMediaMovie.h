// The codec's movie record and its stream records.
//
// A movie record carries the engine's handle of the movie and its one stream
// record. Stream records carry the engine handles of the stream (and of its
// compressing stream) and, for images, what is known of the frames. They are
// plain records; the codec that makes them also deletes them.
#pragma once

#include "host/VELMMediaExport.h"

class VELM_EXPORT VELMMediaMovieStream {
  public:
    VELMMediaMovieStream() = default;
    VELMMediaMovieStream(const VELMMediaMovieStream&) = default;
    VELMMediaMovieStream& operator=(const VELMMediaMovieStream&) = default;
    // Stream records are deleted through this base.
    virtual ~VELMMediaMovieStream();

    int _audioFlag = 0;
    int _imageFlag = 0;
};

class VELM_EXPORT VELMMediaMovieStreamAudio : public VELMMediaMovieStream {
  public:
    VELMMediaMovieStreamAudio();
    VELMMediaMovieStreamAudio(const VELMMediaMovieStreamAudio&) = default;
    VELMMediaMovieStreamAudio& operator=(const VELMMediaMovieStreamAudio&) = default;
    ~VELMMediaMovieStreamAudio() override;

    void* _streamID = nullptr;
    void* _compressedStreamID = nullptr;
};

class VELM_EXPORT VELMMediaMovieStreamImage : public VELMMediaMovieStream {
  public:
    VELMMediaMovieStreamImage();
    VELMMediaMovieStreamImage(const VELMMediaMovieStreamImage&) = default;
    VELMMediaMovieStreamImage& operator=(const VELMMediaMovieStreamImage&) = default;
    ~VELMMediaMovieStreamImage() override;

    void* _streamID = nullptr;
    void* _compressedStreamID = nullptr;
    int _imageHeight = 0;
    int _imageWidth = 0;
    // Frame count of a movie being read; -1 while the platform path records.
    int _nbFrames = 0;
    double _imageRate = 0.0;  // frames per second
    int _videoCodec = 0;      // compressor code
};

class VELM_EXPORT VELMMediaMovie {
  public:
    explicit VELMMediaMovie(void* movieID = nullptr, const VELMMediaMovieStream* stream = nullptr)
        : _movieID(movieID), _stream(stream) {}
    VELMMediaMovie(const VELMMediaMovie&) = default;
    VELMMediaMovie& operator=(const VELMMediaMovie&) = default;
    // Frees nothing: the handle and the stream belong to the codec.
    ~VELMMediaMovie();

    void* GetMovieID() const { return _movieID; }
    void SetMovieID(void* movieID) { _movieID = movieID; }
    const VELMMediaMovieStream* GetStream() const { return _stream; }
    void SetStream(const VELMMediaMovieStream* stream) { _stream = stream; }

    // Engine handles of a stream record, audio or image; a null stream
    // argument means this movie's own stream. Without a stream (or for a
    // record of neither kind) the getters give null and the setters do
    // nothing.
    void* GetStreamID(const VELMMediaMovieStream* stream = nullptr) const;
    void SetStreamID(void* streamID, const VELMMediaMovieStream* stream = nullptr);
    void* GetCompressedStreamID(const VELMMediaMovieStream* stream = nullptr) const;
    void SetCompressedStreamID(void* streamID, const VELMMediaMovieStream* stream = nullptr);

    void* _movieID;
    const VELMMediaMovieStream* _stream;
};
