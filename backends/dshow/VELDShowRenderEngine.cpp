// The render engine: builds a graph whose front end plays the timeline's
// groups, and renders a group frame by frame into an AVI file through the
// FFmpeg-backed AVI file library.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELVfwInternal.h"

namespace veldshow {

namespace {

// REFERENCE_TIME counts 100 ns units, so one second is ten million of them.
constexpr double kUnitsPerSecond = 10000000.0;

// Sources kept open while a group renders: a timeline of stills has one
// per frame, a timeline of clips reuses a few; more would only hold memory.
constexpr size_t kOpenSources = 8;

// The timeline is set first, then ConnectFrontEnd builds the graph and its front end, and only
// then can pins be asked for. _graph and _front are made together and dropped together, so outside
// those two steps either both are set or both are null.
class RenderEngine final : public Object<IRenderEngine> {
  public:
    ~RenderEngine() override {
        Scrap();
        SafeRelease(_timeline);
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IRenderEngine)
            return Offer(static_cast<IRenderEngine*>(this), ppv);
        return E_NOINTERFACE;
    }

    HRESULT SetTimelineObject(IAMTimeline* timeline) override {
        VELDS_FAULT("IRenderEngine::SetTimelineObject");
        if (!timeline)
            return E_POINTER;
        // The other methods static_cast _timeline to Timeline, so a timeline of another class has
        // to be refused here.
        if (!dynamic_cast<Timeline*>(timeline))
            return E_NOINTERFACE;
        // The existing front end plays the old timeline, so the graph goes with it and
        // ConnectFrontEnd must be called again.
        Scrap();
        // The new reference is taken before the old one is dropped: setting the same timeline
        // twice could otherwise destroy it in between.
        timeline->AddRef();
        SafeRelease(_timeline);
        _timeline = timeline;
        return S_OK;
    }

    // Without a timeline this succeeds and hands out null; otherwise the caller owns the added
    // reference.
    HRESULT GetTimelineObject(IAMTimeline** timeline) override {
        VELDS_FAULT("IRenderEngine::GetTimelineObject");
        if (!timeline)
            return E_POINTER;
        *timeline = _timeline;
        if (_timeline)
            _timeline->AddRef();
        return S_OK;
    }

    HRESULT SetDynamicReconnectLevel(long level) override {
        VELDS_FAULT("IRenderEngine::SetDynamicReconnectLevel");
        if (level < CONNECTF_DYNAMIC_NONE ||
            level > (CONNECTF_DYNAMIC_SOURCES | CONNECTF_DYNAMIC_EFFECTS)) {
            return E_INVALIDARG;
        }
        _level = level;
        return S_OK;
    }

    HRESULT ConnectFrontEnd() override {
        VELDS_FAULT("IRenderEngine::ConnectFrontEnd");
        if (!_timeline)
            return E_UNEXPECTED;
        if (static_cast<Timeline*>(_timeline)->groups.empty())
            return E_INVALIDARG;
        // A second call keeps the graph, so filters the caller has added to it stay.
        if (_graph)
            return S_OK;
        _graph = new FilterGraph;
        _front = new FrontEndFilter(_timeline);
        // Insert is AddFilter without the fault check, so a failure injected for AddFilter does
        // not surface here.
        const HRESULT hr = _graph->Insert(_front, u"Timeline");
        // Dropping both objects returns the engine to its unconnected state; with _graph left set,
        // the next call would report success without a front end in the graph.
        if (FAILED(hr))
            Scrap();
        return hr;
    }

    HRESULT GetFilterGraph(IGraphBuilder** graph) override {
        VELDS_FAULT("IRenderEngine::GetFilterGraph");
        if (!graph)
            return E_POINTER;
        *graph = _graph;
        if (!_graph)
            return E_UNEXPECTED;
        _graph->AddRef();
        return S_OK;
    }

