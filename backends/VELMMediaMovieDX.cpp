#include "backends/VELMMediaMovieDX.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/dshow/VELDShow.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "backends/vfw/VELVfwInternal.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaVideoParameters.h"
#include "util/VELMMediaFrameRate.h"
#include "util/VELMMediaPixelConversions.h"
#include "util/VELMMediaPixelKernels.h"
#include "util/VELMMediaThreadPool.h"

std::atomic<int> velseams::g_directShowOperatingSystemAnswer{0};

namespace {

// ---------------------------------------------------------------------------
// Staged bitmap files

// "BM" file header (14 bytes), then the BITMAPINFOHEADER (40), then the rows.
constexpr uint32_t kBitmapFileHeaderBytes = 14;
constexpr uint32_t kBitmapInfoHeaderBytes = 40;
constexpr uint32_t kBitmapPixelOffset = kBitmapFileHeaderBytes + kBitmapInfoHeaderBytes;
static_assert(kBitmapPixelOffset == 54, "staged bitmaps put their pixels at offset 54");
static_assert(sizeof(BITMAPINFOHEADER) == kBitmapInfoHeaderBytes, "BITMAPINFOHEADER is 40 bytes");
constexpr uint16_t kBitmapPlanes = 1;
constexpr uint16_t kBitmapBitsPerPixel = 24;

const char kStagedPrefix[] = "test_";
const char kStagedSuffix[] = ".bmp";
// mkdtemp fills in the X's. "locked": a directory of this name is held by
// its recording for as long as the recording uses it (see
// RemoveAbandonedStagingDirectories); directories of earlier versions
// ("VELMMediaMovieDX-XXXXXX", never locked) are therefore never taken for
// abandoned ones.
const char kStagingTemplate[] = "VELMMediaMovieDX-locked-XXXXXX";

void PutLE16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void PutLE32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    int32_t fault = 0;
    if (VELPlatformFaults::Fails("write", &fault)) {
        errno = fault;
        return false;
    }
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes a staged bitmap in its three pieces: file header, info header, and
// the DIB rows as given (bottom row first, each row a multiple of 4 bytes).
// The file is created exclusively and never through a symbolic link. 0, or
// the errno of the step that failed (a partly written file is removed).
// Creates the staged file: its descriptor, or -1 with *error set.
int OpenStagedBitmap(const char* path, int* error) {
    int32_t fault = 0;
    if (VELPlatformFaults::Fails("open", &fault)) {
        *error = fault;
        return -1;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        *error = errno;
    return fd;
}

// Writes the bitmap into the file just created and closes it.
int WriteStagedBitmapTo(int fd, const char* path, const unsigned char* dib, int width, int height,
                        int dibBytes) {
    unsigned char file[kBitmapFileHeaderBytes];
    file[0] = 'B';                                                            // type
    file[1] = 'M';                                                            //
    PutLE32(file + 2, kBitmapPixelOffset + static_cast<uint32_t>(dibBytes));  // file size
    PutLE32(file + 6, 0);                                                     // reserved
    PutLE32(file + 10, kBitmapPixelOffset);  // offset of the pixels

    unsigned char info[kBitmapInfoHeaderBytes];
    PutLE32(info + 0, kBitmapInfoHeaderBytes);         // biSize
    PutLE32(info + 4, static_cast<uint32_t>(width));   // biWidth
    PutLE32(info + 8, static_cast<uint32_t>(height));  // biHeight: positive, bottom row first
    PutLE16(info + 12, kBitmapPlanes);                 // biPlanes
    PutLE16(info + 14, kBitmapBitsPerPixel);           // biBitCount
    PutLE32(info + 16, BI_RGB);                        // biCompression
    PutLE32(info + 20, 0);                             // biSizeImage
    PutLE32(info + 24, 0);                             // biXPelsPerMeter
    PutLE32(info + 28, 0);                             // biYPelsPerMeter
    PutLE32(info + 32, 0);                             // biClrUsed
    PutLE32(info + 36, 0);                             // biClrImportant

    int error = 0;
    if (!WriteAll(fd, file, sizeof file) || !WriteAll(fd, info, sizeof info) ||
        !WriteAll(fd, dib, static_cast<size_t>(dibBytes)))
        error = errno;
    // Some file systems tell of a full disk only at the close.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        ::unlink(path);
    return error;
}

int WriteStagedBitmap(const char* path, const unsigned char* dib, int width, int height,
                      int dibBytes) {
    int error = 0;
    const int fd = OpenStagedBitmap(path, &error);
    if (fd < 0)
        return error;
    return WriteStagedBitmapTo(fd, path, dib, width, height, dibBytes);
}

// What staging a frame keeps from frame to frame on one thread: the
// pictures it is scaled through, the room of the scaling, the BGR rows.
struct StagingScratch {
    std::vector<unsigned char> fitted;
    std::vector<unsigned char> reduced;
    std::vector<float> rows;
    std::vector<unsigned char> dib;
};

// `from` (RGBA, width x height) scaled into `into` at the size given, as
// CreateZoomedImage scales it; false when it cannot be.
bool ZoomFrame(const unsigned char* from, int width, int height, std::vector<unsigned char>* into,
               int toWidth, int toHeight, std::vector<float>* rows) {
    into->resize(static_cast<size_t>(toWidth) * static_cast<size_t>(toHeight) * 4);
    VELPixelImage source(width, height, VELPixelImage::FormatRGBA, const_cast<unsigned char*>(from),
                         VELPixelImage::CallerOwns);
    VELPixelImage target(toWidth, toHeight, VELPixelImage::FormatRGBA, into->data(),
                         VELPixelImage::CallerOwns);
    return source.ZoomInto(&target, rows) == 0;
}

// The frame as it is staged: the caller's RGBA fitted to the track size,
// then reduced to the staging size when larger (each step skipped when it
// cannot be made), as 24-bit BGR rows in scratch->dib. 0, or the errno.
int StagedRows(const unsigned char* pixels, int width, int height, int trackWidth, int trackHeight,
               StagingScratch* scratch, int* frameWidth, int* frameHeight) {
    const unsigned char* at = pixels;
    int w = width, h = height;
    if ((w != trackWidth || h != trackHeight) &&
        ZoomFrame(at, w, h, &scratch->fitted, trackWidth, trackHeight, &scratch->rows)) {
        at = scratch->fitted.data();
        w = trackWidth;
        h = trackHeight;
    }
    constexpr int kMaxWidth = VELMMediaMovieDX::kStageMaxWidth;
    constexpr int kMaxHeight = VELMMediaMovieDX::kStageMaxHeight;
    if ((trackWidth > kMaxWidth || trackHeight > kMaxHeight) &&
        ZoomFrame(at, w, h, &scratch->reduced, kMaxWidth, kMaxHeight, &scratch->rows)) {
        at = scratch->reduced.data();
        w = kMaxWidth;
        h = kMaxHeight;
    }
    // Rows of a multiple of 8 pixels have no pad; others are padded to 4.
    const size_t row = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    scratch->dib.resize(row * static_cast<size_t>(h));
    velm_pixels::RGBAToBGRRowsBest()(at, scratch->dib.data(), static_cast<size_t>(w),
                                     static_cast<size_t>(h), row - static_cast<size_t>(w) * 3);
    *frameWidth = w;
    *frameHeight = h;
    return 0;
}

// ---------------------------------------------------------------------------
// Times

// Timeline, media and stream times count 100-nanosecond units.
constexpr double kUnitsPerSecond = 10000000.0;

// Start of frame n at the rate, truncated toward zero.
REFERENCE_TIME FrameTime(int n, double rate) {
    return static_cast<REFERENCE_TIME>(static_cast<double>(n) / rate * kUnitsPerSecond);
}

// A double truncated into the int range (a huge or broken duration must not
// overflow the conversion).
int TruncateToInt(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// Platform objects

// Holds one reference of a platform object for a scope.
template <class T>
class Held {
  public:
    Held() = default;
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    T* get() const { return _p; }
    T* operator->() const { return _p; }
    explicit operator bool() const { return _p != nullptr; }
    // Address for a platform call that hands out a new reference.
    T** out() {
        Reset();
        return &_p;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    // Gives the reference away.
    T* Take() {
        T* p = _p;
        _p = nullptr;
        return p;
    }
    void Reset() {
        if (_p)
            _p->Release();
        _p = nullptr;
    }

  private:
    T* _p = nullptr;
};

template <class T>
void ReleaseAndClear(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

template <class T>
T* AddRefed(T* p) {
    if (p)
        p->AddRef();
    return p;
}

// Asks an object for another of its interfaces.
template <class T>
HRESULT Query(IUnknown* object, REFIID iid, Held<T>& result) {
    if (!object)
        return E_POINTER;
    HRESULT hr = object->QueryInterface(iid, result.outVoid());
    if (SUCCEEDED(hr) && !result)
        hr = E_NOINTERFACE;
    return hr;
}

template <class T>
HRESULT Create(REFCLSID clsid, REFIID iid, Held<T>& result) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, result.outVoid());
    if (SUCCEEDED(hr) && !result)
        hr = E_FAIL;
    return hr;
}

// The process-wide answer of the operating-system test.
enum OperatingSystemAnswer { kNotAsked = 0, kNo = 1, kYes = 2 };
std::atomic<int>& g_operatingSystemAnswer = velseams::g_directShowOperatingSystemAnswer;

// DirectShow editing needs a workstation edition of version 6.1 or later.
int AskOperatingSystem() {
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info))
        return kNo;
    const bool recentEnough =
        info.dwMajorVersion > 6 || (info.dwMajorVersion == 6 && info.dwMinorVersion >= 1);
    return recentEnough && info.wProductType == VER_NT_WORKSTATION ? kYes : kNo;
}

const char kFriendlyNameKey[] = "FriendlyName";
const char kEncoderWithWriter[] = "MJPEG Encoder OL";
const char kWriterName[] = "MJPEG Writer OL";
const char kDecoderName[] = "MJPEG Decoder OL";
// Video for Windows compressors whose DirectShow wrappers are left out of the
// list, read four characters at a time.
const char kVfwWrappedCodes[] = "CVIDIV50MPG4MP42";
// At most this many UTF-16 units of a Video for Windows description count.
constexpr int kDescriptionUnits = 64;

// The monikers of the video compressor category, or false when the category
// cannot be enumerated.
bool EnumerateCompressorCategory(Held<IEnumMoniker>& monikers) {
    Held<ICreateDevEnum> devices;
    if (FAILED(Create(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, devices)))
        return false;
    HRESULT hr = devices->CreateClassEnumerator(CLSID_VideoCompressorCategory, monikers.out(), 0);
    return hr == S_OK && monikers;
}

// The moniker's friendly name from its property bag; false without one.
bool ReadFriendlyName(IMoniker* moniker, VELUnicodeString& name) {
    Held<IPropertyBag> bag;
    HRESULT hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid());
    if (FAILED(hr) || !bag)
        return false;
    const VELUnicodeString key(kFriendlyNameKey);
    VARIANT value;
    VariantInit(&value);
    bool ok = false;
    if (SUCCEEDED(bag->Read(key.ConvertToUCChar(), &value, nullptr)) && value.vt == VT_BSTR &&
        value.bstrVal) {
        name.BuildFromBSTR(value.bstrVal);
        ok = true;
    }
    VariantClear(&value);
    return ok;
}

