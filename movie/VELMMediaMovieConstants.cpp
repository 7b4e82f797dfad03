/*
 * Turns a movie error number into fixed English words with a single switch. It keeps no state and
 * allocates nothing, so calls need no order and the result stays valid for the whole run.
 */
#include "movie/VELMMediaMovieConstants.h"

const char* VELMMediaErrorString(int errorNumber) {
    // The switch is on a plain int, so a compiler cannot be relied on to report an enumerator
    // without a case; a new VELMMediaError value needs its own case here or it gets the default
    // words.
    switch (errorNumber) {
        case VELMMediaErrorNone:
            return "no error";
        case VELMMediaErrorNoFormatTable:
            return "no movie formats: neither DirectShow nor Video for Windows 1.10 or later is "
                   "there";
        case VELMMediaErrorCreateFile:
            return "the movie file cannot be created";
        case VELMMediaErrorOpenFile:
            return "the movie file cannot be opened for reading, or it holds no video stream";
        case VELMMediaErrorCreateStream:
            return "the video stream cannot be created (no movie file, or a track without pixels)";
        case VELMMediaErrorCompressor:
            return "the compressor cannot be used: it is not there, or the movie file cannot hold "
                   "its frames";
        case VELMMediaErrorStreamFormat:
            return "the video stream's format cannot be set (a size or rate the compressor "
                   "refuses)";
        case VELMMediaErrorWriteFrame:
            return "the frame cannot be written (no video stream, a write failure, or not 4 bytes "
                   "a pixel)";
        case VELMMediaErrorSizeLimit:
            return "the movie reached its size limit of 4 GiB and was closed";
        case VELMMediaErrorRender:
            return "the movie could not be rendered when it was closed";
        case VELMMediaErrorDirectShowBusy:
            return "another DirectShow movie of this codec is still open (DirectShow records one "
                   "movie at a time)";
        // This value is 1999, the same number as VELMMediaFailure, so passing a facade call's
        // result instead of a recorded error number gives this text whatever the reason was.
        case VELMMediaErrorBuiltIn:
            return "the built-in AVI writer or reader failed (the file cannot be created, written "
                   "or read, or it is damaged)";
        // Gaps in the numbering such as 1002 end here, as does the -1 the facade stores when it
        // has no codec, so the result is never null.
        default:
            return "unknown error number";
    }
}
