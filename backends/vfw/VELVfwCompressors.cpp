/*
 * Answers the Video for Windows installable-compressor calls with FFmpeg's encoders. Encoder
 * filters and libavformat's RIFF tag table decide which codecs count, and three lists are built
 * from them, each filled once on first use and only read afterwards. FindCompressor is the common
 * way from a code to an encoder: ICOpen and ICLocate store its result in a heap handle, which
 * ICGetInfo and ICSendMessage read and ICClose deletes. ICInfo instead walks the full list by
 * position. The IC entry points ask the fault registry before doing anything else.
 */
#include "backends/vfw/VELVfwCompressors.h"

#include <cstring>
#include <mutex>

#include "backends/vfw/VELFFmpegCodecChoices.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELString.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

struct VELCompressorHandle {
    // A copy of the table entry, so the handle keeps the code it was opened with, which can differ
    // from the canonical one in AllCompressors.
    velplatform::Compressor compressor;
    uint32_t mode = 0;
};

namespace velplatform {

namespace {

const char* const kUncompressedDescription = "Full Frames (Uncompressed)";

// Encoders that only drive a hardware device (and fail to open without it)
// are not offered: FFmpeg does not always flag them as hardware.
bool IsDeviceWrapper(const AVCodec* codec) {
    static const char* const kSuffixes[] = {"_v4l2m2m",    "_omx",    "_qsv",   "_vaapi",
                                            "_nvenc",      "_amf",    "_mf",    "_videotoolbox",
                                            "_mediacodec", "_vulkan", "_rkmpp", "_cuvid"};
    const std::string name = codec->name;
    for (const char* suffix : kSuffixes) {
        const size_t n = std::strlen(suffix);
        // The strict size test keeps the subtraction from wrapping and leaves a name that is
        // nothing but the suffix unmatched. For "h264_nvenc" (10 characters) and "_nvenc" (6), the
        // comparison starts at offset 4.
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
            return true;
        }
    }
    return false;
}

// An encoder that publishes no format list counts as having none. Otherwise one format held in
// ordinary memory is enough, even if hardware surface formats stand beside it.
bool HasSoftwarePixelFormat(const AVCodec* codec) {
    if (!codec->pix_fmts) {
        return false;
    }
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
            return true;
        }
    }
    return false;
}

bool Usable(const AVCodec* codec) {
    // The null test comes first because the rest dereferences the codec; EncoderFor passes the
    // result of avcodec_find_encoder in unchecked.
    return codec && av_codec_is_encoder(codec) && codec->type == AVMEDIA_TYPE_VIDEO &&
           !(codec->capabilities & (AV_CODEC_CAP_EXPERIMENTAL | AV_CODEC_CAP_HARDWARE)) &&
           !IsDeviceWrapper(codec) && HasSoftwarePixelFormat(codec);
}

// The first usable encoder of the codec, in FFmpeg's registration order
// (which puts the reference encoders before the wrappers).
const AVCodec* EncoderFor(AVCodecID id) {
    const AVCodec* preferred = avcodec_find_encoder(id);
    if (Usable(preferred)) {
        return preferred;
    }
    // FFmpeg's default for the id may be missing or filtered out, for instance a device wrapper,
    // so the whole registry is searched. The iterator must start as null, and it yields decoders
    // too, which Usable rejects.
    void* it = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&it)) {
        if (codec->id == id && Usable(codec)) {
            return codec;
        }
    }
    return nullptr;
}

// The code is stored as given, not replaced by the canonical one. A null codec means uncompressed,
// which leaves temporal false.
Compressor Describe(uint32_t fourcc, const AVCodec* codec) {
    Compressor c;
    c.fourcc = fourcc;
    c.codec = codec;
    if (!codec) {
        c.name = "DIB";
        c.description = kUncompressedDescription;
        return c;
    }
    c.name = codec->name;
    c.description = codec->long_name ? codec->long_name : codec->name;
    const AVCodecDescriptor* d = avcodec_descriptor_get(codec->id);
    // A codec without a descriptor is treated as temporal, the cautious answer.
    c.temporal = !(d && (d->props & AV_CODEC_PROP_INTRA_ONLY));
    return c;
}

