// The classes behind the DirectShow interfaces (private to the layer): the
// filter graph, the filters it holds, the compressor category, the timeline
// and its nodes, and the render engine.
#pragma once

#include <string>
#include <vector>

#include "backends/dshow/VELDShow.h"

// A platform call of the layer: counts it and returns the injected result
// when a test made it fail.
#define VELDS_FAULT(name)                                        \
    do {                                                         \
        int32_t velds_fault_result = 0;                          \
        if (VELPlatformFaults::Fails(name, &velds_fault_result)) \
            return velds_fault_result;                           \
    } while (0)

namespace veldshow {

// Reference counting shared by every object; each object answers
// QueryInterface for its own interfaces.
template <class... Interfaces>
class Object : public Interfaces... {
  public:
    ULONG AddRef() override { return ++_refs; }
    ULONG Release() override {
        const ULONG left = --_refs;
        if (left == 0)
            delete this;
        return left;
    }

  protected:
    Object() = default;
    ~Object() override = default;

  private:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ULONG _refs = 1;
};

template <class T>
void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Hands out an interface of an object with one more reference.
template <class I>
HRESULT Offer(I* itf, void** ppv) {
    itf->AddRef();
    *ppv = itf;
    return S_OK;
}

std::u16string WideOf(const char16_t* text);
std::string Utf8Of(const std::u16string& text);
void CopyName(const std::u16string& name, char16_t* field, size_t units);

class FilterGraph;
class TimelineNode;
class Timeline;

// ---------------------------------------------------------------------------
// Filters

enum class FilterKind { Compressor, Writer, Mux, Colour, Grabber, FileSource, FrontEnd };

// What every filter of this layer knows; reached from an IBaseFilter with
// dynamic_cast (a filter made elsewhere has none).
class FilterCore {
  public:
    explicit FilterCore(FilterKind kind) : kind(kind) {}
    virtual ~FilterCore() = default;
    HRESULT FillInfo(FILTER_INFO* info) const;

    const FilterKind kind;
    std::u16string name;           // in the graph
    FilterGraph* graph = nullptr;  // the graph holding it (no reference)
};

FilterCore* CoreOf(IBaseFilter* filter);

class CompressorFilter final : public Object<IBaseFilter, IAMVideoCompression, IDMOWrapperFilter>,
                               public FilterCore {
  public:
    CompressorFilter(const VELDSCategoryEntry& entry);
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }
    HRESULT put_KeyFrameRate(long rate) override;
    HRESULT get_KeyFrameRate(long* rate) override;
    HRESULT put_Quality(double quality) override;
    HRESULT get_Quality(double* quality) override;
    HRESULT GetInfo(char16_t* version, int* versionBytes, char16_t* description,
                    int* descriptionBytes, long* defaultKeyFrameRate, long* defaultPFramesPerKey,
                    double* defaultQuality, long* capabilities) override;
    HRESULT Init(REFCLSID, REFCLSID) override { return S_OK; }

    uint32_t fourcc = 0;
    long keyFrameRate = -1;  // -1: the encoder's default
    double quality = -1.0;   // 0..1; negative: the default
    long caps = 0;
    bool dmo = false;
    std::u16string friendlyName;
};

class FileSinkFilter final : public Object<IBaseFilter, IFileSinkFilter>, public FilterCore {
  public:
    explicit FileSinkFilter(FilterKind kind) : FilterCore(kind) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }
    HRESULT SetFileName(LPCOLESTR fileName, const AM_MEDIA_TYPE* type) override;
    HRESULT GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* type) override;

    std::u16string fileName;
};

class PlainFilter final : public Object<IBaseFilter>, public FilterCore {
  public:
    explicit PlainFilter(FilterKind kind) : FilterCore(kind) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }
};

class SampleGrabberFilter final : public Object<IBaseFilter, ISampleGrabber>, public FilterCore {
  public:
    SampleGrabberFilter() : FilterCore(FilterKind::Grabber) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }
    HRESULT SetOneShot(BOOL oneShot) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override;
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT SetBufferSamples(BOOL buffer) override;
    HRESULT GetCurrentBuffer(long* size, long* buffer) override;

    CMediaType wanted;
    CMediaType connectedType;
    bool connected = false;
    bool oneShot = false;
    bool buffering = false;
    bool hasSample = false;
    std::vector<uint8_t> sample;
};

// The source of a playback chain: the file RenderFile opened.
class FileSourceFilter final : public Object<IBaseFilter>, public FilterCore {
  public:
    FileSourceFilter() : FilterCore(FilterKind::FileSource) {}
    ~FileSourceFilter() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }

    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    int width = 0;
    int height = 0;
    double fps = 0;
    int64_t frames = 0;
    REFERENCE_TIME duration = 0;
    REFERENCE_TIME timePerFrame = 0;
};

class FrontEndFilter;

// A timeline group's output; holds its front end.
class GroupPin final : public Object<IPin> {
  public:
    GroupPin(FrontEndFilter* owner, long group);
    ~GroupPin() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;

    FrontEndFilter* const owner;
    const long group;
};

// The render engine's source filter: plays the timeline's groups.
class FrontEndFilter final : public Object<IBaseFilter>, public FilterCore {
  public:
    explicit FrontEndFilter(IAMTimeline* timeline);
    ~FrontEndFilter() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override { return FillInfo(info); }

    IAMTimeline* timeline;  // referenced
};

// ---------------------------------------------------------------------------
// The filter graph

