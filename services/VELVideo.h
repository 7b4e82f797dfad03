// Questions about a video file that other modules ask without managing a
// movie themselves: does its name mark a video type the library shows, can a
// frame be read from it, what does its first frame look like; and the player
// and properties dialogs of the sibling video library for it.
//
// Video types are decided by the name's last four characters, case by case:
// ".avi" is an AVI file, ".mpg" an MPEG file; a name of four characters or
// fewer is none. MPEG files are refused on a console session with an ATI
// card (GRAPHIC_CARD_ATI set and SESSIONNAME beginning with "Console"); both
// variables are read again at every question.
//
// The video type doubles as the movie services' format index: 1 reads an
// AVI file through the Video for Windows format, 2 an MPEG file through the
// second row, which is the DirectShow format whenever DirectShow is there.
// Every read builds its own facade (and codec) and destroys it before the
// call returns: nothing is cached and nothing is shared between calls.
//
// Nothing is reported: every failure shows only as 0 or null.
#pragma once

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELDialog;
class VELDlgDialog;
class VELPixelImage;

enum VELVideoType : int {
    VELVideoTypeNone = 0,
    VELVideoTypeAVI = 1,
    VELVideoTypeMPEG = 2,
};

enum VELVideoPlayType : int {
    VELVideoNotPlayable = 0,
    VELVideoPlayable = 1,
};

class VELM_EXPORT VELVideo {
  public:
    VELVideo();
    ~VELVideo();
    VELVideo& operator=(const VELVideo& other);

    // The video type of the name; the file is not opened.
    static VELVideoType IsValidFile(const VELUnicodeString& file);
    // VELVideoPlayable when the first frame of the file can be read.
    static VELVideoPlayType IsPlayableFile(const VELUnicodeString& file);
    // The first frame as a new RGBA image (format 3) of the movie's own width
    // and height, or null. The caller releases it.
    static VELPixelImage* GetPreview(const VELUnicodeString& file);

    // New dialogs of the sibling video library, or null when the name marks
    // no video type. The caller owns them; a parent also takes them with it
    // when it goes (the dialog framework's rule). The player dialog accepts
    // a null parent; the properties dialog needs one. Neither is shown.
    static VELDlgDialog* GetVideoPlayerDialog(VELDialog* parent, const VELUnicodeString& file);
    static VELDlgDialog* GetFilePropertiesDialog(VELDialog* parent, const VELUnicodeString& file);
};
