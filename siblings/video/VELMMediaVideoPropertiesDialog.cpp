/*
 * Reads a movie's size, rate, frame count and format name while the dialog is being constructed
 * and keeps them as plain values. The file name's ending selects a format row, a temporary movie
 * services object opens the file with that row, and the results are stored before the object is
 * released. Copies and clones take over the stored values.
 */
#include "siblings/video/VELMMediaVideoPropertiesDialog.h"

#include <cstring>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "siblings/video/VELMMediaVideoDialogStyle.h"

namespace {

char g_resourceName[] = "VELMMediaVideoPropertiesDialog";

// The first format row whose suffix ends the name, else row 1.
int FormatFor(const char* name, const VELListValVELUnicodeString& suffixes) {
    const size_t length = std::strlen(name);
    // Rows count from 1, and the row returned here also serves as the index for SetMovieFormat and
    // the format name list.
    for (int row = 1; row <= suffixes.Size(); ++row) {
        const char* suffix = suffixes[row].CastToCharPtr();
        const size_t suffixLength = std::strlen(suffix);
        // An empty suffix would match every name, so it is skipped. With suffix ".avi", "clip.avi"
        // is compared from offset 4; the bare name ".avi" does not match, nor does "CLIP.AVI",
        // because case counts.
        if (suffixLength > 0 && suffixLength < length &&
            std::memcmp(name + length - suffixLength, suffix, suffixLength) == 0)
            return row;
    }
    return 1;
}

}  // namespace

const VELMetaObject VELMMediaVideoPropertiesDialog::_metaObject = {"VELMMediaVideoPropertiesDialog",
                                                                   &VELDlgDialog::_metaObject};

VELMMediaVideoPropertiesDialog::VELMMediaVideoPropertiesDialog(VELDialog* father,
                                                               const VELString& name,
                                                               const char* file,
                                                               VEL2DVideoGP* primitive)
    : VELDlgDialog(father, name.CastToCharPtr(), velmvideo::kDialogStyle),
      _file(file ? file : ""),
      _primitive(primitive),
      _movieRead(0),
      _width(0),
      _height(0),
      _rate(0.0),
      _frameCount(0) {
    // The initializers have already zeroed the results, so an early return or a failed open leaves
    // a valid "not read" state.
    ReadMovie();
}

VELMMediaVideoPropertiesDialog::VELMMediaVideoPropertiesDialog(
    const VELMMediaVideoPropertiesDialog& other)
    : VELDlgDialog(other) {
    CopyPropertiesOf(other);
}

VELMMediaVideoPropertiesDialog::VELMMediaVideoPropertiesDialog(
    VELDialog* father, const VELMMediaVideoPropertiesDialog& other)
    : VELDlgDialog(father, other.GetIdentifier(), other.GetStyle()) {
    CopyPropertiesOf(other);
    CopyChildrenOf(other);
}

VELMMediaVideoPropertiesDialog& VELMMediaVideoPropertiesDialog::operator=(
    const VELMMediaVideoPropertiesDialog& other) {
    if (this != &other) {
        VELDlgDialog::operator=(other);
        CopyPropertiesOf(other);
    }
    return *this;
}

VELMMediaVideoPropertiesDialog::~VELMMediaVideoPropertiesDialog() = default;

void VELMMediaVideoPropertiesDialog::CopyPropertiesOf(const VELMMediaVideoPropertiesDialog& other) {
    _file = other._file;
    // Only the pointer is copied: both dialogs then refer to the same primitive, and neither
    // deletes it.
    _primitive = other._primitive;
    _movieRead = other._movieRead;
    _width = other._width;
    _height = other._height;
    _rate = other._rate;
    _frameCount = other._frameCount;
    _formatName = other._formatName;
}

char* VELMMediaVideoPropertiesDialog::GetResourceFilename(int level) const {
    return level <= 0 ? g_resourceName : VELDlgDialog::GetResourceFilename(level - 1);
}

VELDialog* VELMMediaVideoPropertiesDialog::Clone(VELDialog* father) const {
    return new VELMMediaVideoPropertiesDialog(father, *this);
}

void VELMMediaVideoPropertiesDialog::ReadMovie() {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    if (!services)
        return;
    const int format = FormatFor(_file.CastToCharPtr(), services->GetAvailableSuffixes());
    services->SetMovieFormat(format);
    if (services->OpenMovieFile(_file) == VELMMediaMovieServices::kSuccess) {
        // The built-in engines learn the size and rate from the first frame.
        if (services->GetMovieWidth(nullptr) <= 0) {
            // Only the effect of reading a frame on the services is wanted, so the image is
            // released at once.
            VELPixelImage* first = nullptr;
            services->GetImageFrame(&first, nullptr, 0, 1, 0);
            if (first)
                first->Release();
        }
        _width = services->GetMovieWidth(nullptr);
        _height = services->GetMovieHeight(nullptr);
        _rate = services->GetMovieRate(nullptr);
        _frameCount = services->GetCurrentMovieNBFrames(nullptr);
        _formatName = services->GetAvailableFormats()[format];
        // Both dimensions must be positive: 320 by 0 counts as unread, and the values already
        // stored are cleared again.
        _movieRead = _width > 0 && _height > 0 ? 1 : 0;
        if (!_movieRead) {
            _width = _height = _frameCount = 0;
            _rate = 0.0;
            _formatName = "";
        }
        services->CloseMovieFile(nullptr);
    }
    // Reached after a failed open too, whereas CloseMovieFile runs only after a successful one.
    services->Release();
}
