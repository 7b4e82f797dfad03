// Identifiers, media types, strings, variants, the version query and the
// object table behind CoCreateInstance.
#include <cstdlib>
#include <cstring>

#include "backends/dshow/VELDShowObjects.h"
#include "host/VELString.h"

// Comparing raw bytes works because the fields of a GUID, 4 + 2 + 2 + 8 bytes, fill its 16 bytes
// without padding.
bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

const CLSID CLSID_FilterGraph = {
    0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const CLSID CLSID_AMTimeline = {
    0x78530B75, 0x61F9, 0x11D2, {0x8C, 0xAD, 0x00, 0xA0, 0x24, 0x58, 0x09, 0x02}};
const CLSID CLSID_SystemDeviceEnum = {
    0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// Names a category to pass to CreateClassEnumerator, not a class: it has no row in the table of
// CoCreateInstance.
const CLSID CLSID_VideoCompressorCategory = {
    0x33D9A760, 0x90C8, 0x11D0, {0xBD, 0x43, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const CLSID CLSID_RenderEngine = {
    0x64D8A8E0, 0x80A2, 0x11D2, {0x8C, 0xF3, 0x00, 0xA0, 0xC9, 0x44, 0x1E, 0x20}};
const CLSID CLSID_CaptureGraphBuilder2 = {
    0xBF87B6E1, 0x8C27, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
const CLSID CLSID_Colour = {
    0x1643E180, 0x90F5, 0x11CE, {0x97, 0xD5, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const CLSID CLSID_SampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// Has no row in the table of CoCreateInstance either, so creating it directly gives
// REGDB_E_CLASSNOTREG.
const CLSID CLSID_DxtJpeg = {
    0xDE75D012, 0x7A65, 0x11D2, {0x8C, 0xEA, 0x00, 0xA0, 0xC9, 0x44, 0x1E, 0x20}};

const GUID MEDIATYPE_Video = {
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID MEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID MEDIASUBTYPE_RGB24 = {
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID MEDIASUBTYPE_RGB32 = {
    0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID MEDIASUBTYPE_Avi = {
    0xE436EB88, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const GUID FORMAT_VideoInfo = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// This layer's interface identifiers: "VELD" and a running number.
#define VELDS_IID(n)                                    \
    {                                                   \
        0x56454C44, 0x5331, static_cast<uint16_t>(n), { \
            0x8E, 0x2B, 0x4C, 0x61, 0x79, 0x65, 0x72, n \
        }                                               \
    }
// The number goes into both the third field and the last byte, so it must fit in 8 bits. It must
// also be unique: two interfaces with the same number would compare equal, and QueryInterface
// could hand out a pointer of the wrong type.
const IID IID_IUnknown = VELDS_IID(0);
const IID IID_IPin = VELDS_IID(1);
const IID IID_IBaseFilter = VELDS_IID(2);
const IID IID_IEnumFilters = VELDS_IID(3);
const IID IID_IGraphBuilder = VELDS_IID(4);
const IID IID_IMediaControl = VELDS_IID(5);
const IID IID_IMediaEvent = VELDS_IID(6);
const IID IID_IMediaSeeking = VELDS_IID(7);
const IID IID_IVideoWindow = VELDS_IID(8);
const IID IID_ISampleGrabber = VELDS_IID(9);
const IID IID_ICreateDevEnum = VELDS_IID(10);
const IID IID_IEnumMoniker = VELDS_IID(11);
const IID IID_IMoniker = VELDS_IID(12);
const IID IID_IPropertyBag = VELDS_IID(13);
const IID IID_IDMOWrapperFilter = VELDS_IID(14);
const IID IID_IAMVideoCompression = VELDS_IID(15);
const IID IID_IFileSinkFilter = VELDS_IID(16);
const IID IID_ICaptureGraphBuilder2 = VELDS_IID(17);
const IID IID_IRenderEngine = VELDS_IID(18);
const IID IID_IAMTimeline = VELDS_IID(19);
const IID IID_IAMTimelineObj = VELDS_IID(20);
const IID IID_IAMTimelineGroup = VELDS_IID(21);
const IID IID_IAMTimelineComp = VELDS_IID(22);
const IID IID_IAMTimelineTrack = VELDS_IID(23);
const IID IID_IAMTimelineSrc = VELDS_IID(24);
const IID IID_IAMTimelineTransable = VELDS_IID(25);
const IID IID_IAMTimelineTrans = VELDS_IID(26);
#undef VELDS_IID

// ---------------------------------------------------------------------------
// Memory, media types, strings, variants

void* CoTaskMemAlloc(size_t bytes) {
    // malloc(0) may return null, which callers here take for lack of memory. Asking for at least
    // one byte keeps null as a sign of failure only.
    return std::malloc(bytes ? bytes : 1);
}

void CoTaskMemFree(void* block) {
    std::free(block);
}

// Clears just the AM_MEDIA_TYPE part. The null pbFormat and pUnk matter, since AllocFormatBuffer
// and FreeMediaType release whatever these hold.
CMediaType::CMediaType() {
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    bFixedSizeSamples = TRUE;
    lSampleSize = 1;
}

CMediaType::CMediaType(const CMediaType& other) : CMediaType() {
    CopyMediaType(this, &other);
}

CMediaType& CMediaType::operator=(const CMediaType& other) {
    // Without this test, self-assignment would free the format block before copying from it.
    if (this != &other) {
        FreeMediaType(*this);
        CopyMediaType(this, &other);
    }
    return *this;
}

CMediaType::~CMediaType() {
    FreeMediaType(*this);
}

// Frees the old block first, so pointers into the earlier format are dead after this call, even if
// it fails. The new block is zeroed, and cbFormat is 0 whenever pbFormat is null.
uint8_t* CMediaType::AllocFormatBuffer(ULONG length) {
    CoTaskMemFree(pbFormat);
    pbFormat = static_cast<uint8_t*>(CoTaskMemAlloc(length));
    cbFormat = pbFormat ? length : 0;
    if (pbFormat)
        std::memset(pbFormat, 0, length);
    return pbFormat;
}

// A length of 0 succeeds, because CoTaskMemAlloc still returns a block; format is then not read
// and may be null.
BOOL CMediaType::SetFormat(const uint8_t* format, ULONG length) {
    if (!AllocFormatBuffer(length))
        return FALSE;
    if (length)
        std::memcpy(pbFormat, format, length);
    return TRUE;
}

// Releases what the structure holds but not the structure itself. Nulling the pointers makes a
// second call harmless, which matters when the destructor follows an explicit call.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
    CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// Gives target its own copy of the format block but shares pUnk, adding a reference. What target
// held before is overwritten without being released, so free it first, as operator= does.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (!target || !source)
        return E_POINTER;
    *target = *source;
    // The assignment above left both structures pointing at the source's block. Clearing the
    // pointer at once means a failed allocation cannot leave target to free memory it does not
    // own.
    target->pbFormat = nullptr;
    target->cbFormat = 0;
    if (source->cbFormat && source->pbFormat) {
        target->pbFormat = static_cast<uint8_t*>(CoTaskMemAlloc(source->cbFormat));
        if (!target->pbFormat)
            return E_OUTOFMEMORY;
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
        target->cbFormat = source->cbFormat;
    }
    if (target->pUnk)
        target->pUnk->AddRef();
    return S_OK;
}

// A BSTR is preceded by its length in bytes, as the platform lays it out.
BSTR SysAllocString(const char16_t* text) {
    // The result points just past the length prefix, not at the start of the allocated block, so
    // it must be released with SysFreeString and not with free or CoTaskMemFree.
    if (!text)
        return nullptr;
    size_t n = 0;
    while (text[n])
        ++n;
    auto* block =
        static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (n + 1) * sizeof(char16_t)));
    if (!block)
        return nullptr;
    // The prefix counts bytes without the terminator. For "abc", n is 3: the block takes 4 + 8 =
    // 12 bytes, the prefix holds 6, and SysStringLen returns 6 / 2 = 3.
    block[0] = static_cast<uint32_t>(n * sizeof(char16_t));
    auto* chars = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(chars, text, (n + 1) * sizeof(char16_t));
    return chars;
}

// Steps back over the 4-byte prefix to the address malloc returned. Only strings from
// SysAllocString, or null, may come here.
void SysFreeString(BSTR text) {
    if (text)
        std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

// Reads the prefix instead of scanning, so it is meaningful only for a real BSTR and not for a
// plain char16_t array.
unsigned SysStringLen(BSTR text) {
    return text ? reinterpret_cast<uint32_t*>(text)[-1] / sizeof(char16_t) : 0;
}

// Overwrites without freeing, so it suits fresh storage; a variant that may hold a string needs
// VariantClear.
void VariantInit(VARIANT* v) {
    std::memset(v, 0, sizeof(*v));
}

// Reads vt to decide whether to free, so the variant must have been initialised. Afterwards it is
// all zero and can be cleared again or reused.
HRESULT VariantClear(VARIANT* v) {
    if (!v)
        return E_POINTER;
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

// ---------------------------------------------------------------------------
// The version query

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
    int32_t ignored = 0;
    if (VELPlatformFaults::Fails("GetVersionExW", &ignored) || !info)
        return FALSE;
    constexpr uint32_t kShortRecord = 276;  // without the service pack and product fields
    // The caller must set this field before the call, as it tells which of the two record layouts
    // the buffer has; another size is refused with nothing written.
    const uint32_t size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOEXW) && size != kShortRecord)
        return FALSE;
    uint32_t major = 0, minor = 0, build = 0;
    uint8_t product = 0;
    VELPlatformFaults::OperatingSystemVersion(&major, &minor, &build, &product);
    // Keeps the size field and clears only as far as the caller declared: for the short record
    // that is 276 - 4 = 272 bytes, so nothing past its buffer is touched.
    std::memset(reinterpret_cast<uint8_t*>(info) + sizeof(uint32_t), 0, size - sizeof(uint32_t));
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = 2;  // the NT family
    // The short record ends before this field, so writing it there would run over the caller's
    // memory.
    if (size == sizeof(OSVERSIONINFOEXW))
        info->wProductType = product;
    return TRUE;
}

// ---------------------------------------------------------------------------
// COM

namespace {
// Counted per thread: initialising on one thread does not let another call CoCreateInstance.
thread_local int tComInitCount = 0;
}  // namespace

HRESULT CoInitialize(void* reserved) {
    (void)reserved;
    VELDS_FAULT("CoInitialize");
    // The first call on a thread returns S_OK and nested ones S_FALSE. Both raise the count, so
    // each needs its own CoUninitialize.
    return tComInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    int32_t ignored = 0;
    if (VELPlatformFaults::Fails("CoUninitialize", &ignored))
        return;
    // Stops at zero on surplus calls. A count of -1 would make the next CoInitialize bring it only
    // to 0, and CoCreateInstance would still refuse.
    if (tComInitCount > 0)
        --tComInitCount;
}

// Looks the class up in a fixed table, makes the object and asks it for riid. *ppv is null on the
// failures after the first check, and on success the caller owns one reference.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // One creatable class: its identifier, the fault name checked for it, and a function returning
    // a new object with one reference.
    struct Class {
        const CLSID* id;
        const char* fault;
        IUnknown* (*make)();
    };
    // A class becomes creatable by getting a row here. The casts name one interface because
    // converting straight to IUnknown* is ambiguous in a class that inherits it through several.
    static const Class kClasses[] = {
        {&CLSID_FilterGraph, "CoCreateInstance(CLSID_FilterGraph)",
         []() -> IUnknown* { return static_cast<IGraphBuilder*>(new veldshow::FilterGraph); }},
        {&CLSID_AMTimeline, "CoCreateInstance(CLSID_AMTimeline)", veldshow::NewTimeline},
        {&CLSID_SystemDeviceEnum, "CoCreateInstance(CLSID_SystemDeviceEnum)",
         veldshow::NewDeviceEnum},
        {&CLSID_RenderEngine, "CoCreateInstance(CLSID_RenderEngine)", veldshow::NewRenderEngine},
        {&CLSID_CaptureGraphBuilder2, "CoCreateInstance(CLSID_CaptureGraphBuilder2)",
         veldshow::NewCaptureGraphBuilder},
        {&CLSID_Colour, "CoCreateInstance(CLSID_Colour)",
         []() -> IUnknown* {
             auto* f = new veldshow::PlainFilter(veldshow::FilterKind::Colour);
             f->name = u"Color Space Converter";
             return static_cast<IBaseFilter*>(f);
         }},
        {&CLSID_SampleGrabber, "CoCreateInstance(CLSID_SampleGrabber)",
         []() -> IUnknown* {
             return static_cast<IBaseFilter*>(new veldshow::SampleGrabberFilter);
         }},
    };
    // The general fault is checked before the lookup and the class's own after it, both ahead of
    // the argument and initialisation checks below.
    VELDS_FAULT("CoCreateInstance");
    const Class* found = nullptr;
    for (const Class& c : kClasses) {
        if (*c.id == rclsid)
            found = &c;
    }
    if (found)
        VELDS_FAULT(found->fault);
    if (tComInitCount == 0)
        return CO_E_NOTINITIALIZED;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    // Other context bits may be set as well; only the in-process bit is required.
    if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (!found)
        return REGDB_E_CLASSNOTREG;
    IUnknown* object = found->make();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    // Gives up the maker's reference. If the query failed, this was the last one and the object is
    // destroyed.
    object->Release();
    return hr;
}

// ---------------------------------------------------------------------------
// Helpers of the layer

namespace veldshow {

std::u16string WideOf(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}

// The text is passed on as a null-terminated string, so anything after an embedded null is lost.
std::string Utf8Of(const std::u16string& text) {
    VELUnicodeString s;
    s.BuildFromWChar(text.c_str());
    return s.str();
}

// Fills a fixed field, cutting long names without notice and zeroing the rest. With units 4,
// "Video" becomes "Vid" plus a terminator; with units 0 nothing is written. The limit counts
// UTF-16 units, so a cut can split a surrogate pair.
void CopyName(const std::u16string& name, char16_t* field, size_t units) {
    size_t i = 0;
    for (; i + 1 < units && i < name.size(); ++i)
        field[i] = name[i];
    for (; i < units; ++i)
        field[i] = 0;
}

}  // namespace veldshow
