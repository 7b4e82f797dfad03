// The system device enumerator and the video compressor category: monikers
// that bind to compressor or writer filters and carry a property bag with
// the friendly name.
#include <mutex>

#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "host/VELString.h"

namespace veldshow {

namespace {

// Guards gInstalled and gInstalledEntries, which the three functions at the end of the file read
// and write together.
std::mutex gCategoryLock;
// Kept apart from the list because an installed empty list is a valid state: it makes the category
// empty, while false means that the list is built from the platform's compressors.
bool gInstalled = false;
std::vector<VELDSCategoryEntry> gInstalledEntries;

// Builds the default category anew on each call, in the order PreferredCompressors gives. Fields
// not set here keep the defaults of VELDSCategoryEntry.
std::vector<VELDSCategoryEntry> FfmpegEntries() {
    std::vector<VELDSCategoryEntry> entries;
    for (const velplatform::Compressor& c : velplatform::PreferredCompressors()) {
        VELDSCategoryEntry e;
        e.friendlyName = c.description;
        e.kind = VELDSCategoryEntry::Compressor;
        e.fourcc = c.fourcc;
        e.capabilities = c.temporal ? CompressionCaps_CanKeyFrame : 0;
        entries.push_back(e);
    }
    return entries;
}

// The converted text belongs to the local wide, so SysAllocString has to copy it before this
// returns. The caller owns the result, which is null when allocation fails.
BSTR NewBstr(const std::string& utf8) {
    VELUnicodeString wide(utf8.c_str());
    return SysAllocString(wide.ConvertToUCChar());
}

// Answers property reads from its own copy of the entry, so it stays usable after the moniker that
// made it is released.
class PropertyBag final : public Object<IPropertyBag> {
  public:
    explicit PropertyBag(const VELDSCategoryEntry& e) : _entry(e) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IPropertyBag)
            return Offer(static_cast<IPropertyBag*>(this), ppv);
        return E_NOINTERFACE;
    }
    // Property names are matched exactly, case included. On success the caller owns the string in
    // value and frees it with VariantClear.
    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override {
        (void)log;
        VELDS_FAULT("IPropertyBag::Read");
        if (!name || !value)
            return E_POINTER;
        const std::u16string key = name;
        if (key == u"FriendlyName") {
            // Frees a string left from an earlier read, so one variant can serve several reads.
            // The variant must therefore have gone through VariantInit before its first use here,
            // as a stray VT_BSTR tag would free a garbage pointer.
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = NewBstr(_entry.friendlyName);
            return value->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
        // Only a compressor with a nonzero code has this property; for a writer or a zero code the
        // read ends in E_INVALIDARG below.
        if (key == u"FccHandler" && _entry.kind == VELDSCategoryEntry::Compressor &&
            _entry.fourcc != 0) {
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = NewBstr(velplatform::FourccText(_entry.fourcc));
            return value->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
        return E_INVALIDARG;  // no such property
    }

  private:
    VELDSCategoryEntry _entry;
};

// Stands for one category entry. No filter exists until BindToObject, and each bind creates a
// separate one.
class Moniker final : public Object<IMoniker> {
  public:
    explicit Moniker(const VELDSCategoryEntry& e) : _entry(e) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMoniker)
            return Offer(static_cast<IMoniker*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT BindToObject(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) override {
        (void)ctx;
        (void)left;
        VELDS_FAULT("IMoniker::BindToObject");
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Lets an entry be listed, with its property bag readable, and still refuse to bind.
        if (_entry.bindFails)
            return E_FAIL;
        IBaseFilter* filter = nullptr;
        if (_entry.kind == VELDSCategoryEntry::Writer) {
            // A writer takes its filter name from the entry here, while a compressor filter
            // receives the whole entry.
            auto* w = new FileSinkFilter(FilterKind::Writer);
            VELUnicodeString wide(_entry.friendlyName.c_str());
            w->name = wide.ConvertToUCChar();
            filter = w;
        } else {
            filter = new CompressorFilter(_entry);
        }
        const HRESULT hr = filter->QueryInterface(riid, ppv);
        // Drops the reference held since new. After a successful query the caller's reference
        // keeps the filter alive; after a failed one this destroys it.
        filter->Release();
        return hr;
    }
    HRESULT BindToStorage(IBindCtx* ctx, IMoniker* left, REFIID riid, void** ppv) override {
        (void)ctx;
        (void)left;
        VELDS_FAULT("IMoniker::BindToStorage");
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Tested before the interface, so an entry without a bag gives E_FAIL whatever riid asks
        // for.
        if (!_entry.hasPropertyBag)
            return E_FAIL;
        if (riid != IID_IPropertyBag)
            return E_NOINTERFACE;
        *ppv = static_cast<IPropertyBag*>(new PropertyBag(_entry));
        return S_OK;
    }

  private:
    VELDSCategoryEntry _entry;
};

// Walks a private copy of the list, so installing or restoring the category during an enumeration
// does not affect it.
class MonikerEnum final : public Object<IEnumMoniker> {
  public:
    explicit MonikerEnum(std::vector<VELDSCategoryEntry> entries) : _entries(std::move(entries)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumMoniker)
            return Offer(static_cast<IEnumMoniker*>(this), ppv);
        return E_NOINTERFACE;
    }
    // Hands out new monikers, each owned by the caller. With three entries, Next(2) returns S_OK
    // with two, a second Next(2) returns S_FALSE with one, and a third returns S_FALSE with none.
    // A caller must therefore look at the fetched count before dropping an S_FALSE result.
    HRESULT Next(ULONG count, IMoniker** out, ULONG* fetched) override {
        VELDS_FAULT("IEnumMoniker::Next");
        if (!out)
            return E_POINTER;
        ULONG n = 0;
        while (n < count && _next < _entries.size()) {
            out[n++] = new Moniker(_entries[_next++]);
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        _next = 0;
        return S_OK;
    }

  private:
    std::vector<VELDSCategoryEntry> _entries;
    size_t _next = 0;
};

class DeviceEnum final : public Object<ICreateDevEnum> {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICreateDevEnum)
            return Offer(static_cast<ICreateDevEnum*>(this), ppv);
        return E_NOINTERFACE;
    }
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum, DWORD flags) override {
        (void)flags;
        VELDS_FAULT("ICreateDevEnum::CreateClassEnumerator");
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        // S_FALSE passes a SUCCEEDED test although *ppEnum is null, so callers must compare with
        // S_OK or check the pointer. An empty compressor list is answered the same way.
        if (category != CLSID_VideoCompressorCategory)
            return S_FALSE;  // nothing else here
        std::vector<VELDSCategoryEntry> entries = VELDSVideoCompressorCategory();
        if (entries.empty())
            return S_FALSE;
        *ppEnum = new MonikerEnum(std::move(entries));
        return S_OK;
    }
};

}  // namespace

