// The sound of any file libavformat reads (AAC, MP3, Opus, PCM, ... in MP4,
// MKV, WebM, AVI, ...) as a 16-bit PCM WAV file at the stream's own rate and
// channels: the whole track, decoded as ffmpeg decodes it (the samples of
// `ffmpeg -i FILE -vn -c:a pcm_s16le OUT.wav`). The built-in AVI engine keeps
// its own extraction for its AVIs; this is the platform's, for the program.
//
// The WAV file: "RIFF", "WAVE", an 18-byte "fmt " chunk (format 1, PCM; with
// more than two channels a 40-byte WAVE_FORMAT_EXTENSIBLE one naming the
// speakers), then "data". Sizes are filled in when the file is complete; a
// device or a pipe that cannot be sought gets 0xFFFFFFFF for them, as
// streaming writers do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/VELMMediaExport.h"

class VELM_EXPORT VELFFmpegAudioExtractor {
  public:
    enum Result {
        kOk = 0,
        kFileOpen,      // the file cannot be read (SystemError says why)
        kNotAMovie,     // libavformat recognises no container in it
        kNoAudio,       // it holds no audio stream
        kNoSuchStream,  // fewer audio streams than the number asked for
        kNoDecoder,     // no decoder for the stream's codec, or it does not open
        kOutputExists,  // the output is a file that exists: it is not overwritten
        kCannotWrite,   // the output cannot be created or written (SystemError)
        kTooLong,       // more sound than a WAV file's 32-bit sizes hold
        kNoMemory,
    };

    VELFFmpegAudioExtractor();
    ~VELFFmpegAudioExtractor();
    VELFFmpegAudioExtractor(const VELFFmpegAudioExtractor&) = delete;
    VELFFmpegAudioExtractor& operator=(const VELFFmpegAudioExtractor&) = delete;

    // Opens the file and chooses its audio stream `number`, counted from 0
    // among the audio streams in file order (ffmpeg's 0:a:number).
    Result Open(const char* path, int number = 0);
    int AudioStreamCount() const;
    // Of the chosen stream, as the container declares it.
    int SampleRate() const;
    int Channels() const;
    std::string CodecName() const;

    // Decodes the whole chosen stream into a new WAV file at `out`. A
    // regular file that exists is refused (kOutputExists); a device or a
    // pipe is written to; a link that names nothing yet creates what it
    // names. A file this call created is removed again when it fails.
    // With `replace` a regular file that exists is written over instead
    // (for a caller that made it, such as a temporary file to be renamed).
    Result WriteWav(const char* out, bool replace = false);
    // Sample frames (a sample for each channel) and their rate and channels
    // as written by the last WriteWav.
    int64_t FramesWritten() const;
    int WrittenRate() const;
    int WrittenChannels() const;
    // errno of the failure that gave kFileOpen or kCannotWrite.
    int SystemError() const;

  private:
    struct State;
    std::unique_ptr<State> _state;
};
