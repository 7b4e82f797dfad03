// Answering the compressor dialog from a program. SetOptionsDialog of a
// VELMMediaMovieServices in the Video for Windows format opens the platform's
// compressor dialog "Choose Compressor"; nothing is drawn, and the chooser a
// program installs here plays its user. Without a chooser the dialog is
// cancelled, and the movies keep the compressor their tracks ask for.
//
//     uint32_t PickMotionJpeg(const VELMMediaCompressorLine* lines, int count,
//                             int selected, void* context) {
//         for (int i = 0; i < count; ++i)
//             if (lines[i].code == VELMMediaFourcc('M', 'J', 'P', 'G'))
//                 return lines[i].code;
//         return 0;  // cancel
//     }
//     VELMMediaSetCompressorChooser(PickMotionJpeg, nullptr);
//     services->SetMovieFormat(1);
//     services->SetOptionsDialog(nullptr);  // the next movies use "MJPG"
//     VELMMediaSetCompressorChooser(nullptr, nullptr);
#pragma once

#include <stdint.h>

#include "host/VELMMediaExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// One line of the dialog's compressor list.
typedef struct VELMMediaCompressorLine {
    // The compressor's FOURCC, its first letter in the lowest byte
    // (VELMMediaFourcc); "DIB " stores the frames uncompressed.
    uint32_t code;
    // The text the line shows (UTF-8), valid during the chooser's call.
    const char* description;
} VELMMediaCompressorLine;

// Called while the dialog is open, on the thread that opened it, with the
// offered compressors in list order and the line selected when the user
// would see the dialog (the previous choice, else the uncompressed line; -1
// when none). Returns the chosen compressor's code, normally one of the
// lines' (another code is taken as typed in, and recording with it fails
// when no compressor has it), or 0 to cancel.
typedef uint32_t (*VELMMediaCompressorChooser)(const VELMMediaCompressorLine* lines, int count,
                                               int selected, void* context);

// Installs the chooser, with the context passed to each of its calls, for
// every later compressor dialog of the process; a null chooser removes it.
// May be called from any thread; a dialog already open keeps the chooser it
// started with.
VELM_EXPORT void VELMMediaSetCompressorChooser(VELMMediaCompressorChooser chooser, void* context);

// The compressors the Video for Windows format offers, in the order its
// dialog lists them (best first, "DIB " for uncompressed frames last).
// Fills at most `capacity` lines of `lines` (which may be null when
// `capacity` is 0) and returns how many there are. The descriptions stay
// valid for the life of the process.
VELM_EXPORT int VELMMediaGetCompressors(VELMMediaCompressorLine* lines, int capacity);

// The quality of the Video for Windows tracks added from now on in the
// process, from 0 (smallest files) to 10000 (best pictures), as the options
// record of the real platform carries it; -1, the start, leaves it to each
// compressor. The encoders take it as their own measure: Motion-JPEG and
// MPEG-4 part 2 a quantiser of 1 + (10000 - quality) x 30 / 10000 (rounded),
// x264 a CRF of (10000 - quality) x 51 / 10000. A compressor chosen in the
// dialog keeps the options of that choice. A value outside -1 to 10000 is
// taken as -1.
VELM_EXPORT void VELMMediaSetCompressorQuality(int quality);
VELM_EXPORT int VELMMediaGetCompressorQuality(void);

// The FOURCC of four letters, as VELMMediaCompressorLine::code holds it.
static inline uint32_t VELMMediaFourcc(char a, char b, char c, char d) {
    return (uint32_t)(unsigned char)a | ((uint32_t)(unsigned char)b << 8) |
           ((uint32_t)(unsigned char)c << 16) | ((uint32_t)(unsigned char)d << 24);
}

#ifdef __cplusplus
}
#endif
