// The filters a graph holds: compressors and writers from the category, the
// AVI multiplexer, the colour converter, the sample grabber, the file source
// of a playback chain and the render engine's front end.
#include <cstring>

#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "backends/vfw/VELVfwInternal.h"
#include "host/VELString.h"

namespace veldshow {

// A graph pointer given out carries a reference, which the caller must release. It is null while
// the filter is in no graph.
HRESULT FilterCore::FillInfo(FILTER_INFO* info) const {
    if (!info)
        return E_POINTER;
    CopyName(name, info->achName, 128);
    info->pGraph = nullptr;
    if (graph) {
        info->pGraph = static_cast<IGraphBuilder*>(graph);
        info->pGraph->AddRef();
    }
    return S_OK;
}

// Gives null for a filter that is not built on FilterCore, so callers test the result before they
// touch the graph pointer or the name.
FilterCore* CoreOf(IBaseFilter* filter) {
    return dynamic_cast<FilterCore*>(filter);
}

// ---------------------------------------------------------------------------

CompressorFilter::CompressorFilter(const VELDSCategoryEntry& entry)
    : FilterCore(FilterKind::Compressor) {
    fourcc = entry.fourcc;
    dmo = entry.dmoWrapper;
    VELUnicodeString wide(entry.friendlyName.c_str());
    friendlyName = wide.ConvertToUCChar();
    name = friendlyName;
    // A negative value in the entry means its capabilities are not stated. The codec is then
    // looked up by its fourcc, and key frame control is offered if it is found and compresses
    // across frames.
    if (entry.capabilities >= 0) {
        caps = entry.capabilities;
    } else {
        velplatform::Compressor c;
        caps =
            velplatform::FindCompressor(fourcc, &c) && c.temporal ? CompressionCaps_CanKeyFrame : 0;
    }
}

HRESULT CompressorFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IAMVideoCompression)
        return Offer(static_cast<IAMVideoCompression*>(this), ppv);
    // Offered just for entries marked as DMO wrappers, so a caller can tell the two kinds apart by
    // this query.
    if (riid == IID_IDMOWrapperFilter && dmo)
        return Offer(static_cast<IDMOWrapperFilter*>(this), ppv);
    return E_NOINTERFACE;
}

HRESULT CompressorFilter::put_KeyFrameRate(long rate) {
    VELDS_FAULT("IAMVideoCompression::put_KeyFrameRate");
    // Without the key frame capability the rate cannot be set, and keyFrameRate keeps its former
    // value.
    if (!(caps & CompressionCaps_CanKeyFrame))
        return E_NOTIMPL;
    // Every negative rate is stored as -1, the value GetInfo reports as the default: -5 becomes
    // -1, while 0 and 15 stay as they are.
    keyFrameRate = rate < 0 ? -1 : rate;
    return S_OK;
}

HRESULT CompressorFilter::get_KeyFrameRate(long* rate) {
    VELDS_FAULT("IAMVideoCompression::get_KeyFrameRate");
    if (!rate)
        return E_POINTER;
    *rate = keyFrameRate;
    return S_OK;
}

HRESULT CompressorFilter::put_Quality(double q) {
    VELDS_FAULT("IAMVideoCompression::put_Quality");
    // Values above 1.0 are refused. Negative ones pass, since GetInfo gives -1.0 as the default
    // quality and a caller may hand that back.
    if (q > 1.0)
        return E_INVALIDARG;
    quality = q;
    return S_OK;
}

HRESULT CompressorFilter::get_Quality(double* q) {
    VELDS_FAULT("IAMVideoCompression::get_Quality");
    if (!q)
        return E_POINTER;
    *q = quality;
    return S_OK;
}

// Each output may be null and is then skipped. A caller can ask for the text sizes first with null
// buffers, then call again with buffers of that size.
HRESULT CompressorFilter::GetInfo(char16_t* version, int* versionBytes, char16_t* description,
                                  int* descriptionBytes, long* defaultKeyFrameRate,
                                  long* defaultPFramesPerKey, double* defaultQuality,
                                  long* capabilities) {
    VELDS_FAULT("IAMVideoCompression::GetInfo");
    // Texts are given in bytes, the terminating zero included.
    auto put = [](const std::u16string& text, char16_t* out, int* bytes) {
        if (!bytes)
            return;
        // The capacity is read before the size needed overwrites it. The count is halved because
        // CopyName takes characters: 24 bytes hold 12, enough for a name of 11 and its zero. The
        // full size is reported even when the buffer was smaller.
        if (out && *bytes >= 2) {
            CopyName(text, out, static_cast<size_t>(*bytes) / 2);
        }
        *bytes = static_cast<int>((text.size() + 1) * 2);
    };
    put(u"", version, versionBytes);
    put(friendlyName, description, descriptionBytes);
    if (defaultKeyFrameRate)
        *defaultKeyFrameRate = -1;
    if (defaultPFramesPerKey)
        *defaultPFramesPerKey = -1;
    if (defaultQuality)
        *defaultQuality = -1.0;
    if (capabilities)
        *capabilities = caps;
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT FileSinkFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IFileSinkFilter)
        return Offer(static_cast<IFileSinkFilter*>(this), ppv);
    return E_NOINTERFACE;
}

HRESULT FileSinkFilter::SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* type) {
    (void)type;
    VELDS_FAULT("IFileSinkFilter::SetFileName");
    if (!file)
        return E_POINTER;
    // An empty name is refused, so an empty fileName can stand for "not set". GetCurFile and the
    // graph's Run both rely on that.
    if (!*file)
        return E_INVALIDARG;
    fileName = file;
    return S_OK;
}