// The next moniker of the enumeration, or false at its end.
bool NextMoniker(IEnumMoniker* monikers, Held<IMoniker>& moniker) {
    ULONG fetched = 0;
    return monikers->Next(1, moniker.out(), &fetched) == S_OK && fetched == 1 && moniker;
}

// Description of a Video for Windows compressor that opens for query.
bool VfwDescription(uint32_t code, VELUnicodeString& description) {
    HIC hic = ICOpen(ICTYPE_VIDEO, code, ICMODE_QUERY);
    if (!hic)
        return false;
    ICINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    const bool filled = ICGetInfo(hic, &info, sizeof info) != 0;
    ICClose(hic);
    if (!filled)
        return false;
    char16_t text[kDescriptionUnits + 1];
    std::memcpy(text, info.szDescription, kDescriptionUnits * sizeof(char16_t));
    text[kDescriptionUnits] = 0;
    description.BuildFromWChar(text);
    return true;
}

// Stops a graph and takes every filter out of it.
void EmptyGraph(IGraphBuilder* graph) {
    std::vector<IBaseFilter*> filters;
    Held<IEnumFilters> enumerator;
    if (SUCCEEDED(graph->EnumFilters(enumerator.out())) && enumerator) {
        IBaseFilter* filter = nullptr;
        ULONG fetched = 0;
        while (enumerator->Next(1, &filter, &fetched) == S_OK && fetched == 1 && filter) {
            filters.push_back(filter);
            filter = nullptr;
        }
    }
    // Removed after the enumeration: removing changes what it walks.
    for (IBaseFilter* filter : filters) {
        graph->RemoveFilter(filter);
        filter->Release();
    }
}

// Hides the reading graph's video window. A graph without one has nothing to
// hide.
HRESULT HideVideoWindow(IGraphBuilder* graph) {
    Held<IVideoWindow> window;
    if (FAILED(Query(graph, IID_IVideoWindow, window)))
        return S_OK;
    HRESULT hr = window->put_AutoShow(OAFALSE);
    if (SUCCEEDED(hr))
        hr = window->put_Visible(OAFALSE);
    return hr;
}

