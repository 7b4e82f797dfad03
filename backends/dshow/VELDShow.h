// The DirectShow and DirectShow Editing Services calls the DirectShow movie
// engine makes, as small C++ classes shaped after the platform's interfaces
// (reference counted, QueryInterface by interface identifier, HRESULT
// results) with FFmpeg behind them. There is no COM: CoCreateInstance is a
// table of the classes below, and "in-process server" is the only context.
//
// How an engine records: CoInitialize; CoCreateInstance(CLSID_AMTimeline)
// for an IAMTimeline; CreateEmptyNode for a group (SetMediaType with
// MEDIATYPE_Video), AddGroup; per frame a track (VTrackInsBefore on the
// group's IAMTimelineComp), a source (SetStartStop, SetMediaTimes,
// SetMediaName of a picture or movie file, SetStretchMode; SrcAdd) and from
// the second frame on a transition (SetSubObjectGUID(CLSID_DxtJpeg),
// SetStartStop, TransAdd); ValidateSourceNames. Then CLSID_RenderEngine:
// SetDynamicReconnectLevel, SetTimelineObject, ConnectFrontEnd,
// GetFilterGraph; CLSID_CaptureGraphBuilder2: SetFiltergraph, AddFilter of
// the compressor bound from the video compressor category,
// SetOutputFileName(&MEDIASUBTYPE_Avi, name, &mux, nullptr), for each group
// GetGroupOutputPin and RenderStream(nullptr, nullptr, pin, compressor, mux);
// then IMediaControl::Run, IMediaEvent::WaitForCompletion, Stop. The AVI
// file is complete when Run has returned: the group's frames, at the
// group's output rate (SetOutputFPS, or else the rate of the shortest
// source, e.g. 25 for 400,000-unit sources), are written through the
// compressor's FFmpeg encoder (key frames every put_KeyFrameRate frames) or
// uncompressed when no compressor sits in the stream.
//
// How an engine reads: CLSID_FilterGraph; AddFilter of CLSID_Colour and
// CLSID_SampleGrabber; ISampleGrabber::SetMediaType (RGB24), RenderFile,
// SetBufferSamples(TRUE), SetOneShot(TRUE); IMediaSeeking::SetPositions;
// Run; WaitForCompletion; GetConnectedMediaType (a VIDEOINFOHEADER with the
// size and AvgTimePerFrame); GetDuration. While the graph runs, each
// SetPositions delivers the frame shown at that time into the grabber;
// GetCurrentBuffer copies it out: 24-bit BGR rows padded to 4 bytes, bottom
// row first. Frames read forwards are decoded once each.
//
// The video compressor category (CLSID_SystemDeviceEnum,
// CreateClassEnumerator(CLSID_VideoCompressorCategory)) lists the preferred
// FFmpeg encoders (velplatform::PreferredCompressors, Motion-JPEG first)
// under their long names; a test installs its own entries with
// VELDSInstallVideoCompressorCategory.
//
// Every method can be made to fail through VELPlatformFaults under
// "Interface::Method" ("IMediaControl::Run"), the free functions under their
// names, and CoCreateInstance also as "CoCreateInstance(CLSID_Name)".
// GetVersionExW answers VELPlatformFaults' operating-system version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELPlatformResult.h"
#include "backends/vfw/VELVfw.h"

typedef int BOOL;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef int64_t REFERENCE_TIME;  // 100-nanosecond units
typedef intptr_t LONG_PTR;
typedef char16_t* BSTR;
typedef const char16_t* LPCWSTR;
typedef const char16_t* LPCOLESTR;
typedef char16_t* LPOLESTR;
typedef long OAFilterState;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr long OATRUE = -1;
constexpr long OAFALSE = 0;
constexpr long INFINITE = -1;  // 0xFFFFFFFF as a wait time

// ---------------------------------------------------------------------------
// Identifiers

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a == b;
}

extern const GUID GUID_NULL;

