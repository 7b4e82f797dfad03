// What the DirectShow stand-ins use of the AVI file library without going
// through the fault registry: the render engine records and the playback
// graph reads through the same FFmpeg-backed streams, but a fault set for a
// Video for Windows call must not fire inside a DirectShow operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backends/vfw/VELVfw.h"

namespace velplatform {

// AVIFileOpenW for writing with the container named (an FFmpeg muxer name,
// e.g. "avi"), whatever the file's suffix; the name is UTF-8.
HRESULT FileOpenForWriting(PAVIFILE* ppfile, const std::string& utf8Path, const char* container);
// AVIFileOpenW for reading; the name is UTF-8.
// stillPictures: a single picture (a JPEG, a bitmap) opens too, as a movie
// of one frame; the render engine reads its staged bitmaps so.
HRESULT FileOpenForReading(PAVIFILE* ppfile, const std::string& utf8Path,
                           bool stillPictures = false);

HRESULT FileCreateStream(PAVIFILE pfile, PAVISTREAM* ppavi, const AVISTREAMINFOW* psi);
HRESULT FileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, uint32_t fccType, int32_t lParam);
uint32_t FileRelease(PAVIFILE pfile);
// Completes a file opened for writing (encoders flushed, index and trailer
// written, file closed) and answers whether that worked; releasing the file
// afterwards only frees it. AVIERR_OK for a file opened for reading.
HRESULT FileFinish(PAVIFILE pfile);
HRESULT MakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                             const AVICOMPRESSOPTIONS* lpOptions);
HRESULT StreamSetFormat(PAVISTREAM pavi, const void* lpFormat, int32_t cbFormat);
// atTurn: see MovieWriter::WriteFrame.
HRESULT StreamWrite(PAVISTREAM pavi, int32_t lStart, const void* lpBuffer, int32_t cbBuffer,
                    int32_t* plBytesWritten, const std::function<bool(HRESULT*)>& atTurn = nullptr);
// Frames from RGBA rows on a stream writing side by side, compressed on any
// thread and written in order on one (see VELAVIStreamCompressRGBA).
HRESULT StreamCompressRgba(PAVISTREAM pavi, int32_t lStart, uint8_t* frame, int32_t stride);
HRESULT StreamWriteCompressed(PAVISTREAM pavi, int32_t lStart, int32_t* plBytesWritten,
                              const std::function<bool(HRESULT*)>& atTurn);
// A compressing stream whose writes may run side by side.
bool Parallel(PAVISTREAM pavi);
HRESULT StreamInfo(PAVISTREAM pavi, AVISTREAMINFOW* psi);
int32_t StreamLength(PAVISTREAM pavi);
uint32_t StreamRelease(PAVISTREAM pavi);
// The frame at the index as a DIB of the size (0: the stream's own), pixels
// only; false when there is none.
bool StreamReadFrame(PAVISTREAM pavi, int64_t index, int width, int height,
                     std::vector<uint8_t>* dib);

// A stream of a variable rate: the frame on screen at that time (100-ns
// units) and the stream's duration (its pictures' own times). -1 for a
// stream evenly spaced at its rate.
int64_t StreamFrameAt(PAVISTREAM pavi, int64_t units);
int64_t StreamVariableDuration(PAVISTREAM pavi);

// UTF-16 file name as UTF-8 with '\\' turned into '/'.
std::string FileNameFromWide(const char16_t* name);

}  // namespace velplatform
