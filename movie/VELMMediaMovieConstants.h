// Names for the numbers a caller of the movie services meets: the rows of
// the format table, the results of the facade and the codecs, and the error
// numbers behind GetLastErrorMsg, with the words for each error number.
//
//     VELMMediaMovieServices* movie = ...;
//     if (movie->CreateMovieFile(name, VELMMediaFormatGenericAVI) != VELMMediaSuccess)
//         std::fprintf(stderr, "%s\n", movie->GetLastErrorMsg().CastToCharPtr());
//
// The values are those the calls have always taken and returned; the names
// add nothing else.
#pragma once

#include "host/VELMMediaExport.h"

// The 1-based rows of the format table (GetAvailableFormats), as
// CreateMovieFile and SetMovieFormat take them. The table reads the same on
// every Linux machine.
enum VELMMediaFormat : int {
    // "VFW Codec" (".avi"): FFmpeg's encoders behind the Video for Windows
    // calls; the track's compressor code picks the encoder. Reads every
    // movie file FFmpeg reads.
    VELMMediaFormatVFWCodec = 1,
    // "DirectShow Filter" (".mpg"): frames staged and rendered through the
    // chosen DirectShow compressor when the movie closes.
    VELMMediaFormatDirectShow = 2,
    // "Generic AVI" (".avi"): the library's own AVI writer and reader.
    VELMMediaFormatGenericAVI = 3,
    // "Still Image Capture" (".jpg"): one JPEG file per frame.
    VELMMediaFormatStillImages = 4,
    // Counts as VELMMediaFormatVFWCodec.
    VELMMediaFormatFirstRowAlias = 100,
};

// What GetImageFrame's last argument (its format choice) asks for. The
// argument is no VELPixelImage format: 0 gives RGBA and every other value
// RGB, VELPixelImage::FormatRGBA (3) among them, so name the one wanted.
enum VELMMediaFramePixels : int {
    // 4 bytes a pixel, rows bottom first, as the codecs deliver them.
    VELMMediaFrameRGBA = 0,
    // 3 bytes a pixel, rows bottom first, converted from the RGBA frame.
    VELMMediaFrameRGB = 1,
};

// Results of the facade's long operations and of the codecs' int ones.
enum VELMMediaResult : int {
    VELMMediaSuccess = 0,
    // Every failure of the facade, and of a codec operation; the reason is
    // in GetLastErrorMsg.
    VELMMediaFailure = 1999,
    // The DirectShow engine's own operations fail with 1.
    VELMMediaDirectShowFailure = 1,
};

// The error numbers a codec records (GetLastErrorNumber), which
// GetLastErrorMsg shows as "VFW :<number> (RC:<return code>)".
enum VELMMediaError : int {
    VELMMediaErrorNone = 0,
    // No DirectShow and a Video for Windows older than 1.10: no format table.
    VELMMediaErrorNoFormatTable = 1001,
    // Video for Windows: the movie file cannot be created.
    VELMMediaErrorCreateFile = 1003,
    // Video for Windows: the file cannot be opened for reading, or holds no
    // video stream.
    VELMMediaErrorOpenFile = 1004,
    // Video for Windows: no movie file when the track is added, or the video
    // stream cannot be created.
    VELMMediaErrorCreateStream = 1005,
    // Video for Windows: the compressing stream cannot be made (the
    // compressor is not there, or the movie file cannot hold its frames).
    VELMMediaErrorCompressor = 1006,
    // Video for Windows: the stream format cannot be set.
    VELMMediaErrorStreamFormat = 1007,
    // Video for Windows: a frame without a video stream, one that cannot be
    // written, or one that is not 4 bytes a pixel.
    VELMMediaErrorWriteFrame = 1008,
    // Video for Windows: the movie reached its size limit and was closed.
    VELMMediaErrorSizeLimit = 1009,
    // DirectShow: the movie could not be rendered when it was closed.
    VELMMediaErrorRender = 1010,
    // DirectShow: another DirectShow movie of the codec is still open (the
    // engine records one at a time), or this one gave way to a newer one.
    VELMMediaErrorDirectShowBusy = 1011,
    // The built-in AVI writer or reader failed.
    VELMMediaErrorBuiltIn = 1999,
};

// The words for an error number: a sentence without a final stop, in static
// storage that the caller never frees; "no error" for 0 and "unknown error
// number" for a number the library does not record.
VELM_EXPORT const char* VELMMediaErrorString(int errorNumber);
