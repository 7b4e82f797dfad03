// VELMMediaBase: record movies from rendered pictures and read their frames
// back. This one header is what a program needs for the common case:
//
//   - VELMMediaMovieServices, the facade: CreateMovieFile, AddImageTrack,
//     AddImageFrame, CloseMovieFile to record; SetMovieFormat,
//     OpenMovieFile, GetImageFrame and the size, rate and count queries to
//     read (movie/VELMMediaMovieServices.h);
//   - VELMMediaVideoParameters, the size, rate and compressor of a track
//     (movie/VELMMediaVideoParameters.h);
//   - VELPixelImage, the frames that go in and come out, rows bottom first,
//     made from top-first rows (CreateFromTopFirst) and copied top first
//     (GetPixelsTopFirst) for other image libraries (host/VELPixelImage.h);
//   - VELString and VELUnicodeString and the lists the facade returns
//     (host/VELString.h);
//   - names for the formats, results, error numbers and the pixels
//     GetImageFrame gives (VELMMediaFrameRGBA, VELMMediaFrameRGB), and
//     VELMMediaErrorString (movie/VELMMediaMovieConstants.h);
//   - VELMMediaPtr, the owning pointer that releases the library's objects
//     (host/VELMMediaPtr.h);
//   - the compressor list and the compressor dialog's chooser for the
//     "VFW Codec" format (backends/VELMMediaCompressorChooser.h).
//
// The codecs, the AVI writer and reader, the video file services and the
// dialogs have headers of their own, for the programs that need them.
#pragma once

#include "backends/VELMMediaCompressorChooser.h"
#include "host/VELBaseUnknown.h"
#include "host/VELMMediaPtr.h"
#include "host/VELPixelImage.h"
#include "host/VELString.h"
#include "movie/VELMMediaMovieConstants.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