const AVCodecTag* const* RiffVideoTags() {
    // The libavformat lookups take a list of tables ended by null. It is static because the
    // returned pointer outlives the call.
    static const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    return tags;
}

}  // namespace

void QuietFFmpeg() {
    static std::once_flag once;
    // The log level is global to the process, so this also silences FFmpeg for other code in it.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The order matters: ICInfo uses positions in this list as its index. Once call_once has returned,
// the vector no longer changes, so references to it stay valid.
const std::vector<Compressor>& AllCompressors() {
    QuietFFmpeg();
    static std::vector<Compressor> all;
    static std::once_flag once;
    std::call_once(once, [] {
        all.push_back(Describe(VEL_FOURCC_DIB, nullptr));
        std::vector<AVCodecID> seen;
        void* it = nullptr;
        while (const AVCodec* codec = av_codec_iterate(&it)) {
            // Raw video is left out because the "DIB " entry at the front already stands for
            // uncompressed frames.
            if (!Usable(codec) || codec->id == AV_CODEC_ID_RAWVIDEO) {
                continue;
            }
            bool already = false;
            for (AVCodecID id : seen) {
                already = already || id == codec->id;
            }
            if (already) {
                continue;
            }
            // The code must lead back to this codec: "H263" names H.263,
            // not H.263+ which the table also lists under it.
            const uint32_t tag = av_codec_get_tag(RiffVideoTags(), codec->id);
            if (tag == 0 || av_codec_get_id(RiffVideoTags(), tag) != codec->id) {
                continue;
            }
            seen.push_back(codec->id);
            // Choosing through EncoderFor gives the same encoder as FindCompressor would. It
            // cannot return null here, since the codec at hand is itself usable.
            all.push_back(Describe(tag, EncoderFor(codec->id)));
        }
    });
    return all;
}

const std::vector<Compressor>& PreferredCompressors() {
    QuietFFmpeg();
    static std::vector<Compressor> preferred;
    static std::once_flag once;
    std::call_once(once, [] {
        // Most widely played first, lossless next, the heavier modern
        // encoders last.
        static const AVCodecID kOrder[] = {
            AV_CODEC_ID_MJPEG,   AV_CODEC_ID_MPEG4, AV_CODEC_ID_FFV1, AV_CODEC_ID_HUFFYUV,
            AV_CODEC_ID_UTVIDEO, AV_CODEC_ID_H264,  AV_CODEC_ID_VP9};
        for (AVCodecID id : kOrder) {
            const uint32_t tag = av_codec_get_tag(RiffVideoTags(), id);
            const AVCodec* codec = EncoderFor(id);
            // A codec without a tag or an encoder is skipped, so the list can be shorter than
            // kOrder.
            if (tag != 0 && codec)
                preferred.push_back(Describe(tag, codec));
        }
    });
    return preferred;
}

const std::vector<Compressor>& OfferedCompressors() {
    static std::vector<Compressor> offered;
    static std::once_flag once;
    std::call_once(once, [] {
        // A copy, so the additions below do not reach PreferredCompressors. That call also
        // silences FFmpeg first.
        offered = PreferredCompressors();
        const auto add = [](uint32_t fourcc) {
            Compressor c;
            if (FindCompressor(fourcc, &c))
                offered.push_back(c);
        };
        // The codecs editors and browsers take from renderers, by the codes
        // their containers give them; then PNG and QuickTime Animation,
        // which keep alpha without loss.
        add(mmioFOURCC('h', 'v', 'c', '1'));
        add(mmioFOURCC('a', 'v', '0', '1'));
        add(mmioFOURCC('a', 'p', 'c', 'h'));
        add(mmioFOURCC('a', 'p', '4', 'h'));
        add(mmioFOURCC('p', 'n', 'g', ' '));
        add(mmioFOURCC('r', 'l', 'e', ' '));
    });
    return offered;
}

bool FindCompressor(uint32_t fourcc, Compressor* out) {
    QuietFFmpeg();
    // Code 0 is turned into "DIB ", so ICGetInfo on such a handle reports a real code.
    if (fourcc == 0 || fourcc == VEL_FOURCC_DIB) {
        *out = Describe(VEL_FOURCC_DIB, nullptr);
        return true;
    }
    // Asked before the AVI table, so a code known to both gets the QuickTime choice.
    if (FindQuickTimeCompressor(fourcc, out))
        return true;
    const AVCodecID id = av_codec_get_id(RiffVideoTags(), fourcc);
    // Raw video under another code is refused; uncompressed frames are reached through 0 or "DIB "
    // alone.
    if (id == AV_CODEC_ID_NONE || id == AV_CODEC_ID_RAWVIDEO) {
        return false;
    }
    const AVCodec* codec = EncoderFor(id);
    if (!codec) {
        return false;
    }
    *out = Describe(fourcc, codec);
    return true;
}

bool CompressorAccepts(const Compressor& compressor, int width, int height) {
    // Only both sides zero mean "any size"; 0 x 240 falls through and is refused below.
    if (width == 0 && height == 0) {
        return true;
    }
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
        return false;
    }
    if (!compressor.codec) {
        return true;
    }
    EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    AVCodecContext* context = nullptr;
    const bool ok = OpenEncoder(compressor, settings, false, &context) == 0;
    // Runs whether or not the encoder opened; the pointer starts as null, which
    // avcodec_free_context accepts.
    avcodec_free_context(&context);
    return ok;
}

