#include "services/VELVideo.h"

#include <cstring>

#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"
#include "siblings/video/VELMMediaVideoPlayerDialog.h"
#include "siblings/video/VELMMediaVideoPropertiesDialog.h"

namespace {

constexpr size_t kSuffixLength = 4;

bool EndsWith(const char* name, size_t length, const char* suffix) {
    return length >= kSuffixLength &&
           std::memcmp(name + length - kSuffixLength, suffix, kSuffixLength) == 0;
}

// MPEG files are not offered on the local console session of a machine
// with an ATI card. The environment can change between questions, so it is
// read every time.
bool ConsoleRefusesMPEG() {
    if (!VELGetEnv("GRAPHIC_CARD_ATI"))
        return false;
    const char* session = VELGetEnv("SESSIONNAME");
    return session && std::strncmp(session, "Console", 7) == 0;
}

// The first frame of the file read through a facade of its own, or null.
VELPixelImage* ReadFirstFrame(const VELUnicodeString& file) {
    const VELVideoType type = VELVideo::IsValidFile(file);
    if (type == VELVideoTypeNone)
        return nullptr;
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    if (!services)
        return nullptr;
    services->SetMovieFormat(type);
    VELPixelImage* image = nullptr;
    if (services->OpenMovieFile(VELString(file.CastToCharPtr())) ==
        VELMMediaMovieServices::kSuccess) {
        // Pass-on value 1 and format choice 0: an RGBA frame. The results
        // are not needed: the image stays null unless a frame was read.
        services->GetImageFrame(&image, nullptr, 0, 1, 0);
        services->CloseMovieFile(nullptr);
    }
    services->Release();
    return image;
}

}  // namespace

VELVideo::VELVideo() {}

VELVideo::~VELVideo() {}

VELVideo& VELVideo::operator=(const VELVideo&) {
    return *this;
}

VELVideoType VELVideo::IsValidFile(const VELUnicodeString& file) {
    const char* name = file.CastToCharPtr();
    const size_t length = std::strlen(name);
    if (length <= kSuffixLength)
        return VELVideoTypeNone;
    if (EndsWith(name, length, ".avi"))
        return VELVideoTypeAVI;
    if (EndsWith(name, length, ".mpg"))
        return ConsoleRefusesMPEG() ? VELVideoTypeNone : VELVideoTypeMPEG;
    return VELVideoTypeNone;
}

VELVideoPlayType VELVideo::IsPlayableFile(const VELUnicodeString& file) {
    VELPixelImage* image = ReadFirstFrame(file);
    if (!image)
        return VELVideoNotPlayable;
    image->Release();
    return VELVideoPlayable;
}

VELPixelImage* VELVideo::GetPreview(const VELUnicodeString& file) {
    return ReadFirstFrame(file);
}

VELDlgDialog* VELVideo::GetVideoPlayerDialog(VELDialog* parent, const VELUnicodeString& file) {
    if (IsValidFile(file) == VELVideoTypeNone)
        return nullptr;
    // A failed allocation gives null (the framework's operator new).
    auto* dialog = new VELMMediaVideoPlayerDialog(parent, VELString("Player"),
                                                  VELUnicodeString(file.CastToCharPtr()));
    // The caller owns it, whichever of it and its parent goes first.
    if (dialog)
        dialog->SetOwnedByCaller();
    return dialog;
}

VELDlgDialog* VELVideo::GetFilePropertiesDialog(VELDialog* parent, const VELUnicodeString& file) {
    if (!parent || IsValidFile(file) == VELVideoTypeNone)
        return nullptr;
    auto* dialog = new VELMMediaVideoPropertiesDialog(parent, VELString("Properties"),
                                                      file.CastToCharPtr(), nullptr);
    if (dialog)
        dialog->SetOwnedByCaller();
    return dialog;
}