// Classes (the platform's published values).
extern const CLSID CLSID_FilterGraph;
extern const CLSID CLSID_AMTimeline;
extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_VideoCompressorCategory;
extern const CLSID CLSID_RenderEngine;
extern const CLSID CLSID_CaptureGraphBuilder2;
extern const CLSID CLSID_Colour;
extern const CLSID CLSID_SampleGrabber;
extern const CLSID CLSID_DxtJpeg;

// Media types and formats (the platform's published values).
extern const GUID MEDIATYPE_Video;
extern const GUID MEDIATYPE_Audio;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_RGB32;
extern const GUID MEDIASUBTYPE_Avi;
extern const GUID FORMAT_VideoInfo;

// Interfaces. Only their identity matters inside this layer.
extern const IID IID_IUnknown;
extern const IID IID_IPin;
extern const IID IID_IBaseFilter;
extern const IID IID_IEnumFilters;
extern const IID IID_IGraphBuilder;
extern const IID IID_IMediaControl;
extern const IID IID_IMediaEvent;
extern const IID IID_IMediaSeeking;
extern const IID IID_IVideoWindow;
extern const IID IID_ISampleGrabber;
extern const IID IID_ICreateDevEnum;
extern const IID IID_IEnumMoniker;
extern const IID IID_IMoniker;
extern const IID IID_IPropertyBag;
extern const IID IID_IDMOWrapperFilter;
extern const IID IID_IAMVideoCompression;
extern const IID IID_IFileSinkFilter;
extern const IID IID_ICaptureGraphBuilder2;
extern const IID IID_IRenderEngine;
extern const IID IID_IAMTimeline;
extern const IID IID_IAMTimelineObj;
extern const IID IID_IAMTimelineGroup;
extern const IID IID_IAMTimelineComp;
extern const IID IID_IAMTimelineTrack;
extern const IID IID_IAMTimelineSrc;
extern const IID IID_IAMTimelineTransable;
extern const IID IID_IAMTimelineTrans;

// ---------------------------------------------------------------------------
// Results

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT VELDS_E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
constexpr HRESULT VFW_E_NOT_CONNECTED = static_cast<HRESULT>(0x80040209u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = static_cast<HRESULT>(0x80040218u);
constexpr HRESULT VFW_E_WRONG_STATE = static_cast<HRESULT>(0x80040227u);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = static_cast<HRESULT>(0x8004022Fu);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = static_cast<HRESULT>(0x8004025Fu);

// IMediaEvent event codes.
constexpr long EC_COMPLETE = 0x01;
constexpr long EC_ERRORABORT = 0x03;

// Filter states.
constexpr OAFilterState State_Stopped = 0;
constexpr OAFilterState State_Paused = 1;
constexpr OAFilterState State_Running = 2;

// IMediaSeeking flags.
constexpr DWORD AM_SEEKING_NoPositioning = 0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 1;
constexpr DWORD AM_SEEKING_RelativePositioning = 2;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 3;

// CoCreateInstance contexts.
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// IAMVideoCompression capabilities.
constexpr long CompressionCaps_CanQuality = 1;
constexpr long CompressionCaps_CanCrunch = 2;
constexpr long CompressionCaps_CanKeyFrame = 4;
constexpr long CompressionCaps_CanBFrame = 8;
constexpr long CompressionCaps_CanWindow = 0x10;

// Timeline node types.
enum TIMELINE_MAJOR_TYPE {
    TIMELINE_MAJOR_TYPE_COMPOSITE = 1,
    TIMELINE_MAJOR_TYPE_TRACK = 2,
    TIMELINE_MAJOR_TYPE_SOURCE = 4,
    TIMELINE_MAJOR_TYPE_TRANSITION = 8,
    TIMELINE_MAJOR_TYPE_EFFECT = 16,
    TIMELINE_MAJOR_TYPE_GROUP = 128
};

// How a source picture fills the group's frame.
constexpr int RESIZEF_STRETCH = 1;                          // to the frame size
constexpr int RESIZEF_PRESERVEASPECTRATIO = 2;              // fitted inside, black bars
constexpr int RESIZEF_CROP = 3;                             // unscaled, centred, cut
constexpr int RESIZEF_PRESERVEASPECTRATIO_NOLETTERBOX = 4;  // covering, cut

// ValidateSourceNames flags.
constexpr long SFN_VALIDATEF_CHECK = 0x01;
constexpr long SFN_VALIDATEF_POPUP = 0x02;
constexpr long SFN_VALIDATEF_TELLME = 0x04;
constexpr long SFN_VALIDATEF_REPLACE = 0x08;

// Render engine reconnection levels.
constexpr long CONNECTF_DYNAMIC_NONE = 0;
constexpr long CONNECTF_DYNAMIC_SOURCES = 1;
constexpr long CONNECTF_DYNAMIC_EFFECTS = 2;

// ---------------------------------------------------------------------------
// Records

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    class IUnknown* pUnk;
    ULONG cbFormat;
    uint8_t* pbFormat;  // CoTaskMemAlloc'd
};