// The platform result in words, with its code.
std::string ResultText(HRESULT hr) {
    struct Known {
        HRESULT code;
        const char* text;
    };
    static const Known kKnown[] = {
        {AVIERR_COMPRESSOR, "the compressor refuses the frames"},
        {AVIERR_NOCOMPRESSOR, "no such compressor"},
        {AVIERR_UNSUPPORTED, "the movie file cannot hold what the compressor makes"},
        {AVIERR_BADFORMAT, "the frames are not in a format the compressor takes"},
        {AVIERR_MEMORY, "out of memory"},
        {AVIERR_FILEOPEN, "the movie file cannot be created"},
        {AVIERR_FILEWRITE, "the movie file cannot be written"},
        {AVIERR_FILEREAD, "a staged frame cannot be read"},
        {AVIERR_NODATA, "there is nothing to render"},
        {VFW_E_CANNOT_CONNECT, "the frame size cannot be rendered"},
        {VFW_E_NOT_CONNECTED, "the output is not connected"},
        {VELDS_E_FILE_NOT_FOUND, "a staged frame is missing"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_INVALIDARG, "the timeline holds nothing to render"},
    };
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    for (const Known& k : kKnown) {
        if (k.code == hr)
            return std::string(k.text) + " (" + code + ")";
    }
    return std::string("platform result ") + code;
}

HRESULT SeekTo(IGraphBuilder* graph, REFERENCE_TIME position) {
    Held<IMediaSeeking> seeking;
    HRESULT hr = Query(graph, IID_IMediaSeeking, seeking);
    if (FAILED(hr))
        return hr;
    LONGLONG current = position;
    return seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr,
                                 AM_SEEKING_NoPositioning);
}

// ---------------------------------------------------------------------------
// Staging directories

// "test_<n>.bmp": the name of a staged frame.
bool IsStagedFrameName(const char* name) {
    const size_t length = std::strlen(name);
    const size_t prefix = sizeof kStagedPrefix - 1;
    const size_t suffix = sizeof kStagedSuffix - 1;
    if (length <= prefix + suffix || std::strncmp(name, kStagedPrefix, prefix) != 0 ||
        std::strcmp(name + length - suffix, kStagedSuffix) != 0)
        return false;
    for (size_t i = prefix; i < length - suffix; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}

// The entries of a directory other than "." and "..", or false when it
// cannot be read. Opened without following a link.
bool ReadEntries(const std::string& path, std::vector<std::string>* names) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// Empties a staging directory of its staged frames and removes it; anything
// else in it keeps it.
void RemoveStagingDirectory(const std::string& path) {
    std::vector<std::string> names;
    ReadEntries(path, &names);
    for (const std::string& name : names) {
        if (IsStagedFrameName(name.c_str()))
            ::unlink((path + name).c_str());
    }
    ::rmdir(path.c_str());
}

// The temporary directory's text, ending with a separator.
std::string TemporaryDirectory() {
    std::string text = VELGetTempDirectory().CastToCharPtr();
    if (text.empty() || !VELIsPathSeparator(text.back()))
        text += VEL_PATH_SEPARATOR;
    return text;
}

// Removes the staging directories that a process which ended without
// cleaning up (killed, crashed) left in the temporary directory. A live
// recording holds an exclusive lock on its directory for as long as it
// uses it; a directory whose lock can be taken has no holder left. Only
// real directories of this user with the staging name are looked at.
void RemoveAbandonedStagingDirectories(const std::string& tmp) {
    DIR* dir = ::opendir(tmp.c_str());
    if (!dir)
        return;
    const size_t prefix = sizeof kStagingTemplate - 1 - std::strlen("XXXXXX");
    std::vector<std::string> candidates;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, kStagingTemplate, prefix) == 0 &&
            std::strlen(entry->d_name) == sizeof kStagingTemplate - 1)
            candidates.push_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : candidates) {
        const std::string path = tmp + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Only what a recording leaves is taken: a directory that holds
        // anything but staged frames is not one of ours and stays whole.
        struct stat st;
        std::vector<std::string> names;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ReadEntries(path, &names) &&
            std::all_of(names.begin(), names.end(),
                        [](const std::string& n) { return IsStagedFrameName(n.c_str()); }))
            RemoveStagingDirectory(path + VEL_PATH_SEPARATOR);
        ::close(fd);
    }
}

// How often making a staging directory is tried when another process's
// clean-up takes the fresh one away before it is locked.
constexpr int kStagingAttempts = 8;

}  // namespace

// The private directory of one recording's staged frames. Made with mode 0700
// under a unique name and locked for as long as it exists; removed with
// everything staged in it when the last engine that refers to it lets go.
struct VELMMediaMovieDX::StagingDirectory {
    std::string path;  // ends with '/'
    int lock = -1;     // the directory itself, locked exclusively

    // Frames staged on the pool. Every engine that holds the directory
    // waits for them (Finish) before it lets it go, so that the directory
    // outlives the jobs, which touch nothing of it after GivePlace.
    std::mutex staging;
    std::condition_variable staged;
    int inFlight = 0;
    // The copies of the caller's frames, reused frame after frame.
    std::vector<std::vector<unsigned char>> spares;
    // The first frame (in frame order) whose staging failed after its call
    // returned, not reported yet.
    std::string failure;
    int failureCode = 0;
    int failureFrame = -1;

    // Waits until fewer than `limit` frames are in flight and takes a place
    // for one more, with a copy buffer of `bytes`.
    std::vector<unsigned char> TakePlace(int limit, size_t bytes) {
        std::unique_lock<std::mutex> hold(staging);
        staged.wait(hold, [&] { return inFlight < limit; });
        ++inFlight;
        std::vector<unsigned char> copy;
        if (!spares.empty()) {
            copy = std::move(spares.back());
            spares.pop_back();
        }
        hold.unlock();
        copy.resize(bytes);
        return copy;
    }
    void GivePlace(std::vector<unsigned char> copy, int frame, const std::string& failed,
                   int code) {
        std::lock_guard<std::mutex> hold(staging);
        --inFlight;
        spares.push_back(std::move(copy));
        if (!failed.empty() && (failure.empty() || frame < failureFrame)) {
            failure = failed;
            failureCode = code;
            failureFrame = frame;
        }
        staged.notify_all();
    }
    // Waits for every frame in flight.
    void Finish() {
        std::unique_lock<std::mutex> hold(staging);
        staged.wait(hold, [&] { return inFlight == 0; });
    }
    // The failure not reported yet (once), or false.
    bool TakeFailure(std::string* what, int* code) {
        std::lock_guard<std::mutex> hold(staging);
        if (failure.empty())
            return false;
        *what = failure;
        *code = failureCode;
        failure.clear();
        failureFrame = -1;
        return true;
    }

