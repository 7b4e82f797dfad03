// A reader that opens a movie through the movie services under the first
// format that can read it.
#pragma once

#include <string>
#include <vector>

#include "backends/vfw/VELFFmpegProbe.h"

class VELMMediaMovieServices;
class VELPixelImage;

namespace velmtool {

// A movie opened for reading through its own movie services, with what the
// file itself holds beside it (velplatform::ProbeMovie).
class MovieReader {
  public:
    MovieReader();
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // formatIndex 0: the format that reads every frame of the file: the
    // built-in "Generic AVI" for an AVI file it reads, else "VFW Codec";
    // still images (.jpg, .jpeg) with "Still Image Capture". Throws a
    // failure naming the file, the system's reason and the library's.
    void Open(const std::string& file, int formatIndex);

    int FormatIndex() const { return _format; }
    // Every file the opened movie stands for: the file itself and, for a
    // series of still images, every still of it on disk (both namings of a
    // frame number, up to the first number that has neither).
    std::vector<std::string> Inputs() const;
    std::string FormatName() const;
    int Width() const { return _width; }
    int Height() const { return _height; }
    // Frames a second as the library reports them.
    double Rate() const { return _rate; }
    // How the movie's display matrix says it is shown: degrees
    // counter-clockwise, as ffprobe prints them, after a mirror when
    // Mirrored(); the size above is the one shown (unless VELM_AUTOROTATE=0).
    int Rotation() const { return _rotation; }
    bool Mirrored() const { return _mirrored != 0; }
    // The compressor code the library reports for the movie (0: none known).
    int Compressor() const { return _compressor; }
    // The frame count as the library reports it.
    int ReportedCount() const { return _reported; }
    // The frames that can be read: the reported count, less a last index
    // that yields no frame, and never more than the file holds; 0 when
    // neither the library nor the file knows the count.
    int FrameCount() const { return _frames; }
    // What the file holds, read from it; Probed() is false for still images
    // and for files libavformat cannot read.
    bool Probed() const { return _probed; }
    const velplatform::ProbedMovie& Probe() const { return _probe; }

    // Frame `Position()` as a new image (the caller releases it); null at
    // the end of the movie.
    VELPixelImage* Next();
    // Frame n as a new image, asked of the library by its number; null when
    // it cannot be read.
    VELPixelImage* Frame(int n);
    int Position() const { return _position; }
    // A series of stills: the file that stands for frame n when there is one
    // but the library gave no frame from it (not a JPEG it decodes, too
    // large, not a regular file); "" otherwise, and for every other movie.
    std::string UnreadableStill(int n) const;

  private:
    bool TryFormat(const std::string& file, int formatIndex);
    void Close();

    VELMMediaMovieServices* _services;
    bool _open = false;
    int _format = 0;
    std::string _file;
    bool _stills = false;
    int _width = 0;
    int _height = 0;
    double _rate = 0.0;
    int _rotation = 0;
    int _mirrored = 0;
    int _compressor = 0;
    int _reported = 0;
    int _frames = 0;
    int _position = 0;
    // Frame 0, read while opening.
    VELPixelImage* _first = nullptr;
    std::string _lastReason;
    bool _probed = false;
    velplatform::ProbedMovie _probe;
    // The library completes a name without an extension with ".avi": such a
    // file is opened through a link of another name in a directory of our
    // own, removed on close.
    std::string _aliasDirectory;
    std::string _alias;
};

}  // namespace velmtool
