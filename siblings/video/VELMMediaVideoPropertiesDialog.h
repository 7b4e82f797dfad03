// Stand-in for the sibling video library's properties dialog: a headless
// dialog window, titled with the name it was given, that holds the file
// name and the graphic primitive it was given and, read once when it is
// made, the movie's properties for a program to show: width, height, frame
// rate, frame count and the name of the movie format it was read with.
//
// The movie is read through a movie services facade, with the first format
// whose suffix ends the file name (the first row when none does); a movie
// that cannot be read leaves every property 0 or empty.
#pragma once

#include "host/VELDlgDialog.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"

// The host's graphic primitive of a video; only held here.
class VEL2DVideoGP;

class VELM_EXPORT VELMMediaVideoPropertiesDialog : public VELDlgDialog {
  public:
    // A null file counts as an empty name. The father takes the dialog with
    // it when it goes.
    VELMMediaVideoPropertiesDialog(VELDialog* father, const VELString& name, const char* file,
                                   VEL2DVideoGP* primitive);
    // Copies hold the same properties; the movie is not read again.
    VELMMediaVideoPropertiesDialog(const VELMMediaVideoPropertiesDialog& other);
    VELMMediaVideoPropertiesDialog& operator=(const VELMMediaVideoPropertiesDialog& other);
    ~VELMMediaVideoPropertiesDialog() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // "VELMMediaVideoPropertiesDialog" at level 0, then the base's levels.
    char* GetResourceFilename(int level) const override;

    const VELString& GetFile() const { return _file; }
    VEL2DVideoGP* GetPrimitive() const { return _primitive; }

    // 1 when the movie was opened and its properties read.
    int IsMovieRead() const { return _movieRead; }
    int GetMovieWidth() const { return _width; }
    int GetMovieHeight() const { return _height; }
    double GetMovieRate() const { return _rate; }
    int GetMovieFrameCount() const { return _frameCount; }
    const VELUnicodeString& GetMovieFormatName() const { return _formatName; }

  protected:
    VELDialog* Clone(VELDialog* father) const override;

  private:
    // A copy under another father.
    VELMMediaVideoPropertiesDialog(VELDialog* father, const VELMMediaVideoPropertiesDialog& other);

    void ReadMovie();
    void CopyPropertiesOf(const VELMMediaVideoPropertiesDialog& other);

    VELString _file;
    VEL2DVideoGP* _primitive;
    int _movieRead;
    int _width;
    int _height;
    double _rate;
    int _frameCount;
    VELUnicodeString _formatName;
};