    HRESULT GetGroupOutputPin(long group, IPin** pin) override {
        VELDS_FAULT("IRenderEngine::GetGroupOutputPin");
        if (!pin)
            return E_POINTER;
        *pin = nullptr;
        // A front end exists only while a timeline is set, so this check also covers the use of
        // _timeline below.
        if (!_front)
            return E_UNEXPECTED;
        const auto& groups = static_cast<Timeline*>(_timeline)->groups;
        if (group < 0 || static_cast<size_t>(group) >= groups.size())
            return E_INVALIDARG;
        if (groups[static_cast<size_t>(group)]->mediaType.majortype != MEDIATYPE_Video) {
            return E_INVALIDARG;  // only video groups have an output here
        }
        *pin = new GroupPin(_front, group);
        // The pin starts with one reference, which passes to the caller.
        return S_OK;
    }

    HRESULT ScrapIt() override {
        VELDS_FAULT("IRenderEngine::ScrapIt");
        // The timeline stays set, so ConnectFrontEnd can build a new graph straight away.
        Scrap();
        return S_OK;
    }

  private:
    // Gives up the engine's own references only; a graph the caller got from GetFilterGraph lives
    // on until the caller releases it. Calling this with nothing built does nothing.
    void Scrap() {
        SafeRelease(_front);
        SafeRelease(_graph);
    }

    IAMTimeline* _timeline = nullptr;
    FilterGraph* _graph = nullptr;
    FrontEndFilter* _front = nullptr;
    long _level = CONNECTF_DYNAMIC_NONE;
};

// ---------------------------------------------------------------------------
// Rendering

struct OpenSource {
    std::u16string name;
    // Both handles belong to the cache entry and are released by Close. A null stream marks a
    // source that could not be read.
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    int width = 0;
    int height = 0;
    double fps = 25;
    int64_t frames = 0;
};

// Holds at most kOpenSources entries and closes the one opened longest ago, however recently it
// was used. A pointer from Get stays good until its entry is closed, since a deque keeps its other
// elements in place when the ends change; use it before the next Get.
class SourceCache {
  public:
    ~SourceCache() {
        while (!_open.empty())
            Close();
    }
    // The open source for the name, or null when it cannot be read.
    OpenSource* Get(const std::u16string& name) {
        // Failed opens are remembered too, so a missing file is not tried again for each frame
        // while its entry lasts.
        for (OpenSource& s : _open) {
            if (s.name == name)
                return s.stream ? &s : nullptr;
        }
        if (_open.size() >= kOpenSources)
            Close();
        OpenSource s;
        s.name = name;
        if (velplatform::FileOpenForReading(&s.file, velplatform::FileNameFromWide(name.c_str()),
                                            true) == AVIERR_OK &&
            velplatform::FileGetStream(s.file, &s.stream, streamtypeVIDEO, 0) == AVIERR_OK) {
            AVISTREAMINFOW info;
            velplatform::StreamInfo(s.stream, &info);
            s.width = info.rcFrame.right - info.rcFrame.left;
            s.height = info.rcFrame.bottom - info.rcFrame.top;
            // For example 30000 / 1001 gives about 29.97; a zero scale falls back to 25 instead of
            // dividing by zero.
            s.fps = info.dwScale ? static_cast<double>(info.dwRate) / info.dwScale : 25.0;
            s.frames = velplatform::StreamLength(s.stream);
        }
        // The entry is stored even if opening failed. The copy takes over the handles, as
        // OpenSource has no destructor that would release them.
        _open.push_back(s);
        return _open.back().stream ? &_open.back() : nullptr;
    }

