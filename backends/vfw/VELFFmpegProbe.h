// What a movie file holds, read from the file itself through libavformat as
// ffprobe reads it: container, duration, the first video stream's size, rate
// (as the rational the file gives), codec, four-character code, pixel format
// and the frames it holds, and each audio stream. The velmmedia program
// reports these beside what the movie services answer; the library itself
// does not use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velplatform {

struct ProbedAudio {
    std::string codec;  // FFmpeg's codec name ("aac", "pcm_s16le")
    int sampleRate = 0;
    int channels = 0;
};

struct ProbedMovie {
    std::string container;   // FFmpeg's demuxer name ("avi", "mov,mp4,m4a,3gp,3g2,mj2")
    double duration = -1.0;  // seconds; negative when the file does not say
    int64_t bitRate = 0;     // bits a second of the whole file; 0 when unknown
    bool hasVideo = false;
    int width = 0;
    int height = 0;
    // Frames a second as the file gives them (the average rate, else the
    // stream's base rate); 0/0 when it gives none.
    int rateNumerator = 0;
    int rateDenominator = 0;
    std::string codec;        // FFmpeg's codec name ("h264"); "" when unknown
    uint32_t fourcc = 0;      // the stream's tag, first letter in the lowest byte; 0: none
    std::string pixelFormat;  // "yuv420p"; "" when unknown
    // Whole video packets in the file, those cut short left out (the
    // frames a decoder can be given; in an AVI, also the frames of empty
    // index entries, frames a recorder dropped); -1 when not counted.
    int64_t frames = -1;
    // The pictures' times (when counted) are not evenly spaced at the rate
    // above: a variable frame rate.
    bool variableRate = false;
    std::vector<ProbedAudio> audio;
};

// Opens the file and fills *out; with countFrames every packet is read
// (nothing is decoded) to count the video frames. False with *error in
// words when libavformat cannot read the file.
bool ProbeMovie(const std::string& path, bool countFrames, ProbedMovie* out, std::string* error);

}  // namespace velplatform