struct VIDEOINFOHEADER {
    VELRECT rcSource;
    VELRECT rcTarget;
    uint32_t dwBitRate;
    uint32_t dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88, "VIDEOINFOHEADER is 88 bytes");

// The base-class library's media type: zeroed at construction, its format
// block freed at destruction.
class CMediaType : public AM_MEDIA_TYPE {
  public:
    CMediaType();
    CMediaType(const CMediaType& other);
    CMediaType& operator=(const CMediaType& other);
    ~CMediaType();
    void SetType(const GUID* type) { majortype = *type; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    void SetFormatType(const GUID* type) { formattype = *type; }
    // A zeroed format block of the size (the old one freed); null on failure.
    uint8_t* AllocFormatBuffer(ULONG length);
    BOOL SetFormat(const uint8_t* format, ULONG length);
};

// Frees the format block and releases pUnk; the record stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// A deep copy into *target (which must hold no format block).
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* block);

BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
unsigned SysStringLen(BSTR text);

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_BSTR = 8;

struct VARIANT {
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int32_t lVal;
        int64_t llVal;
        double dblVal;
        BSTR bstrVal;
    };
};
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// The operating-system version record (284 bytes).
struct OSVERSIONINFOEXW {
    uint32_t dwOSVersionInfoSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW is 284 bytes");
constexpr uint8_t VER_NT_WORKSTATION = 1;
constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
constexpr uint8_t VER_NT_SERVER = 3;

// Fills the record, whose size field must be 284 (or 276, the record
// without its last six fields); 0 on failure.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

// ---------------------------------------------------------------------------
// COM

HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID rclsid, class IUnknown* pUnkOuter, DWORD dwClsContext,
                         REFIID riid, void** ppv);

// ---------------------------------------------------------------------------
// Interfaces

class IUnknown {
  public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    virtual ~IUnknown() = default;
};

class IBindCtx;
class IErrorLog;
class IMediaLocator;
class IGraphBuilder;
class IAMTimeline;
class IAMTimelineObj;

class IPin : public IUnknown {};

struct FILTER_INFO {
    char16_t achName[128];
    IGraphBuilder* pGraph;  // referenced; null outside a graph
};

class IBaseFilter : public IUnknown {
  public:
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
};

class IEnumFilters : public IUnknown {
  public:
    virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
};

class IGraphBuilder : public IUnknown {
  public:
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    // Builds a playback chain for the file into the graph's sample grabber
    // (or a renderer that shows nothing when there is none).
    virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
};

class IMediaControl : public IUnknown {
  public:
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(long msTimeout, OAFilterState* state) = 0;
};

class IMediaEvent : public IUnknown {
  public:
    // S_OK and EC_COMPLETE once the running graph has finished; the failure
    // and EC_ERRORABORT when it failed; VFW_E_WRONG_STATE when not running.
    virtual HRESULT WaitForCompletion(long msTimeout, long* evCode) = 0;
};