  private:
    void Close() {
        OpenSource& s = _open.front();
        if (s.stream)
            velplatform::StreamRelease(s.stream);
        if (s.file)
            velplatform::FileRelease(s.file);
        _open.pop_front();
    }
    std::deque<OpenSource> _open;
};

// Lists the tracks depth first, bottom layer first, with a nested composition replaced by its own
// tracks: A, (B, C), D becomes A, B, C, D. The pointers are borrowed and carry no reference.
void Flatten(const TimelineNode* comp, std::vector<const TimelineNode*>* layers) {
    for (const TimelineNode* t : comp->tracks) {
        if (t->type == TIMELINE_MAJOR_TYPE_COMPOSITE) {
            Flatten(t, layers);
        } else {
            layers->push_back(t);
        }
    }
}

// Frames a second as the stream's rate / scale: whole numbers stay whole,
// the NTSC family becomes n * 1000 / 1001.
void RateAndScale(double fps, uint32_t* rate, uint32_t* scale) {
    // 30 gives 30 / 1. 29.97 is not whole, but times 1.001 it is 29.99997, close enough to 30 to
    // give 30000 / 1001. 12.5 fits neither test and gives 12500 / 1000.
    const double rounded = std::round(fps * 1000.0) / 1000.0;
    if (std::fabs(rounded - std::round(rounded)) < 1e-3) {
        *rate = static_cast<uint32_t>(std::lround(rounded));
        *scale = 1;
    } else if (std::fabs(rounded * 1.001 - std::round(rounded * 1.001)) < 1e-3) {
        *rate = static_cast<uint32_t>(std::lround(rounded * 1.001) * 1000);
        *scale = 1001;
    } else {
        *rate = static_cast<uint32_t>(std::lround(rounded * 1000.0));
        *scale = 1000;
    }
    // A very low rate rounds to zero, such as one still lasting an hour (1/3600 frames a second).
    // RenderGroup divides by the resulting rate, so it must not be zero.
    if (*rate == 0)
        *rate = 1;
}

// Puts the source's frame for time t into the layer picture (a DIB of the
// group's size, black where the picture does not reach).
bool DrawSource(const TimelineNode* s, REFERENCE_TIME t, SourceCache* cache, int width, int height,
                std::vector<uint8_t>* layer) {
    // A false return, here or after the failed read below, leaves the layer picture untouched, and
    // RenderGroup then shows what lies beneath.
    OpenSource* src = cache->Get(s->mediaName);
    if (!src || src->width <= 0 || src->height <= 0)
        return false;
    const double span = static_cast<double>(s->stop - s->start);
    double mediaTime = static_cast<double>(t - s->start);
    // Maps the timeline span linearly onto the media span, which also sets the speed. A source at
    // 0..2 s with media times 4..5 s runs at half speed: at t = 1 s the media time is 4.5 s, frame
    // 135 at 30 fps.
    if (s->mediaTimesSet && span > 0) {
        mediaTime =
            s->mediaStart + mediaTime * static_cast<double>(s->mediaStop - s->mediaStart) / span;
    }
    // The small addition keeps a product such as 134.9999999 from being floored to the previous
    // frame.
    int64_t index = static_cast<int64_t>(std::floor(mediaTime * src->fps / kUnitsPerSecond + 1e-3));
    // Past its end a source holds its last frame. The outer max also yields 0 when the stream
    // reports no frames.
    index = std::max<int64_t>(0, std::min<int64_t>(index, src->frames - 1));

    int dw = width;
    int dh = height;
    const double sx = static_cast<double>(width) / src->width;
    const double sy = static_cast<double>(height) / src->height;
    // A 640x480 source in a 1280x720 group has sx = 2 and sy = 1.5. The smaller scale gives
    // 960x720 with black bars at the sides, the larger 1280x960 with top and bottom cut off. Crop
    // keeps 640x480, and other modes stretch to the full group size.
    if (s->stretch == RESIZEF_PRESERVEASPECTRATIO ||
        s->stretch == RESIZEF_PRESERVEASPECTRATIO_NOLETTERBOX) {
        const double scale =
            s->stretch == RESIZEF_PRESERVEASPECTRATIO ? std::min(sx, sy) : std::max(sx, sy);
        dw = std::max(1, static_cast<int>(std::lround(src->width * scale)));
        dh = std::max(1, static_cast<int>(std::lround(src->height * scale)));
    } else if (s->stretch == RESIZEF_CROP) {
        dw = src->width;
        dh = src->height;
    }
    dw = std::min(dw, velplatform::kMaxFrameSide);
    dh = std::min(dh, velplatform::kMaxFrameSide);
    std::vector<uint8_t> picture;
    if (!velplatform::StreamReadFrame(src->stream, index, dw, dh, &picture))
        return false;

    // Centre the picture; rows are bottom first in both buffers.
    const int ox = (width - dw) / 2;
    // Negative when the picture is larger than the layer: 960 rows in 720 give -120, so the loop
    // skips 120 rows at each end.
    const int oy = (height - dh) / 2;  // from the top
    const int64_t outStride = velplatform::DibStride(width);
    const int64_t inStride = velplatform::DibStride(dw);
    // The buffer still holds an earlier picture, partly because RenderGroup swaps it with the
    // output, so it is blacked out before a smaller picture is placed in it.
    std::fill(layer->begin(), layer->end(), 0);
    for (int py = 0; py < dh; ++py) {  // picture row from the top
        const int ty = oy + py;
        if (ty < 0 || ty >= height)
            continue;
        const uint8_t* in = picture.data() + (dh - 1 - py) * inStride;
        uint8_t* out = layer->data() + (height - 1 - ty) * outStride;
        // Clips the row to the layer. A picture 1280 wide in a layer of 640 has ox = -320, so
        // columns 0..639 are copied starting at picture column 320, at three bytes a pixel.
        const int x0 = std::max(0, ox);
        const int x1 = std::min(width, ox + dw);
        if (x1 > x0) {
            std::memcpy(out + x0 * 3, in + (x0 - ox) * 3, static_cast<size_t>(x1 - x0) * 3);
        }
    }
    return true;
}

}  // namespace