// Serves as a maker in the class table of CoCreateInstance, which queries the wanted interface and
// then releases the reference created here.
IUnknown* NewDeviceEnum() {
    return static_cast<ICreateDevEnum*>(new DeviceEnum);
}

}  // namespace veldshow

// Replaces the whole list rather than adding to it, and stays in force until
// VELDSRestoreVideoCompressorCategory. Enumerators already handed out keep their old list.
void VELDSInstallVideoCompressorCategory(const std::vector<VELDSCategoryEntry>& entries) {
    std::lock_guard<std::mutex> guard(veldshow::gCategoryLock);
    veldshow::gInstalled = true;
    veldshow::gInstalledEntries = entries;
}

void VELDSRestoreVideoCompressorCategory() {
    std::lock_guard<std::mutex> guard(veldshow::gCategoryLock);
    veldshow::gInstalled = false;
    veldshow::gInstalledEntries.clear();
}

// Returns a copy made under the lock, so the caller can use it without locking. The inner block
// ends the lock before FfmpegEntries runs, which touches no shared state of this file.
std::vector<VELDSCategoryEntry> VELDSVideoCompressorCategory() {
    {
        std::lock_guard<std::mutex> guard(veldshow::gCategoryLock);
        if (veldshow::gInstalled)
            return veldshow::gInstalledEntries;
    }
    return veldshow::FfmpegEntries();
}