std::string FourccText(uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x47504A4D gives 4D, 4A, 50, 47, or "MJPG".
        // Bytes from 128 up become '.' whether char is signed or not.
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '.';
    }
    return text;
}

void CopyToWide(const std::string& text, char16_t* field, int units) {
    VELUnicodeString wide(text.c_str());
    const char16_t* w = wide.ConvertToUCChar();
    int i = 0;
    // Stops one unit early to leave room for the terminator: a field of 16 holds at most 15 units
    // of text. The second loop clears the whole remainder.
    for (; i < units - 1 && w[i] != 0; ++i) {
        field[i] = w[i];
    }
    for (; i < units; ++i) {
        field[i] = 0;
    }
}

}  // namespace velplatform

using velplatform::Compressor;

namespace {

bool IsVideoType(uint32_t fccType) {
    return fccType == 0 || fccType == ICTYPE_VIDEO || fccType == mmioFOURCC('V', 'I', 'D', 'C');
}

// The input formats a compressor takes: 24-bit BI_RGB frames, one plane.
bool InputFormatFits(const BITMAPINFOHEADER* in) {
    // A longer header passes, since the fields read here lie in its common leading part. The null
    // test lets callers hand over unchecked pointers.
    return in && in->biSize >= sizeof(BITMAPINFOHEADER) && in->biPlanes == 1 &&
           in->biBitCount == 24 && in->biCompression == BI_RGB;
}

void FillInfo(const Compressor& c, ICINFO* info) {
    std::memset(info, 0, sizeof(*info));
    info->dwSize = sizeof(ICINFO);
    info->fccType = ICTYPE_VIDEO;
    info->fccHandler = c.fourcc;
    // Uncompressed frames have neither a quality setting nor dependent frames, hence no flags.
    info->dwFlags = c.codec ? (VIDCF_QUALITY | (c.temporal ? VIDCF_TEMPORAL : 0)) : 0;
    info->dwVersion = 0;
    info->dwVersionICM = ICVERSION;
    velplatform::CopyToWide(c.name, info->szName, 16);
    velplatform::CopyToWide(c.description, info->szDescription, 128);
    velplatform::CopyToWide(c.codec ? "libavcodec" : "", info->szDriver, 128);
}

}  // namespace

HIC ICOpen(uint32_t fccType, uint32_t fccHandler, uint32_t wMode) {
    int32_t ignored = 0;
    // The fault's code is dropped, because a handle can only report failure as null.
    if (VELPlatformFaults::Fails("ICOpen", &ignored)) {
        return nullptr;
    }
    if (!IsVideoType(fccType) ||
        (wMode != ICMODE_COMPRESS && wMode != ICMODE_FASTCOMPRESS && wMode != ICMODE_QUERY)) {
        return nullptr;
    }
    Compressor c;
    if (!velplatform::FindCompressor(fccHandler, &c)) {
        return nullptr;
    }
    // The caller owns the handle until ICClose. Unlike ICLocate, no frame format is checked here.
    HIC handle = new VELCompressorHandle;
    handle->compressor = c;
    handle->mode = wMode;
    return handle;
}