class FilterGraph final
    : public Object<IGraphBuilder, IMediaControl, IMediaEvent, IMediaSeeking, IVideoWindow> {
  public:
    FilterGraph() = default;
    ~FilterGraph() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;

    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override;
    HRESULT RemoveFilter(IBaseFilter* filter) override;
    HRESULT EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
    HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) override;

    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(long msTimeout, OAFilterState* state) override;

    HRESULT WaitForCompletion(long msTimeout, long* evCode) override;

    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                         DWORD stopFlags) override;
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT GetDuration(LONGLONG* duration) override;

    HRESULT put_AutoShow(long autoShow) override;
    HRESULT get_AutoShow(long* autoShow) override;
    HRESULT put_Visible(long visible) override;
    HRESULT get_Visible(long* visible) override;

    // A stream from a timeline group to a file-writing filter.
    struct Chain {
        GroupPin* pin = nullptr;            // referenced
        IBaseFilter* compressor = nullptr;  // referenced, may be null
        IBaseFilter* sink = nullptr;        // referenced
    };
    bool Holds(IBaseFilter* filter) const;
    // AddFilter and RemoveFilter without the fault check, for the layer's
    // own use.
    HRESULT Insert(IBaseFilter* filter, LPCWSTR name);
    HRESULT Take(IBaseFilter* filter);
    void AddChain(GroupPin* pin, IBaseFilter* compressor, IBaseFilter* sink);

  private:
    struct Entry {
        IBaseFilter* filter;  // referenced
        std::u16string name;
    };
    void DropChainsWith(IBaseFilter* filter);
    SampleGrabberFilter* Grabber() const;
    // Delivers the frame at the current position to the grabber.
    void DeliverFrame();

    std::vector<Entry> _filters;
    std::vector<Chain> _chains;
    FileSourceFilter* _source = nullptr;  // in _filters
    OAFilterState _state = State_Stopped;
    REFERENCE_TIME _position = 0;
    bool _completed = false;
    HRESULT _result = S_OK;
    long _autoShow = OATRUE;
    long _visible = OATRUE;
};

// ---------------------------------------------------------------------------
// The timeline

// Every kind of node in one class; QueryInterface offers what the node's
// type has (a group is also a composition, a track takes sources and
// transitions).
class TimelineNode final
    : public Object<IAMTimelineObj, IAMTimelineGroup, IAMTimelineComp, IAMTimelineTrack,
                    IAMTimelineSrc, IAMTimelineTransable, IAMTimelineTrans> {
  public:
    explicit TimelineNode(TIMELINE_MAJOR_TYPE type) : type(type) {}
    ~TimelineNode() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;

    HRESULT GetStartStop(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    HRESULT SetStartStop(REFERENCE_TIME start, REFERENCE_TIME stop) override;
    HRESULT GetTimelineType(TIMELINE_MAJOR_TYPE* type) override;
    HRESULT SetSubObjectGUID(GUID guid) override;
    HRESULT GetSubObjectGUID(GUID* guid) override;

    HRESULT SetMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT SetOutputFPS(double fps) override;
    HRESULT GetOutputFPS(double* fps) override;

    HRESULT VTrackInsBefore(IAMTimelineObj* track, long priority) override;
    HRESULT VTrackGetCount(long* count) override;

    HRESULT SrcAdd(IAMTimelineObj* source) override;
    HRESULT GetSourcesCount(long* count) override;

    HRESULT SetMediaTimes(REFERENCE_TIME start, REFERENCE_TIME stop) override;
    HRESULT GetMediaTimes(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    HRESULT SetMediaName(BSTR name) override;
    HRESULT GetMediaName(BSTR* name) override;
    HRESULT SetStretchMode(int mode) override;
    HRESULT GetStretchMode(int* mode) override;

    HRESULT TransAdd(IAMTimelineObj* transition) override;
    HRESULT TransGetCount(long* count) override;

    HRESULT SetSwapInputs(BOOL swap) override;
    HRESULT GetSwapInputs(BOOL* swap) override;

    const TIMELINE_MAJOR_TYPE type;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    REFERENCE_TIME mediaStart = 0;
    REFERENCE_TIME mediaStop = 0;
    bool mediaTimesSet = false;
    std::u16string mediaName;
    int stretch = RESIZEF_STRETCH;
    GUID subObject = GUID_NULL;
    CMediaType mediaType;
    double outputFps = 0;  // 0: from the sources
    bool swap = false;
    bool attached = false;                   // inside a group, track or timeline
    std::vector<TimelineNode*> tracks;       // referenced, lowest priority first
    std::vector<TimelineNode*> sources;      // referenced
    std::vector<TimelineNode*> transitions;  // referenced
};

class Timeline final : public Object<IAMTimeline> {
  public:
    ~Timeline() override;
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT CreateEmptyNode(IAMTimelineObj** obj, TIMELINE_MAJOR_TYPE type) override;
    HRESULT AddGroup(IAMTimelineObj* group) override;
    HRESULT GetGroupCount(long* count) override;
    HRESULT GetGroup(IAMTimelineObj** group, long index) override;
    HRESULT ValidateSourceNames(long flags, IMediaLocator* locator, LONG_PTR notifyEvent) override;
    HRESULT SetDefaultFPS(double fps) override;
    HRESULT GetDefaultFPS(double* fps) override;
    HRESULT GetDuration(REFERENCE_TIME* duration) override;

    std::vector<TimelineNode*> groups;  // referenced
    double defaultFps = 15.0;
};

// The node behind an interface of this layer's timeline, or null.
TimelineNode* NodeOf(IUnknown* node);

// The classes CoCreateInstance makes that live in their own files.
IUnknown* NewTimeline();
IUnknown* NewDeviceEnum();
IUnknown* NewRenderEngine();
IUnknown* NewCaptureGraphBuilder();

// Renders a timeline group through the compressor (a CompressorFilter, or
// null / another filter for no compression) into the file as AVI.
HRESULT RenderGroup(IAMTimeline* timeline, long group, IBaseFilter* compressor,
                    const std::u16string& fileName);

}  // namespace veldshow