class IMediaSeeking : public IUnknown {
  public:
    virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                 DWORD stopFlags) = 0;
    virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
    virtual HRESULT GetDuration(LONGLONG* duration) = 0;
};

class IVideoWindow : public IUnknown {
  public:
    virtual HRESULT put_AutoShow(long autoShow) = 0;
    virtual HRESULT get_AutoShow(long* autoShow) = 0;
    virtual HRESULT put_Visible(long visible) = 0;
    virtual HRESULT get_Visible(long* visible) = 0;
};

class ISampleGrabber : public IUnknown {
  public:
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
    // With a null buffer, the size of the current sample; else copies it
    // (E_OUTOFMEMORY when *size is too small). VFW_E_WRONG_STATE before the
    // first sample.
    virtual HRESULT GetCurrentBuffer(long* size, long* buffer) = 0;
};

class IMoniker : public IUnknown {
  public:
    virtual HRESULT BindToObject(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) = 0;
    virtual HRESULT BindToStorage(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) = 0;
};

class IEnumMoniker : public IUnknown {
  public:
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;
};

class ICreateDevEnum : public IUnknown {
  public:
    // S_OK and an enumerator, or S_FALSE and null for an empty category.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum,
                                          DWORD flags) = 0;
};

class IPropertyBag : public IUnknown {
  public:
    // "FriendlyName" (VT_BSTR) and, for compressors, "FccHandler" (VT_BSTR).
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
};

class IDMOWrapperFilter : public IUnknown {
  public:
    virtual HRESULT Init(REFCLSID dmo, REFCLSID category) = 0;
};

class IAMVideoCompression : public IUnknown {
  public:
    virtual HRESULT put_KeyFrameRate(long rate) = 0;
    virtual HRESULT get_KeyFrameRate(long* rate) = 0;
    virtual HRESULT put_Quality(double quality) = 0;
    virtual HRESULT get_Quality(double* quality) = 0;
    virtual HRESULT GetInfo(char16_t* version, int* versionBytes, char16_t* description,
                            int* descriptionBytes, long* defaultKeyFrameRate,
                            long* defaultPFramesPerKey, double* defaultQuality,
                            long* capabilities) = 0;
};

class IFileSinkFilter : public IUnknown {
  public:
    virtual HRESULT SetFileName(LPCOLESTR fileName, const AM_MEDIA_TYPE* type) = 0;
    // *fileName is CoTaskMemAlloc'd.
    virtual HRESULT GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* type) = 0;
};

class ICaptureGraphBuilder2 : public IUnknown {
  public:
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    // Adds an AVI multiplexer writing the file (MEDIASUBTYPE_Avi only).
    virtual HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** mux,
                                      IFileSinkFilter** sink) = 0;
    // Connects a timeline group's output pin through the compressor (or
    // none) to a file-writing filter; all filters must be in the graph.
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                 IBaseFilter* compressor, IBaseFilter* renderer) = 0;
};

class IRenderEngine : public IUnknown {
  public:
    virtual HRESULT SetTimelineObject(IAMTimeline* timeline) = 0;
    virtual HRESULT GetTimelineObject(IAMTimeline** timeline) = 0;
    virtual HRESULT SetDynamicReconnectLevel(long level) = 0;
    virtual HRESULT ConnectFrontEnd() = 0;
    virtual HRESULT GetFilterGraph(IGraphBuilder** graph) = 0;
    virtual HRESULT GetGroupOutputPin(long group, IPin** pin) = 0;
    virtual HRESULT ScrapIt() = 0;
};