HIC ICLocate(uint32_t fccType, uint32_t fccHandler, const BITMAPINFOHEADER* lpbiIn,
             const BITMAPINFOHEADER* lpbiOut, uint16_t wFlags) {
    (void)lpbiOut;
    int32_t ignored = 0;
    if (VELPlatformFaults::Fails("ICLocate", &ignored)) {
        return nullptr;
    }
    if (!IsVideoType(fccType) ||
        (wFlags != ICMODE_COMPRESS && wFlags != ICMODE_FASTCOMPRESS && wFlags != ICMODE_QUERY)) {
        return nullptr;
    }
    Compressor c;
    if (!velplatform::FindCompressor(fccHandler, &c)) {
        return nullptr;
    }
    // Without an input header the code alone decides. A negative height marks a top-down bitmap,
    // so its magnitude is tested: -480 counts as 480. A negative width stays negative and is
    // refused.
    if (lpbiIn &&
        (!InputFormatFits(lpbiIn) ||
         !velplatform::CompressorAccepts(
             c, lpbiIn->biWidth, lpbiIn->biHeight < 0 ? -lpbiIn->biHeight : lpbiIn->biHeight))) {
        return nullptr;
    }
    HIC handle = new VELCompressorHandle;
    handle->compressor = c;
    handle->mode = wFlags;
    return handle;
}

intptr_t ICGetInfo(HIC hic, ICINFO* picinfo, uint32_t cb) {
    int32_t ignored = 0;
    if (VELPlatformFaults::Fails("ICGetInfo", &ignored) || !hic || !picinfo) {
        return 0;
    }
    ICINFO info;
    FillInfo(hic->compressor, &info);
    // A short buffer receives just the leading bytes, and the return value says how many: 24
    // covers the six 32-bit fields before szName. dwSize still gives the full size.
    const uint32_t n = cb < sizeof(ICINFO) ? cb : static_cast<uint32_t>(sizeof(ICINFO));
    std::memcpy(picinfo, &info, n);
    return static_cast<intptr_t>(n);
}

intptr_t ICClose(HIC hic) {
    int32_t result = 0;
    // An injected failure returns before the delete, so the handle stays open.
    if (VELPlatformFaults::Fails("ICClose", &result)) {
        return result;
    }
    if (!hic) {
        return ICERR_BADHANDLE;
    }
    delete hic;
    return ICERR_OK;
}

intptr_t ICSendMessage(HIC hic, uint32_t msg, uintptr_t dw1, uintptr_t dw2) {
    (void)dw2;
    int32_t result = 0;
    if (VELPlatformFaults::Fails("ICSendMessage", &result)) {
        return result;
    }
    if (!hic) {
        return ICERR_BADHANDLE;
    }
    if (msg != ICM_COMPRESS_QUERY) {
        return ICERR_UNSUPPORTED;
    }
    // For this message dw1 carries a pointer to the input header; a null one is answered as a bad
    // format.
    const auto* in = reinterpret_cast<const BITMAPINFOHEADER*>(dw1);
    if (!InputFormatFits(in)) {
        return ICERR_BADFORMAT;
    }
    const int height = in->biHeight < 0 ? -in->biHeight : in->biHeight;
    return velplatform::CompressorAccepts(hic->compressor, in->biWidth, height) ? ICERR_OK
                                                                                : ICERR_BADFORMAT;
}

// Here fccHandler is an index into AllCompressors, not a code: 0 gives "DIB ", and a caller can
// count up until 0 is returned. The whole ICINFO is overwritten without consulting its dwSize.
int ICInfo(uint32_t fccType, uint32_t fccHandler, ICINFO* lpicinfo) {
    int32_t ignored = 0;
    if (VELPlatformFaults::Fails("ICInfo", &ignored) || !lpicinfo || !IsVideoType(fccType)) {
        return 0;
    }
    const auto& all = velplatform::AllCompressors();
    if (fccHandler >= all.size()) {
        return 0;
    }
    FillInfo(all[fccHandler], lpicinfo);
    return 1;
}