// The name is returned in memory from CoTaskMemAlloc, which the caller must free with
// CoTaskMemFree. Before SetFileName has succeeded the call fails and leaves a null pointer.
HRESULT FileSinkFilter::GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* type) {
    VELDS_FAULT("IFileSinkFilter::GetCurFile");
    if (!file)
        return E_POINTER;
    *file = nullptr;
    if (fileName.empty())
        return E_FAIL;
    // The size includes the terminating zero, which the copy below takes along from c_str.
    const size_t bytes = (fileName.size() + 1) * sizeof(char16_t);
    *file = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*file)
        return E_OUTOFMEMORY;
    std::memcpy(*file, fileName.c_str(), bytes);
    if (type) {
        std::memset(type, 0, sizeof(*type));
        type->majortype = GUID_NULL;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT PlainFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------

HRESULT SampleGrabberFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_ISampleGrabber)
        return Offer(static_cast<ISampleGrabber*>(this), ppv);
    return E_NOINTERFACE;
}

HRESULT SampleGrabberFilter::SetOneShot(BOOL value) {
    VELDS_FAULT("ISampleGrabber::SetOneShot");
    // The graph's Run reads this flag: with it set, the position stays where it was after the
    // frame is delivered instead of moving to the end.
    oneShot = value != FALSE;
    return S_OK;
}

HRESULT SampleGrabberFilter::SetMediaType(const AM_MEDIA_TYPE* type) {
    VELDS_FAULT("ISampleGrabber::SetMediaType");
    if (!type)
        return E_POINTER;
    // Frames leave this layer as 24-bit RGB; another wish cannot be met.
    if (type->majortype != GUID_NULL && type->majortype != MEDIATYPE_Video)
        return E_INVALIDARG;
    // GUID_NULL means the caller does not mind, so it is accepted for the subtype as for the major
    // type above.
    if (type->subtype != GUID_NULL && type->subtype != MEDIASUBTYPE_RGB24)
        return E_INVALIDARG;
    // Frees the format block of an earlier request, which the copy would otherwise overwrite and
    // leak. The checks come first, so a refused type leaves the old request standing.
    FreeMediaType(wanted);
    return CopyMediaType(&wanted, type);
}

HRESULT SampleGrabberFilter::GetConnectedMediaType(AM_MEDIA_TYPE* type) {
    VELDS_FAULT("ISampleGrabber::GetConnectedMediaType");
    if (!type)
        return E_POINTER;
    // RenderFile fills connectedType and sets this flag, and removing the source clears it. The
    // caller receives a copy and has to free its format block.
    if (!connected)
        return VFW_E_NOT_CONNECTED;
    return CopyMediaType(type, &connectedType);
}

HRESULT SampleGrabberFilter::SetBufferSamples(BOOL value) {
    VELDS_FAULT("ISampleGrabber::SetBufferSamples");
    // Must be on before the graph delivers a frame. A frame read while it is off is dropped, and
    // turning it on later does not bring that frame back.
    buffering = value != FALSE;
    return S_OK;
}

// Meant to be called twice: with a null buffer it gives the size in bytes, then with a buffer of
// that size it copies the frame. It refuses while buffering is off or no frame has arrived.
HRESULT SampleGrabberFilter::GetCurrentBuffer(long* size, long* buffer) {
    VELDS_FAULT("ISampleGrabber::GetCurrentBuffer");
    if (!size)
        return E_POINTER;
    if (!buffering || !hasSample)
        return VFW_E_WRONG_STATE;
    const long needed = static_cast<long>(sample.size());
    if (buffer) {
        // The size is in bytes although the buffer is typed as long. When it is too small, nothing
        // is copied and the caller's size stays unchanged.
        if (*size < needed)
            return E_OUTOFMEMORY;
        std::memcpy(buffer, sample.data(), sample.size());
    }
    *size = needed;
    return S_OK;
}

// ---------------------------------------------------------------------------

FileSourceFilter::~FileSourceFilter() {
    // The filter owns both handles, which RenderFile passed to it. The stream is given back before
    // the file it came from.
    if (stream)
        velplatform::StreamRelease(stream);
    if (file)
        velplatform::FileRelease(file);
}

HRESULT FileSourceFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------

GroupPin::GroupPin(FrontEndFilter* o, long g) : owner(o), group(g) {
    // The pin keeps its front end alive, and with it the timeline. A chain that holds just the pin
    // can therefore still reach the timeline when the graph runs.
    owner->AddRef();
}

GroupPin::~GroupPin() {
    owner->Release();
}

HRESULT GroupPin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IPin)
        return Offer(static_cast<IPin*>(this), ppv);
    return E_NOINTERFACE;
}

FrontEndFilter::FrontEndFilter(IAMTimeline* t) : FilterCore(FilterKind::FrontEnd), timeline(t) {
    // Held for the filter's whole life, since RenderGroup is given this timeline when the graph
    // runs.
    timeline->AddRef();
    // Insert falls back to this name when the caller gives none.
    name = u"Timeline";
}

FrontEndFilter::~FrontEndFilter() {
    timeline->Release();
}

HRESULT FrontEndFilter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IBaseFilter)
        return Offer(static_cast<IBaseFilter*>(this), ppv);
    return E_NOINTERFACE;
}

}  // namespace veldshow