    // The new directory, or null with errno set.
    static std::shared_ptr<StagingDirectory> Make() {
        const std::string tmp = TemporaryDirectory();
        RemoveAbandonedStagingDirectories(tmp);
        int32_t fault = 0;
        if (VELPlatformFaults::Fails("mkdtemp", &fault)) {
            errno = fault;
            return nullptr;
        }
        for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
            std::vector<char> buffer(tmp.begin(), tmp.end());
            buffer.insert(buffer.end(), kStagingTemplate,
                          kStagingTemplate + sizeof kStagingTemplate);
            if (!::mkdtemp(buffer.data()))
                return nullptr;
            auto dir = std::make_shared<StagingDirectory>();
            dir->path = buffer.data();
            // Between mkdtemp and the lock another process's clean-up may
            // take the directory (it has no holder yet): the lock then
            // fails, or the directory it locks is already unlinked.
            dir->lock = ::open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool ours = false;
            if (dir->lock >= 0) {
                struct stat st;
                if (::flock(dir->lock, LOCK_EX | LOCK_NB) == 0)
                    ours = ::fstat(dir->lock, &st) == 0 && st.st_nlink > 0;
                else
                    // A file system without locks: nobody else's clean-up
                    // can take the directory either (it cannot lock it).
                    ours = errno != EWOULDBLOCK;
            }
            if (ours) {
                dir->path += VEL_PATH_SEPARATOR;
                return dir;
            }
            dir->path.clear();  // not ours any more: nothing to remove
        }
        errno = EAGAIN;
        return nullptr;
    }

    ~StagingDirectory() {
        if (!path.empty())
            RemoveStagingDirectory(path);
        if (lock >= 0)
            ::close(lock);
    }
};

// ---------------------------------------------------------------------------

VELMMediaMovieDX::VELMMediaMovieDX()
    : _graph(nullptr),
      _grabber(nullptr),
      _compressor(nullptr),
      _writer(nullptr),
      _timeline(nullptr),
      _group(nullptr),
      _available(0),
      _width(-1),
      _height(-1),
      _frameCount(0),
      _lastFrame(-1),
      _rate(1.0),
      _failureCode(0) {
    CoInitialize(nullptr);
    _available = IsDirectShowInstalled();
    GetVideoCompressorList(_compressorNames);
}

VELMMediaMovieDX::VELMMediaMovieDX(const VELMMediaMovieDX& other)
    : _graph(nullptr),
      _grabber(nullptr),
      _compressor(nullptr),
      _writer(nullptr),
      _timeline(nullptr),
      _group(nullptr),
      _available(0),
      _width(-1),
      _height(-1),
      _frameCount(0),
      _lastFrame(-1),
      _rate(1.0),
      _failureCode(0) {
    // Every engine enters COM once and leaves it once.
    CoInitialize(nullptr);
    CopyFrom(other);
}

VELMMediaMovieDX& VELMMediaMovieDX::operator=(const VELMMediaMovieDX& other) {
    if (this != &other)
        CopyFrom(other);
    return *this;
}

VELMMediaMovieDX::~VELMMediaMovieDX() {
    // The reading graph is stopped and emptied by its last holder only: a
    // copy may still be reading through it.
    // (AddRef answers the new count.)
    bool lastHolder = false;
    if (_graph) {
        lastHolder = _graph->AddRef() == 2;
        _graph->Release();
    }
    if (lastHolder) {
        Held<IMediaControl> control;
        if (SUCCEEDED(Query(_graph, IID_IMediaControl, control)))
            control->Stop();
        EmptyGraph(_graph);
    }
    ReleaseAll();
    RemoveStagedFiles();
    CoUninitialize();
}

void VELMMediaMovieDX::ReleaseAll() {
    ReleaseAndClear(_graph);
    ReleaseAndClear(_grabber);
    ReleaseAndClear(_compressor);
    ReleaseAndClear(_writer);
    ReleaseAndClear(_timeline);
    ReleaseAndClear(_group);
}

// The copy holds the same platform objects, each with a reference of its own,
// and shares the pending recording's staging directory.
void VELMMediaMovieDX::CopyFrom(const VELMMediaMovieDX& other) {
    IGraphBuilder* graph = AddRefed(other._graph);
    ISampleGrabber* grabber = AddRefed(other._grabber);
    IBaseFilter* compressor = AddRefed(other._compressor);
    IBaseFilter* writer = AddRefed(other._writer);
    IAMTimeline* timeline = AddRefed(other._timeline);
    IAMTimelineObj* group = AddRefed(other._group);
    ReleaseAll();
    _graph = graph;
    _grabber = grabber;
    _compressor = compressor;
    _writer = writer;
    _timeline = timeline;
    _group = group;
    _fileName = other._fileName;
    _compressorNames = other._compressorNames;
    _available = other._available;
    _width = other._width;
    _height = other._height;
    _frameCount = other._frameCount;
    _lastFrame = other._lastFrame;
    _rate = other._rate;
    // The recording this engine had goes: its frames in flight first.
    if (_staging != other._staging)
        FinishStaging();
    _staging = other._staging;
    _failure = other._failure;
    _failureCode = other._failureCode;
}

int VELMMediaMovieDX::IsDirectShowInstalled() {
    const char* forced = VELGetEnv("ADL_ODT_IN");
    int answer = g_operatingSystemAnswer.load();
    if (answer == kNotAsked) {
        answer = AskOperatingSystem();
        g_operatingSystemAnswer = answer;
    }
    // A set variable, whatever its value, passes on any operating system.
    if (!forced && answer == kNo)
        return 0;
    if (_graph)
        return 1;

    Held<IGraphBuilder> graph;
    if (FAILED(Create(CLSID_FilterGraph, IID_IGraphBuilder, graph)))
        return 0;
    // A timeline proves that the editing services are there.
    Held<IAMTimeline> timeline;
    if (FAILED(Create(CLSID_AMTimeline, IID_IAMTimeline, timeline)))
        return 0;
    _graph = graph.Take();
    return 1;
}

long VELMMediaMovieDX::GetVideoCompressorList(VELListValVELUnicodeString& names) {
    if (!_available)
        return 0;

    std::vector<VELUnicodeString> wrapped;
    for (int i = 0; i + 4 <= static_cast<int>(sizeof kVfwWrappedCodes) - 1; i += 4) {
        const char* c = kVfwWrappedCodes + i;
        VELUnicodeString description;
        if (VfwDescription(mmioFOURCC(c[0], c[1], c[2], c[3]), description))
            wrapped.push_back(description);
    }

    Held<IEnumMoniker> monikers;
    if (!EnumerateCompressorCategory(monikers))
        return 0;
    Held<IMoniker> moniker;
    while (NextMoniker(monikers.get(), moniker)) {
        Held<IBaseFilter> filter;
        HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.outVoid());
        if (FAILED(hr) || !filter)
            continue;
        // DirectShow Media Object encoders are left out.
        Held<IDMOWrapperFilter> dmo;
        if (SUCCEEDED(Query(filter.get(), IID_IDMOWrapperFilter, dmo)))
            continue;
        VELUnicodeString name;
        if (!ReadFriendlyName(moniker.get(), name))
            continue;
        if (name == kDecoderName || name == kWriterName)
            continue;
        bool isWrapper = false;
        for (const VELUnicodeString& description : wrapped)
            isWrapper = isWrapper || name == description;
        if (!isWrapper)
            names.Append(name);
    }
    return 0;
}