class IAMTimeline : public IUnknown {
  public:
    virtual HRESULT CreateEmptyNode(IAMTimelineObj** obj, TIMELINE_MAJOR_TYPE type) = 0;
    virtual HRESULT AddGroup(IAMTimelineObj* group) = 0;
    virtual HRESULT GetGroupCount(long* count) = 0;
    virtual HRESULT GetGroup(IAMTimelineObj** group, long index) = 0;
    // S_OK when every source's media name names a readable file, S_FALSE
    // when some do not (they render black); there is no dialog to pop up.
    virtual HRESULT ValidateSourceNames(long flags, IMediaLocator* locator,
                                        LONG_PTR notifyEvent) = 0;
    virtual HRESULT SetDefaultFPS(double fps) = 0;
    virtual HRESULT GetDefaultFPS(double* fps) = 0;
    virtual HRESULT GetDuration(REFERENCE_TIME* duration) = 0;
};

class IAMTimelineObj : public IUnknown {
  public:
    virtual HRESULT GetStartStop(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    virtual HRESULT SetStartStop(REFERENCE_TIME start, REFERENCE_TIME stop) = 0;
    virtual HRESULT GetTimelineType(TIMELINE_MAJOR_TYPE* type) = 0;
    virtual HRESULT SetSubObjectGUID(GUID guid) = 0;
    virtual HRESULT GetSubObjectGUID(GUID* guid) = 0;
};

class IAMTimelineGroup : public IUnknown {
  public:
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetOutputFPS(double fps) = 0;
    virtual HRESULT GetOutputFPS(double* fps) = 0;
};

class IAMTimelineComp : public IUnknown {
  public:
    // Priority -1 puts the track after (above) all others.
    virtual HRESULT VTrackInsBefore(IAMTimelineObj* track, long priority) = 0;
    virtual HRESULT VTrackGetCount(long* count) = 0;
};

class IAMTimelineTrack : public IUnknown {
  public:
    virtual HRESULT SrcAdd(IAMTimelineObj* source) = 0;
    virtual HRESULT GetSourcesCount(long* count) = 0;
};

class IAMTimelineSrc : public IUnknown {
  public:
    virtual HRESULT SetMediaTimes(REFERENCE_TIME start, REFERENCE_TIME stop) = 0;
    virtual HRESULT GetMediaTimes(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    virtual HRESULT SetMediaName(BSTR name) = 0;
    virtual HRESULT GetMediaName(BSTR* name) = 0;  // SysFreeString it
    virtual HRESULT SetStretchMode(int mode) = 0;
    virtual HRESULT GetStretchMode(int* mode) = 0;
};

class IAMTimelineTransable : public IUnknown {
  public:
    virtual HRESULT TransAdd(IAMTimelineObj* transition) = 0;
    virtual HRESULT TransGetCount(long* count) = 0;
};

// A transition wipes from the tracks beneath to its own track over its span
// (CLSID_DxtJpeg: left to right); where its track has no source, what is
// beneath shows through.
class IAMTimelineTrans : public IUnknown {
  public:
    virtual HRESULT SetSwapInputs(BOOL swap) = 0;
    virtual HRESULT GetSwapInputs(BOOL* swap) = 0;
};

// ---------------------------------------------------------------------------
// The video compressor category

struct VELDSCategoryEntry {
    enum Kind { Compressor, Writer };
    std::string friendlyName;  // UTF-8
    Kind kind = Compressor;
    // Compressor: the code of the FFmpeg compressor behind it ("DIB " or 0:
    // frames pass uncompressed).
    uint32_t fourcc = 0;
    bool dmoWrapper = false;     // answers IDMOWrapperFilter
    long capabilities = -1;      // IAMVideoCompression::GetInfo; -1: from the encoder
    bool hasPropertyBag = true;  // false: BindToStorage fails
    bool bindFails = false;      // true: BindToObject fails
};

// Replaces the category's entries, in enumeration order, until restored.
void VELDSInstallVideoCompressorCategory(const std::vector<VELDSCategoryEntry>& entries);
// Back to FFmpeg's encoders.
void VELDSRestoreVideoCompressorCategory();
// The entries the category lists now.
std::vector<VELDSCategoryEntry> VELDSVideoCompressorCategory();
