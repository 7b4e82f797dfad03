// The subcommands of velmmedia. Each takes the arguments after its name,
// prints its results on standard output and returns the exit code; failures
// are thrown as ToolError.
#pragma once

#include <functional>
#include <string>
#include <vector>

class VELPixelImage;

namespace velmtool {

int RunFormats(const std::vector<std::string>& args);
int RunRecord(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunFrames(const std::vector<std::string>& args);
int RunSheet(const std::vector<std::string>& args);
int RunAudio(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);

// One recording through the movie services.
struct RecordJob {
    // Completed with the format's suffix when it has no extension; "-" is
    // standard output (Matroska of "VFW Codec").
    std::string file;
    int format = 0;  // 1-based row of the format table
    int width = 0;
    int height = 0;
    double rate = 0.0;
    int codec = 0;  // compressor code; 0: the library's default
    int frames = 0;
    // An existing movie is replaced only when set (-y, --overwrite).
    bool overwrite = false;
    // Files the frames come from: none of them may be the movie.
    std::vector<std::string> inputs;
    // Frame n as a new image that the recording releases; throws a failure
    // when the frame cannot be had.
    std::function<VELPixelImage*(int)> source;
    // Called with the name the movie was written under once it is complete,
    // before it is put in place (when set).
    std::function<void(const std::string&)> beforeCommit;
};

struct RecordResult {
    std::string file;  // the name the movie was written under
    std::string formatName;
    int frames = 0;
};

// Records the job, with progress on standard error. The movie is written
// under a temporary name beside it and renamed into place when the
// recording is complete. On failure the movie is closed, then kept when it
// holds readable frames and nothing stands at its name (an existing file is
// never replaced by a failed recording), else removed; the failure says
// which.
RecordResult RecordMovie(const RecordJob& job);

// The default compressor of "VFW Codec" for a movie name: Motion-JPEG in
// AVI; H.264 in MP4, MOV and Matroska when its encoder is there, else
// MPEG-4 part 2.
int DefaultCompressor(const std::string& file);
// The suffixes "VFW Codec" records into the containers they name.
const std::vector<std::string>& RecordedSuffixes();
// Whether a short recording of the compressor into the container of the
// suffix succeeds and reads back with the library.
bool ContainerTakes(const std::string& suffix, int code);

// Writes a contact sheet of `count` evenly spaced frames of the movie
// (format 0: see MovieReader::Open). Returns the frame numbers on it.
std::vector<int> WriteSheet(const std::string& movie, int format, const std::string& out, int count,
                            int columns, int thumbWidth, bool overwrite);

}  // namespace velmtool