IBaseFilter* VELMMediaMovieDX::GetVideoCompressorFromIndex(int index) {
    if (!_available)
        return nullptr;
    Held<IEnumMoniker> monikers;
    const bool enumerated = EnumerateCompressorCategory(monikers);
    if (index < 0 || index >= _compressorNames.Size() || !enumerated)
        return nullptr;

    const VELUnicodeString& wanted = _compressorNames[index + 1];
    Held<IBaseFilter> kept;
    VELUnicodeString lastName;
    Held<IMoniker> moniker;
    while (NextMoniker(monikers.get(), moniker)) {
        // Whatever the binding reports: a moniker that names the entry ends
        // the search.
        Held<IBaseFilter> filter;
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.outVoid());
        lastName = VELUnicodeString();
        ReadFriendlyName(moniker.get(), lastName);
        if (lastName == wanted) {
            *kept.out() = filter.Take();
            break;
        }
    }

    // This encoder records through its companion writer filter.
    if (lastName == kEncoderWithWriter) {
        Held<IEnumMoniker> again;
        if (EnumerateCompressorCategory(again)) {
            Held<IMoniker> other;
            while (NextMoniker(again.get(), other)) {
                VELUnicodeString name;
                if (!ReadFriendlyName(other.get(), name) || name != kWriterName)
                    continue;
                Held<IBaseFilter> writer;
                other->BindToObject(nullptr, nullptr, IID_IBaseFilter, writer.outVoid());
                if (writer) {
                    ReleaseAndClear(_writer);
                    _writer = writer.Take();
                }
                break;
            }
        }
    }
    return kept.Take();
}

long VELMMediaMovieDX::CreateMovieFile(const VELString& fileName, int compressorIndex) {
    if (!_available)
        return E_FAIL;
    // A recording that is still pending (its render failed) is not this
    // movie's: its frames and timeline go, and the new movie starts empty.
    DropRecording();
    ReleaseAndClear(_group);
    ReleaseAndClear(_timeline);
    _failure.clear();
    _failureCode = 0;
    _fileName = VELUnicodeString(fileName);
    ReleaseAndClear(_compressor);
    ReleaseAndClear(_writer);
    // No compressor for the index: the movie is recorded uncompressed.
    _compressor = GetVideoCompressorFromIndex(compressorIndex);
    return 0;
}

int VELMMediaMovieDX::AddImageTrack(VELMMediaVideoParameters* parameters) {
    if (!_available)
        return Fail("DirectShow is not available", 0);
    if (!parameters)
        return Fail("no track parameters", 0);
    if (_lastFrame != -1)
        return Fail(
            "the movie already has " + std::to_string(_lastFrame + 1) + " frames on its track", 0);
    // Whatever is refused below leaves no track, so that no frame can go
    // onto an earlier one.
    ReleaseAndClear(_group);
    ReleaseAndClear(_timeline);

    int width = 0;
    int height = 0;
    parameters->GetSize(width, height);
    const int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    if (width > 0 && height > 0 && pixels > VELGetMaxImagePixels())
        return Fail("a track of " + std::to_string(width) + " x " + std::to_string(height) +
                        " is larger than the pixel limit of " +
                        std::to_string(VELGetMaxImagePixels()) + " pixels",
                    0);
    // Frame times divide by the whole frames a second, so a rate below 1
    // (or none at all) cannot place frames; above kMaxRate the AVI file the
    // render makes no longer holds the rate (players read 600 frames a
    // second, and frames fail). Checked before any conversion.
    const float rate = parameters->GetRate();
    if (!(rate >= 1.0f && rate <= static_cast<float>(kMaxRate))) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(rate));
        return Fail(std::string("a rate of ") + text +
                        " frames a second cannot be recorded (from 1 to " +
                        std::to_string(kMaxRate) + ")",
                    0);
    }
    // Toward zero to multiples of 8, so that every staged row is a whole
    // number of 4-byte units.
    _width = width / 8 * 8;
    _height = height / 8 * 8;

    Held<IAMTimeline> timeline;
    HRESULT hr = Create(CLSID_AMTimeline, IID_IAMTimeline, timeline);
    if (FAILED(hr))
        return Fail("the timeline cannot be made", hr);
    Held<IAMTimelineObj> group;
    if (FAILED(hr = timeline->CreateEmptyNode(group.out(), TIMELINE_MAJOR_TYPE_GROUP)) || !group)
        return Fail("the timeline's group cannot be made", hr);
    Held<IAMTimelineGroup> groupInfo;
    if (FAILED(hr = Query(group.get(), IID_IAMTimelineGroup, groupInfo)))
        return Fail("the timeline's group cannot be made", hr);
    CMediaType type;
    type.SetType(&MEDIATYPE_Video);
    if (FAILED(hr = groupInfo->SetMediaType(&type)))
        return Fail("the timeline's group takes no video", hr);
    if (FAILED(hr = timeline->AddGroup(group.get())))
        return Fail("the group cannot be put on the timeline", hr);

    // Frame times divide by the frames a second: whole rates as they are,
    // others as the fraction closest to them (29.97 as 30000 / 1001), which
    // the render engine writes as the file's rate / scale.
    VELMMediaFrameRate fraction;
    if (!VELFrameRateFromFramesPerSecond(static_cast<double>(rate), &fraction)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(rate));
        return Fail(std::string("a rate of ") + text + " frames a second has no fraction to record",
                    0);
    }
    _timeline = timeline.Take();
    _group = group.Take();
    _rate = fraction.FramesPerSecond();
    _failure.clear();
    _failureCode = 0;
    return kSuccess;
}

VELUnicodeString VELMMediaMovieDX::StagedFileName(int frame) {
    if (!_staging)
        _staging = StagingDirectory::Make();
    if (!_staging)
        return VELUnicodeString();
    VELUnicodeString name(_staging->path.c_str());
    name += kStagedPrefix;
    name += VELUnicodeString().BuildFromNum(frame, "%d");
    name += kStagedSuffix;
    return name;
}

const char* VELMMediaMovieDX::StagingPath() const {
    return _staging ? _staging->path.c_str() : "";
}

void VELMMediaMovieDX::FinishStaging() {
    if (_staging)
        _staging->Finish();
}

void VELMMediaMovieDX::RemoveStagedFiles() {
    // The directory and its files go with the last engine that refers to
    // them (a copy may still be recording into the same timeline), once the
    // frames handed over are written.
    FinishStaging();
    _staging.reset();
}

void VELMMediaMovieDX::DropRecording() {
    RemoveStagedFiles();
    _lastFrame = -1;
}