// Works out length, rate and size first, so that an invalid group is refused before the output
// file is opened. It then writes all frames before returning, and the result is the first error
// met.
HRESULT RenderGroup(IAMTimeline* timeline, long groupIndex, IBaseFilter* compressor,
                    const std::u16string& fileName) {
    auto* tl = dynamic_cast<Timeline*>(timeline);
    if (!tl || groupIndex < 0 || static_cast<size_t>(groupIndex) >= tl->groups.size()) {
        return E_INVALIDARG;
    }
    const TimelineNode* group = tl->groups[static_cast<size_t>(groupIndex)];
    std::vector<const TimelineNode*> layers;
    Flatten(group, &layers);

    // Time runs from zero, not from the first source, so a gap at the start is rendered as black
    // frames.
    REFERENCE_TIME end = 0;
    REFERENCE_TIME shortest = 0;
    const TimelineNode* first = nullptr;
    for (const TimelineNode* layer : layers) {
        for (const TimelineNode* s : layer->sources) {
            end = std::max(end, s->stop);
            const REFERENCE_TIME span = s->stop - s->start;
            // Empty or reversed spans are left out, as they would give an infinite or negative
            // rate. Stills of 400000 units each lead to 25 frames a second.
            if (span > 0 && (shortest == 0 || span < shortest))
                shortest = span;
            if (!first || s->start < first->start)
                first = s;
        }
        for (const TimelineNode* t : layer->transitions)
            end = std::max(end, t->stop);
    }
    if (!first || end <= 0)
        return E_INVALIDARG;  // nothing to render

    // The output rate: the group's, or one frame per shortest source.
    const double fps = group->outputFps > 0 ? group->outputFps
                       : shortest > 0       ? kUnitsPerSecond / static_cast<double>(shortest)
                                            : tl->defaultFps;
    uint32_t rate = 0;
    uint32_t scale = 1;
    RateAndScale(fps, &rate, &scale);
    // Frame times and the frame count use the ratio written to the file, not the requested fps, so
    // the pictures keep step with the file's own timing.
    const double exactFps = static_cast<double>(rate) / scale;
    // Rounded to the nearest frame: 10 s at 30000 / 1001 is 299.7, so 300 frames. Even a very
    // short timeline gives one.
    const int64_t frames =
        std::max<int64_t>(1, std::llround(static_cast<double>(end) * exactFps / kUnitsPerSecond));

    // The frame size: the group's video format, else the first source's.
    SourceCache cache;
    int width = 0;
    int height = 0;
    const CMediaType& mt = group->mediaType;
    if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat &&
        mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        width = vih->bmiHeader.biWidth;
        // A DIB with a negative height is stored top row first; only the size matters here, as the
        // output is written bottom row first.
        height = std::abs(vih->bmiHeader.biHeight);
    }
    if (width <= 0 || height <= 0) {
        OpenSource* s = cache.Get(first->mediaName);
        // An unreadable source ends the render only here, where its size is needed; during the
        // frame loop it merely leaves its layer out.
        if (!s)
            return VELDS_E_FILE_NOT_FOUND;
        width = s->width;
        height = s->height;
    }
    if (width <= 0 || height <= 0 || width > velplatform::kMaxFrameSide ||
        height > velplatform::kMaxFrameSide) {
        return VFW_E_CANNOT_CONNECT;
    }

    // Null for no compressor and also for a filter of another class; both write uncompressed
    // frames.
    auto* codec = dynamic_cast<CompressorFilter*>(compressor);
    PAVIFILE file = nullptr;
    HRESULT hr = velplatform::FileOpenForWriting(
        &file, velplatform::FileNameFromWide(fileName.c_str()), "avi");
    if (hr != AVIERR_OK)
        return hr;
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof(info));
    info.fccType = streamtypeVIDEO;
    info.fccHandler = codec ? codec->fourcc : VEL_FOURCC_DIB;
    info.dwScale = scale;
    info.dwRate = rate;
    info.rcFrame = VELRECT{0, 0, width, height};
    PAVISTREAM raw = nullptr;
    PAVISTREAM stream = nullptr;
    hr = velplatform::FileCreateStream(file, &raw, &info);
    if (hr == AVIERR_OK) {
        AVICOMPRESSOPTIONS opts;
        std::memset(&opts, 0, sizeof(opts));
        opts.fccType = streamtypeVIDEO;
        opts.fccHandler = info.fccHandler;
        opts.dwQuality = 0xFFFFFFFFu;
        opts.dwKeyFrameEvery = 0xFFFFFFFFu;
        opts.dwFlags = AVICOMPRESSF_VALID;
        // Zero and the default of -1 both leave the choice of key frames to the encoder.
        if (codec && codec->keyFrameRate > 0) {
            opts.dwKeyFrameEvery = static_cast<uint32_t>(codec->keyFrameRate);
            opts.dwFlags |= AVICOMPRESSF_KEYFRAMES;
        }
        if (codec && codec->quality >= 0 && codec->quality <= 1) {
            // Scales 0..1 to 0..10000, so 0.75 becomes 7500. A value outside the range leaves the
            // setting above in place.
            opts.dwQuality = static_cast<uint32_t>(std::lround(codec->quality * 10000));
        }
        hr = velplatform::MakeCompressedStream(&stream, raw, &opts);
        // Released whether or not the compressed stream was made; from here on only stream is
        // used.
        velplatform::StreamRelease(raw);
    }
    // The format has to be set before the first frame is written. The positive height declares
    // rows bottom first, the order DrawSource produces.
    if (hr == AVIERR_OK) {
        BITMAPINFOHEADER bih;
        std::memset(&bih, 0, sizeof(bih));
        bih.biSize = sizeof(bih);
        bih.biWidth = width;
        bih.biHeight = height;
        bih.biPlanes = 1;
        bih.biBitCount = 24;
        bih.biCompression = BI_RGB;
        bih.biSizeImage = static_cast<uint32_t>(velplatform::DibStride(width) * height);
        hr = velplatform::StreamSetFormat(stream, &bih, sizeof(bih));
    }
    // Both buffers have the same size and layout, which lets the loop swap them instead of
    // copying.
    const size_t frameBytes = static_cast<size_t>(velplatform::DibStride(width) * height);
    std::vector<uint8_t> out(frameBytes);
    std::vector<uint8_t> layerPicture(frameBytes);
    for (int64_t k = 0; hr == AVIERR_OK && k < frames; ++k) {
        // Each output frame shows what is on the timeline at its middle.
        const auto t = static_cast<REFERENCE_TIME>((static_cast<double>(k) + 0.5) *
                                                   kUnitsPerSecond / exactFps);
        // Starts each frame black, so times that no layer covers do not repeat the previous
        // picture.
        std::fill(out.begin(), out.end(), 0);
        for (const TimelineNode* layer : layers) {
            bool has = false;
            for (const TimelineNode* s : layer->sources) {
                // The stop time is exclusive, so where two sources meet only the later one
                // matches. With stills of 400000 units at 25 fps, frame 1 is sampled at 600000 and
                // shows the second still. If sources overlap, the first in the list is taken.
                if (s->start <= t && t < s->stop) {
                    has = DrawSource(s, t, &cache, width, height, &layerPicture);
                    break;
                }
            }
            const TimelineNode* wipe = nullptr;
            for (const TimelineNode* tr : layer->transitions) {
                // Without a break, the last matching transition in the list is the one used.
                if (tr->start <= t && t < tr->stop)
                    wipe = tr;
            }
            if (wipe && has) {
                // Left of the edge the layer, right of it what lies beneath
                // (the other way round with swapped inputs).
                const double p = static_cast<double>(t - wipe->start) /
                                 static_cast<double>(wipe->stop - wipe->start);
                // As start <= t < stop, the division is never by zero and p stays below 1, so the
                // edge lies inside the picture. A quarter of the way through at width 640 the edge
                // is 160: the layer fills columns 0..159, or 160..639 when swapped.
                const int edge = static_cast<int>(p * width);
                const int64_t stride = velplatform::DibStride(width);
                for (int y = 0; y < height; ++y) {
                    uint8_t* o = out.data() + y * stride;
                    const uint8_t* l = layerPicture.data() + y * stride;
                    if (wipe->swap) {
                        std::memcpy(o + edge * 3, l + edge * 3,
                                    static_cast<size_t>(width - edge) * 3);
                    } else {
                        std::memcpy(o, l, static_cast<size_t>(edge) * 3);
                    }
                }
            } else if (has) {
                // Without a wipe the layer replaces everything beneath it, black bars included.
                // The old output left in layerPicture is cleared by DrawSource before its next
                // use.
                out.swap(layerPicture);
            }
        }
        int32_t bytes = 0;
        hr = velplatform::StreamWrite(stream, static_cast<int32_t>(k), out.data(),
                                      static_cast<int32_t>(out.size()), &bytes);
    }
    if (stream)
        velplatform::StreamRelease(stream);
    // Most of a short movie reaches the disk only as the file is completed
    // (encoder delay, buffered output, index, trailer): a failure there is
    // the render's failure.
    const HRESULT finished = velplatform::FileFinish(file);
    // An earlier error is the cause and is kept. The file is finished and released even then, and
    // nothing here deletes a partly written one.
    if (hr == AVIERR_OK && finished != AVIERR_OK)
        hr = finished;
    velplatform::FileRelease(file);
    return hr;
}

IUnknown* NewRenderEngine() {
    // The new engine carries one reference, which the caller takes over.
    return static_cast<IRenderEngine*>(new RenderEngine);
}

}  // namespace veldshow