int VELMMediaMovieDX::AddImageFrame(const unsigned char* pixels, int width, int height,
                                    int /*bytesPerPixel*/) {
    if (!_available)
        return Fail("DirectShow is not available", 0);
    const int n = ++_lastFrame;
    const std::string frame = "frame " + std::to_string(n);
    if (!_timeline || !_group)
        return Fail(frame + ": the movie has no track", 0);
    if (!pixels || width < 1 || height < 1)
        return Fail(
            frame + ": no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")",
            0);

    // A frame staged on the pool that failed since the last call is
    // reported by this one (this frame is then not staged).
    if (!VELImagePixelsAllowed(width, height))
        return Fail(frame + ": out of memory", 0);
    std::string late;
    int lateCode = 0;
    if (_staging && _staging->TakeFailure(&late, &lateCode))
        return FailErrno(late, lateCode);

    // A frame that cannot be staged is not placed on the timeline: the
    // movie gets no picture for it, and the caller is told why.
    const VELUnicodeString stagedName = StagedFileName(n);
    if (stagedName.length() == 0) {
        const int error = errno;
        return FailErrno(
            frame + " cannot be staged: no staging directory in " + TemporaryDirectory(), error);
    }
    const std::string stagedPath = stagedName.CastToCharPtr();
    const int threads = VELMMediaThreadPool::GetThreadCount();
    int error = 0;
    if (threads > 1) {
        // Handed over: the file is made here (the timeline finds it), the
        // caller's pixels are copied, and the frame is scaled and written on
        // the pool. A failure there is reported by a later call or the close.
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
        StagingDirectory* dir = _staging.get();
        std::vector<unsigned char> copy = dir->TakePlace(threads + 2, bytes);
        const int fd = OpenStagedBitmap(stagedPath.c_str(), &error);
        if (fd < 0) {
            dir->GivePlace(std::move(copy), n, std::string(), 0);
            return FailErrno(frame + " cannot be staged as " + stagedPath, error);
        }
        std::memcpy(copy.data(), pixels, bytes);
        const int trackWidth = _width, trackHeight = _height;
        auto job = std::make_shared<std::vector<unsigned char>>(std::move(copy));
        VELMMediaThreadPool::Get().Submit([dir, job, fd, stagedPath, n, frame, width, height,
                                           trackWidth, trackHeight] {
            static thread_local StagingScratch scratch;
            int w = 0, h = 0;
            int failed =
                StagedRows(job->data(), width, height, trackWidth, trackHeight, &scratch, &w, &h);
            if (failed == 0)
                failed = WriteStagedBitmapTo(fd, stagedPath.c_str(), scratch.dib.data(), w, h,
                                             static_cast<int>(scratch.dib.size()));
            else
                ::close(fd);
            dir->GivePlace(std::move(*job), n,
                           failed ? frame + " cannot be staged as " + stagedPath : std::string(),
                           failed);
        });
    } else {
        static thread_local StagingScratch scratch;
        int w = 0, h = 0;
        error = StagedRows(pixels, width, height, _width, _height, &scratch, &w, &h);
        if (error == 0)
            error = WriteStagedBitmap(stagedPath.c_str(), scratch.dib.data(), w, h,
                                      static_cast<int>(scratch.dib.size()));
        if (error != 0)
            return FailErrno(frame + " cannot be staged as " + stagedPath, error);
    }

    const REFERENCE_TIME start = FrameTime(n, _rate);
    const REFERENCE_TIME stop = FrameTime(n + 1, _rate);

    // One track per frame, above all earlier ones.
    const std::string unplaced = frame + " cannot be placed on the timeline";
    HRESULT hr = S_OK;
    Held<IAMTimelineObj> track;
    if (FAILED(hr = _timeline->CreateEmptyNode(track.out(), TIMELINE_MAJOR_TYPE_TRACK)) || !track)
        return Fail(unplaced, hr);
    Held<IAMTimelineComp> composition;
    if (FAILED(hr = Query(_group, IID_IAMTimelineComp, composition)) ||
        FAILED(hr = composition->VTrackInsBefore(track.get(), -1)))
        return Fail(unplaced, hr);

    Held<IAMTimelineObj> source;
    if (FAILED(hr = _timeline->CreateEmptyNode(source.out(), TIMELINE_MAJOR_TYPE_SOURCE)) ||
        !source)
        return Fail(unplaced, hr);
    Held<IAMTimelineSrc> sourceInfo;
    if (FAILED(hr = Query(source.get(), IID_IAMTimelineSrc, sourceInfo)))
        return Fail(unplaced, hr);
    if (FAILED(hr = source->SetStartStop(start, stop)) ||
        FAILED(hr = sourceInfo->SetMediaTimes(start, stop)))
        return Fail(unplaced, hr);
    BSTR mediaName = SysAllocString(stagedName.ConvertToUCChar());
    hr = mediaName ? sourceInfo->SetMediaName(mediaName) : E_OUTOFMEMORY;
    SysFreeString(mediaName);
    if (FAILED(hr) || FAILED(hr = sourceInfo->SetStretchMode(RESIZEF_PRESERVEASPECTRATIO)))
        return Fail(unplaced, hr);
    Held<IAMTimelineTrack> trackInfo;
    if (FAILED(hr = Query(track.get(), IID_IAMTimelineTrack, trackInfo)) ||
        FAILED(hr = trackInfo->SrcAdd(source.get())))
        return Fail(unplaced, hr);

    if (n > 0) {
        // A wipe from the previous frame into this one, over the previous
        // frame's span.
        Held<IAMTimelineObj> transition;
        if (FAILED(hr = _timeline->CreateEmptyNode(transition.out(),
                                                   TIMELINE_MAJOR_TYPE_TRANSITION)) ||
            !transition)
            return Fail(unplaced, hr);
        if (FAILED(hr = transition->SetSubObjectGUID(CLSID_DxtJpeg)) ||
            FAILED(hr = transition->SetStartStop(FrameTime(n - 1, _rate), start)))
            return Fail(unplaced, hr);
        Held<IAMTimelineTransable> transable;
        if (FAILED(hr = Query(track.get(), IID_IAMTimelineTransable, transable)) ||
            FAILED(hr = transable->TransAdd(transition.get())))
            return Fail(unplaced, hr);
        const long flags = SFN_VALIDATEF_CHECK | SFN_VALIDATEF_POPUP | SFN_VALIDATEF_REPLACE;
        if (FAILED(hr = _timeline->ValidateSourceNames(flags, nullptr, 0)))
            return Fail(unplaced, hr);
    }
    return kSuccess;
}

const char* VELMMediaMovieDX::GetLastFailure() const {
    return _failure.c_str();
}

long VELMMediaMovieDX::GetLastFailureCode() const {
    return _failureCode;
}

int VELMMediaMovieDX::Fail(const std::string& what, long result) {
    _failure = what;
    if (result != 0)
        _failure += ": " + ResultText(static_cast<HRESULT>(result));
    _failureCode = result;
    return kFailure;
}

int VELMMediaMovieDX::FailErrno(const std::string& what, int error) {
    _failure = what + ": " + std::strerror(error);
    _failureCode = error;
    return kFailure;
}

int VELMMediaMovieDX::CloseMovie() {
    if (!_available)
        return Fail("DirectShow is not available", 0);
    if (_lastFrame == -1)
        return kSuccess;
    if (!_graph)
        return Fail("no filter graph", 0);
    if (_staging) {
        // Every frame handed over is staged before the movie is rendered;
        // one that failed since the last call is reported here (the
        // recording stays pending: the next close renders it without that
        // frame's picture).
        FinishStaging();
        std::string late;
        int lateCode = 0;
        if (_staging->TakeFailure(&late, &lateCode))
            return FailErrno(late, lateCode);
    }

    Held<IRenderEngine> engine;
    HRESULT hr = Create(CLSID_RenderEngine, IID_IRenderEngine, engine);
    if (FAILED(hr))
        return Fail("the render engine cannot be made", hr);
    Held<IGraphBuilder> renderGraph;
    if (FAILED(hr = engine->SetDynamicReconnectLevel(CONNECTF_DYNAMIC_SOURCES)) ||
        FAILED(hr = engine->SetTimelineObject(_timeline)) ||
        FAILED(hr = engine->ConnectFrontEnd()) ||
        FAILED(hr = engine->GetFilterGraph(renderGraph.out())) || !renderGraph)
        return Fail("the timeline cannot be put into a render graph", hr);
    Held<IMediaEvent> events;
    Held<IMediaControl> control;
    Query(renderGraph.get(), IID_IMediaEvent, events);
    Query(renderGraph.get(), IID_IMediaControl, control);

    // The compressor and the writer stay held for a later attempt, but not
    // inside a graph that is about to go.
    struct Unplug {
        IGraphBuilder* graph;
        IBaseFilter* const& compressor;
        IBaseFilter* const& writer;
        ~Unplug() {
            if (compressor)
                graph->RemoveFilter(compressor);
            if (writer)
                graph->RemoveFilter(writer);
        }
    } unplug{renderGraph.get(), _compressor, _writer};

    const VELUnicodeString& fileName = _fileName;
    Held<ICaptureGraphBuilder2> builder;
    Held<IBaseFilter> mux;
    if (SUCCEEDED(Create(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2, builder)) &&
        SUCCEEDED(builder->SetFiltergraph(renderGraph.get()))) {
        if (_compressor)
            renderGraph->AddFilter(_compressor, VELUnicodeString("Compressor").ConvertToUCChar());
        if (_writer) {
            renderGraph->AddFilter(_writer, VELUnicodeString("Writer").ConvertToUCChar());
            Held<IFileSinkFilter> sink;
            if (SUCCEEDED(Query(_writer, IID_IFileSinkFilter, sink)))
                sink->SetFileName(fileName.ConvertToUCChar(), nullptr);
        }
        builder->SetOutputFileName(&MEDIASUBTYPE_Avi, fileName.ConvertToUCChar(), mux.out(),
                                   nullptr);
    } else {
        builder.Reset();
    }

    // What the render goes through, for the reason of a failure.
    std::string through = "uncompressed";
    Held<IAMVideoCompression> compression;
    if (_compressor && SUCCEEDED(Query(_compressor, IID_IAMVideoCompression, compression))) {
        char16_t description[kDescriptionUnits + 1] = {};
        int bytes = static_cast<int>(sizeof description);
        if (SUCCEEDED(compression->GetInfo(nullptr, nullptr, description, &bytes, nullptr, nullptr,
                                           nullptr, nullptr))) {
            description[kDescriptionUnits] = 0;
            through = std::string("through \"") +
                      VELUnicodeString().BuildFromWChar(description).str() + "\"";
        }
    } else if (_compressor) {
        through = "through the chosen compressor";
    }

    long groups = 0;
    if (_timeline)
        _timeline->GetGroupCount(&groups);
    for (long g = 0; g < groups; ++g) {
        Held<IPin> pin;
        if (FAILED(engine->GetGroupOutputPin(g, pin.out())) || !pin)
            continue;
        long capabilities = 0;
        if (compression &&
            SUCCEEDED(compression->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &capabilities)) &&
            capabilities == CompressionCaps_CanKeyFrame) {
            if (FAILED(hr = compression->put_KeyFrameRate(static_cast<long>(_rate))))
                return Fail("the compressor takes no key-frame rate", hr);
        }
        IBaseFilter* renderer = _writer ? _writer : mux.get();
        if (!builder)
            return Fail("no capture graph builder", 0);
        if (FAILED(hr = builder->RenderStream(nullptr, nullptr, pin.get(), _compressor, renderer)))
            return Fail("the frames cannot be connected " + through + " to the movie file", hr);
    }

    long eventCode = 0;
    if (!control || !events)
        return Fail("the render graph cannot be run", 0);
    if (FAILED(hr = control->Run()) ||
        FAILED(hr = events->WaitForCompletion(INFINITE, &eventCode))) {
        // The frames are staged at most at the staging size.
        const bool reduced = _width > kStageMaxWidth || _height > kStageMaxHeight;
        const int w = reduced ? kStageMaxWidth : _width;
        const int h = reduced ? kStageMaxHeight : _height;
        return Fail("rendering " + std::to_string(_lastFrame + 1) + " frames of " +
                        std::to_string(w) + " x " + std::to_string(h) + " " + through + " failed",
                    hr);
    }
    if (FAILED(hr = control->Stop()))
        return Fail("the render graph cannot be stopped", hr);

    RemoveStagedFiles();
    if (_compressor)
        renderGraph->RemoveFilter(_compressor);
    if (_writer)
        renderGraph->RemoveFilter(_writer);
    ReleaseAndClear(_compressor);
    ReleaseAndClear(_writer);
    _lastFrame = -1;
    _failure.clear();
    _failureCode = 0;
    return kSuccess;
}

int VELMMediaMovieDX::OpenMovie(const VELString& fileName) {
    if (!_available || !_graph)
        return kFailure;
    Held<IMediaControl> control;
    Held<IMediaEvent> events;
    if (FAILED(Query(_graph, IID_IMediaControl, control)) ||
        FAILED(Query(_graph, IID_IMediaEvent, events)))
        return kFailure;
    if (FAILED(control->Stop()))
        return kFailure;

    EmptyGraph(_graph);
    _fileName = VELUnicodeString(fileName);

    Held<IBaseFilter> colour;
    if (FAILED(Create(CLSID_Colour, IID_IBaseFilter, colour)) ||
        FAILED(_graph->AddFilter(colour.get(),
                                 VELUnicodeString("Color Space Converter").ConvertToUCChar())))
        return kFailure;
    Held<IBaseFilter> grabberFilter;
    if (FAILED(Create(CLSID_SampleGrabber, IID_IBaseFilter, grabberFilter)))
        return kFailure;
    Held<ISampleGrabber> grabber;
    if (FAILED(Query(grabberFilter.get(), IID_ISampleGrabber, grabber)))
        return kFailure;
    ReleaseAndClear(_grabber);
    _grabber = grabber.Take();
    if (FAILED(_graph->AddFilter(grabberFilter.get(),
                                 VELUnicodeString("SampleGrabber").ConvertToUCChar())))
        return kFailure;

    CMediaType wanted;
    wanted.SetType(&MEDIATYPE_Video);
    wanted.SetSubtype(&MEDIASUBTYPE_RGB24);
    wanted.SetFormatType(&FORMAT_VideoInfo);
    if (FAILED(_grabber->SetMediaType(&wanted)) ||
        FAILED(_graph->RenderFile(_fileName.ConvertToUCChar(), nullptr)) ||
        FAILED(_grabber->SetBufferSamples(TRUE)) || FAILED(_grabber->SetOneShot(TRUE)))
        return kFailure;

    if (FAILED(SeekTo(_graph, 0)) || FAILED(HideVideoWindow(_graph)))
        return kFailure;

    HRESULT hr = control->Run();
    if (hr == S_FALSE) {
        // Still changing state.
        OAFilterState state = State_Stopped;
        hr = control->GetState(INFINITE, &state);
    }
    if (FAILED(hr))
        return kFailure;
    long eventCode = 0;
    if (FAILED(events->WaitForCompletion(INFINITE, &eventCode)))
        return kFailure;
    Held<IMediaSeeking> seeking;
    LONGLONG duration = 0;
    if (FAILED(Query(_graph, IID_IMediaSeeking, seeking)) ||
        FAILED(seeking->GetDuration(&duration)))
        return kFailure;

    AM_MEDIA_TYPE connected;
    std::memset(&connected, 0, sizeof connected);
    if (FAILED(_grabber->GetConnectedMediaType(&connected)))
        return kFailure;
    if (!connected.pbFormat || connected.cbFormat < sizeof(VIDEOINFOHEADER)) {
        FreeMediaType(connected);
        return kFailure;
    }
    VIDEOINFOHEADER info;
    std::memcpy(&info, connected.pbFormat, sizeof info);
    _width = info.bmiHeader.biWidth;
    _height = info.bmiHeader.biHeight;
    // Half the stream's nominal rate: the frames read are every second frame
    // of the stream.
    _rate = info.AvgTimePerFrame != 0
                ? 0.5 * kUnitsPerSecond / static_cast<double>(info.AvgTimePerFrame)
                : 15.0;
    if (info.AvgTimePerFrame > 0) {
        // The stream's frames, half of them read. Duration and time per
        // frame are both rounded to 100-nanosecond units, so their quotient
        // is a whole number of frames only to within that rounding (4
        // frames at 30000 / 1001 give 3.99999...): it is rounded, not cut.
        const double frames =
            std::round(static_cast<double>(duration) / static_cast<double>(info.AvgTimePerFrame));
        _frameCount = TruncateToInt(std::floor(frames / 2.0));
    } else {
        _frameCount = TruncateToInt(_rate * static_cast<double>(duration) / kUnitsPerSecond);
    }

    FreeMediaType(connected);
    control->Stop();
    control->Run();
    return kSuccess;
}

unsigned char* VELMMediaMovieDX::GetImageFrame(int frameIndex) {
    if (!_available || !_grabber || !_graph)
        return nullptr;
    // Seeking past the end shows the last frame again; a frame that the
    // movie does not have is no frame.
    if (frameIndex < 0 || frameIndex >= _frameCount)
        return nullptr;
    if (FAILED(SeekTo(_graph, FrameTime(frameIndex, _rate))) || FAILED(HideVideoWindow(_graph)))
        return nullptr;
    Held<IMediaEvent> events;
    long eventCode = 0;
    if (FAILED(Query(_graph, IID_IMediaEvent, events)) ||
        FAILED(events->WaitForCompletion(INFINITE, &eventCode)))
        return nullptr;

    AM_MEDIA_TYPE connected;
    std::memset(&connected, 0, sizeof connected);
    if (FAILED(_grabber->GetConnectedMediaType(&connected)))
        return nullptr;
    if (!connected.pbFormat) {
        FreeMediaType(connected);
        return nullptr;
    }

    unsigned char* rgba = nullptr;
    long size = 0;
    _grabber->GetCurrentBuffer(&size, nullptr);
    // The rows the conversion reads: 24-bit rows padded to 4 bytes.
    const int64_t stride = (static_cast<int64_t>(_width) * 3 + 3) & ~static_cast<int64_t>(3);
    const int64_t needed = stride * _height;
    if (size > 0 && _width > 0 && _height > 0 && size >= needed) {
        unsigned char* fetched = static_cast<unsigned char*>(std::calloc(1, size));
        if (fetched && _grabber->GetCurrentBuffer(&size, reinterpret_cast<long*>(fetched)) == 0) {
            unsigned char* converted = BGR2RGBA(fetched, _width, _height);
            const size_t bytes = static_cast<size_t>(_width) * static_cast<size_t>(_height) * 4;
            // Buffers handed out are malloc'ed (the caller frees them).
            rgba = static_cast<unsigned char*>(std::malloc(bytes));
            if (rgba && converted)
                std::memcpy(rgba, converted, bytes);
            delete[] converted;
        }
        std::free(fetched);
    }
    FreeMediaType(connected);
    return rgba;
}

int VELMMediaMovieDX::GetImageWidth() const {
    return _available ? _width : -1;
}

int VELMMediaMovieDX::GetImageHeight() const {
    return _available ? _height : -1;
}

int VELMMediaMovieDX::GetImageRotation(int* mirrored) const {
    if (mirrored)
        *mirrored = 0;
    if (!_available || _fileName.length() == 0)
        return 0;
    // The playback graph's source reads through the AVI file library; its
    // stream tells the orientation, as the graph's own would.
    PAVIFILE file = nullptr;
    if (velplatform::FileOpenForReading(
            &file, velplatform::FileNameFromWide(_fileName.ConvertToUCChar())) != AVIERR_OK)
        return 0;
    PAVISTREAM stream = nullptr;
    int32_t degrees = 0;
    int32_t flipped = 0;
    if (velplatform::FileGetStream(file, &stream, 0, 0) == AVIERR_OK) {
        VELAVIStreamGetOrientation(stream, &degrees, &flipped, nullptr);
        velplatform::StreamRelease(stream);
    }
    velplatform::FileRelease(file);
    if (mirrored)
        *mirrored = flipped;
    return degrees;
}

double VELMMediaMovieDX::GetImageRate() const {
    return _available ? _rate : 5.0;
}

int VELMMediaMovieDX::GetMovieNBFrames() const {
    return _available ? _frameCount : 0;
}
