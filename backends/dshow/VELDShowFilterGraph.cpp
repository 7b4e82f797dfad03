// The filter graph (building, running, seeking, playback into the sample
// grabber) and the capture graph builder that wires timeline groups to AVI
// files.
#include <cmath>
#include <cstring>

#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELVfwInternal.h"

namespace veldshow {

namespace {

// REFERENCE_TIME counts 100-nanosecond units, so a frame time is this constant divided by the
// rate: at 25 frames a second, 10,000,000 / 25 = 400,000 units.
constexpr double kUnitsPerSecond = 10000000.0;

// Walks a snapshot of the graph's filter list taken by EnumFilters. Since the list is a copy,
// filters added or removed later do not disturb a walk in progress; the caller sees the filters as
// they stood when the enumerator was made.
class FilterEnum final : public Object<IEnumFilters> {
  public:
    explicit FilterEnum(std::vector<IBaseFilter*> filters) : _filters(std::move(filters)) {
        // The snapshot holds its own reference to each filter, so one taken out of the graph
        // during the walk still exists when Next reaches it. The destructor gives these references
        // back.
        for (IBaseFilter* f : _filters)
            f->AddRef();
    }
    ~FilterEnum() override {
        for (IBaseFilter* f : _filters)
            f->Release();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumFilters)
            return Offer(static_cast<IEnumFilters*>(this), ppv);
        return E_NOINTERFACE;
    }
    // Hands out up to count filters from the cursor, each with a reference the caller must
    // release. With three filters, Next(2) gives two and S_OK, and a second Next(2) gives one and
    // S_FALSE. A caller asking for several at a time needs fetched to know how many slots were
    // filled.
    HRESULT Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
        VELDS_FAULT("IEnumFilters::Next");
        if (!out)
            return E_POINTER;
        ULONG n = 0;
        while (n < count && _next < _filters.size()) {
            out[n] = _filters[_next++];
            out[n]->AddRef();
            ++n;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // The cursor may land beyond the end: with three filters, Skip(5) from the start leaves it
        // at 5 and returns S_FALSE. Next then fails its bounds test and hands out nothing until
        // Reset. Skipping exactly to the end still counts as success.
        _next += count;
        return _next <= _filters.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        _next = 0;
        return S_OK;
    }

  private:
    std::vector<IBaseFilter*> _filters;
    size_t _next = 0;
};

}  // namespace

FilterGraph::~FilterGraph() {
    // Chains hold references of their own, separate from those in the filter list, so both lists
    // have to be released.
    for (Chain& c : _chains) {
        SafeRelease(c.pin);
        SafeRelease(c.compressor);
        SafeRelease(c.sink);
    }
    for (Entry& e : _filters) {
        // A filter may outlive the graph through references held elsewhere. Its pointer back to
        // the graph is not counted, so it is cleared here to keep it from dangling, and before
        // Release, which may destroy the filter.
        if (FilterCore* core = CoreOf(e.filter))
            core->graph = nullptr;
        e.filter->Release();
    }
}

HRESULT FilterGraph::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // IUnknown goes through the IGraphBuilder base every time. The class has several interface
    // bases, each with its own IUnknown address, and callers compare that pointer to tell whether
    // two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IGraphBuilder)
        return Offer(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl)
        return Offer(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent)
        return Offer(static_cast<IMediaEvent*>(this), ppv);
    if (riid == IID_IMediaSeeking)
        return Offer(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IVideoWindow)
        return Offer(static_cast<IVideoWindow*>(this), ppv);
    return E_NOINTERFACE;
}

bool FilterGraph::Holds(IBaseFilter* filter) const {
    for (const Entry& e : _filters) {
        if (e.filter == filter)
            return true;
    }
    return false;
}

// The first sample grabber in order of insertion, or null. The pointer carries no reference; it is
// good only while the filter stays in the graph.
SampleGrabberFilter* FilterGraph::Grabber() const {
    for (const Entry& e : _filters) {
        if (auto* g = dynamic_cast<SampleGrabberFilter*>(e.filter))
            return g;
    }
    return nullptr;
}

// Records one stream for Run to write; nothing is rendered yet. The chain takes a reference to
// each part, so RenderStream may drop a pin it made itself. The compressor may be null, but pin
// and sink must not be.
void FilterGraph::AddChain(GroupPin* pin, IBaseFilter* compressor, IBaseFilter* sink) {
    Chain c;
    c.pin = pin;
    pin->AddRef();
    c.compressor = compressor;
    if (compressor)
        compressor->AddRef();
    c.sink = sink;
    sink->AddRef();
    _chains.push_back(c);
}

void FilterGraph::DropChainsWith(IBaseFilter* filter) {
    for (size_t i = 0; i < _chains.size();) {
        Chain& c = _chains[i];
        // A chain is useless once any of its parts leaves the graph. The pin is not in the filter
        // list, so it is matched through the filter that owns it.
        if (c.compressor == filter || c.sink == filter ||
            static_cast<IBaseFilter*>(c.pin->owner) == filter) {
            SafeRelease(c.pin);
            SafeRelease(c.compressor);
            SafeRelease(c.sink);
            // Erasing moves the next chain into slot i, so the index advances only when nothing
            // was removed.
            _chains.erase(_chains.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    VELDS_FAULT("IGraphBuilder::AddFilter");
    return Insert(filter, name);
}

// Does the work of AddFilter without its fault check. RenderFile and SetOutputFileName call it
// directly, so a fault set for IGraphBuilder::AddFilter hits only the engine's own calls.
HRESULT FilterGraph::Insert(IBaseFilter* filter, LPCWSTR name) {
    if (!filter)
        return E_POINTER;
    if (Holds(filter))
        return E_INVALIDARG;
    FilterCore* core = CoreOf(filter);
    if (core && core->graph)
        return E_INVALIDARG;  // in another graph
    // A null or empty name falls back to the filter's own, and to "Filter" when it has no core.
    std::u16string wanted = name && *name ? std::u16string(name) : core ? core->name : u"Filter";
    // A name already taken gets a number, as the platform does.
    std::u16string unique = wanted;
    // The first pass tries the plain name, later ones a four-digit suffix always built from the
    // wanted name. Three filters asking for "AVI Mux" become "AVI Mux", "AVI Mux 0001" and "AVI
    // Mux 0002".
    for (int n = 1;; ++n) {
        bool taken = false;
        for (const Entry& e : _filters)
            taken = taken || e.name == unique;
        if (!taken)
            break;
        char digits[16];
        std::snprintf(digits, sizeof digits, " %04d", n);
        unique = wanted;
        for (const char* d = digits; *d; ++d)
            unique += static_cast<char16_t>(*d);
    }
    filter->AddRef();
    _filters.push_back(Entry{filter, unique});
    if (core) {
        // Marks the filter as taken, which is what makes another graph refuse it. No reference is
        // added: the graph already references the filter, and counting both ways would keep the
        // two alive for ever.
        core->graph = this;
        core->name = unique;
    }
    return S_OK;
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
    VELDS_FAULT("IGraphBuilder::RemoveFilter");
    return Take(filter);
}

// Removal without RemoveFilter's fault check, also used by RenderFile to drop the previous movie.
// Everything that points at the filter (chains, _source, its back pointer) is undone before the
// graph's reference goes.
HRESULT FilterGraph::Take(IBaseFilter* filter) {
    if (!filter)
        return E_POINTER;
    for (size_t i = 0; i < _filters.size(); ++i) {
        if (_filters[i].filter != filter)
            continue;
        DropChainsWith(filter);
        // _source is a borrowed pointer kept alive by the filter's list entry, so it must be
        // cleared along with that entry. The grabber's connection described this movie and ends
        // with it; DeliverFrame does nothing until another RenderFile connects it.
        if (static_cast<IBaseFilter*>(_source) == filter) {
            _source = nullptr;
            if (SampleGrabberFilter* g = Grabber()) {
                g->connected = false;
                g->hasSample = false;
            }
        }
        if (FilterCore* core = CoreOf(filter))
            core->graph = nullptr;
        _filters.erase(_filters.begin() + static_cast<long>(i));
        // Last, because this may be the final reference and destroy the filter.
        filter->Release();
        return S_OK;
    }
    return VFW_E_NOT_FOUND;
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** ppEnum) {
    VELDS_FAULT("IGraphBuilder::EnumFilters");
    if (!ppEnum)
        return E_POINTER;
    std::vector<IBaseFilter*> list;
    for (const Entry& e : _filters)
        list.push_back(e.filter);
    *ppEnum = new FilterEnum(std::move(list));
    return S_OK;
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
    VELDS_FAULT("IGraphBuilder::FindFilterByName");
    if (!name || !filter)
        return E_POINTER;
    *filter = nullptr;
    for (const Entry& e : _filters) {
        if (e.name == name) {
            *filter = e.filter;
            e.filter->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// Opens the movie, wraps it in a source filter and describes its pictures to the grabber. It
// decodes nothing; frames arrive through Run and SetPositions. The grabber has to be in the graph
// already, since this is where it gets connected.
HRESULT FilterGraph::RenderFile(LPCWSTR file, LPCWSTR playList) {
    (void)playList;
    VELDS_FAULT("IGraphBuilder::RenderFile");
    if (!file)
        return E_POINTER;
    // A graph plays one movie at a time. The old one goes before the new file is opened, so a
    // failed open leaves the graph without a source.
    if (_source)
        Take(_source);
    PAVIFILE movie = nullptr;
    HRESULT hr = velplatform::FileOpenForReading(&movie, velplatform::FileNameFromWide(file));
    if (hr == AVIERR_FILEOPEN)
        return VELDS_E_FILE_NOT_FOUND;
    if (hr == AVIERR_BADFORMAT)
        return VFW_E_INVALID_FILE_FORMAT;
    if (hr != AVIERR_OK)
        return E_FAIL;
    PAVISTREAM stream = nullptr;
    if (velplatform::FileGetStream(movie, &stream, streamtypeVIDEO, 0) != AVIERR_OK) {
        velplatform::FileRelease(movie);
        return VFW_E_CANNOT_RENDER;
    }
    AVISTREAMINFOW info;
    velplatform::StreamInfo(stream, &info);
    auto* source = new FileSourceFilter;
    source->file = movie;
    source->stream = stream;
    source->width = info.rcFrame.right - info.rcFrame.left;
    source->height = info.rcFrame.bottom - info.rcFrame.top;
    // The rate is a fraction, for example 30000 / 1001 for 29.97 frames a second. A zero scale
    // would divide by zero, so 25 is used instead.
    source->fps = info.dwScale ? static_cast<double>(info.dwRate) / info.dwScale : 25.0;
    source->frames = velplatform::StreamLength(stream);
    source->timePerFrame = static_cast<REFERENCE_TIME>(std::llround(kUnitsPerSecond / source->fps));
    // Computed from the frame count rather than from the rounded timePerFrame, so rounding does
    // not add up. For 100 frames at 30000/1001, timePerFrame is 333,667 and the duration
    // 33,366,667, not 33,366,700.
    source->duration = static_cast<REFERENCE_TIME>(
        std::llround(static_cast<double>(source->frames) * kUnitsPerSecond / source->fps));
    // A variable rate: the pictures' own times, not the frames at the average rate.
    const int64_t own = velplatform::StreamVariableDuration(stream);
    if (own > 0)
        source->duration = own;
    source->name = file;
    hr = Insert(source, file);
    // Drops the reference from creation. After a successful Insert the graph's reference keeps the
    // source alive; after a failed one this destroys it.
    source->Release();
    if (FAILED(hr))
        return hr;
    _source = source;
    // A new movie starts at its beginning, and an earlier run's outcome no longer counts:
    // WaitForCompletion returns VFW_E_WRONG_STATE until the next Run or, in a running graph, the
    // next seek.
    _position = 0;
    _completed = false;
    _result = S_OK;

    if (SampleGrabberFilter* g = Grabber()) {
        // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes (15 + 3)
        // & ~3 = 16.
        const int64_t stride = (static_cast<int64_t>(source->width) * 3 + 3) & ~int64_t{3};
        const auto imageSize = static_cast<uint32_t>(stride * source->height);
        FreeMediaType(g->connectedType);
        g->connectedType.majortype = MEDIATYPE_Video;
        g->connectedType.subtype = MEDIASUBTYPE_RGB24;
        g->connectedType.formattype = FORMAT_VideoInfo;
        g->connectedType.bFixedSizeSamples = TRUE;
        g->connectedType.bTemporalCompression = FALSE;
        g->connectedType.lSampleSize = imageSize;
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(
            g->connectedType.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (!vih)
            return E_OUTOFMEMORY;
        // Bits per second of uncompressed pictures: 640x480 at 25 gives 921,600 * 8 * 25 =
        // 184,320,000. Large, fast movies exceed 32 bits, and converting such a double to uint32_t
        // is undefined, hence the cap.
        vih->dwBitRate = static_cast<uint32_t>(
            std::min(4294967295.0, static_cast<double>(imageSize) * 8 * source->fps));
        vih->AvgTimePerFrame = source->timePerFrame;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = source->width;
        vih->bmiHeader.biHeight = source->height;  // bottom row first
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 24;
        vih->bmiHeader.biCompression = BI_RGB;
        vih->bmiHeader.biSizeImage = imageSize;
        g->connected = true;
        g->hasSample = false;
    }
    return S_OK;
}

// Decodes the frame at _position into the grabber. If there is no connected grabber, the index is
// out of range or decoding fails, it returns quietly and the grabber keeps the sample it had.
void FilterGraph::DeliverFrame() {
    SampleGrabberFilter* g = Grabber();
    if (!_source || !g || !g->connected)
        return;
    // The frame on screen at the position; a position a hair before a frame's
    // start (times truncated to whole units) still means that frame.
    auto index = static_cast<int64_t>(
        std::floor(static_cast<double>(_position) * _source->fps / kUnitsPerSecond + 1e-3));
    // A variable rate: by the pictures' own times.
    const int64_t shown = velplatform::StreamFrameAt(_source->stream, _position);
    if (shown >= 0)
        index = shown;
    if (index < 0 || index >= _source->frames)
        return;
    std::vector<uint8_t> pixels;
    if (!velplatform::StreamReadFrame(_source->stream, index, 0, 0, &pixels))
        return;
    if (g->buffering) {
        g->sample.swap(pixels);
        g->hasSample = true;
    }
}

// Does all the work before returning: first each chain's file in the order the chains were added,
// then the movie's frame. Calling it on a running graph does nothing, so writing the files again
// takes a Stop or Pause first.
HRESULT FilterGraph::Run() {
    VELDS_FAULT("IMediaControl::Run");
    if (_state == State_Running)
        return S_OK;
    _state = State_Running;
    _result = S_OK;
    for (const Chain& c : _chains) {
        auto* sink = dynamic_cast<FileSinkFilter*>(c.sink);
        HRESULT hr =
            sink && !sink->fileName.empty()
                ? RenderGroup(c.pin->owner->timeline, c.pin->group, c.compressor, sink->fileName)
                : VFW_E_NOT_CONNECTED;
        // The first failure ends the run: later chains are not written and the movie is not
        // played.
        if (FAILED(hr)) {
            _result = hr;
            break;
        }
    }
    if (SUCCEEDED(_result) && _source) {
        SampleGrabberFilter* g = Grabber();
        if (g && g->oneShot) {
            DeliverFrame();
        } else {
            // Plays to the end; a buffering grabber holds the last frame.
            DeliverFrame();
            _position = _source->duration;
        }
    }
    // Set after a failure too, and the state stays running, so that WaitForCompletion can report
    // the failure with EC_ERRORABORT.
    _completed = true;
    return _result;
}

HRESULT FilterGraph::Pause() {
    VELDS_FAULT("IMediaControl::Pause");
    _state = State_Paused;
    return S_OK;
}

// Leaves _position alone, so a later Run carries on from there rather than from the start.
HRESULT FilterGraph::Stop() {
    VELDS_FAULT("IMediaControl::Stop");
    _state = State_Stopped;
    _completed = false;
    return S_OK;
}

HRESULT FilterGraph::GetState(long msTimeout, OAFilterState* state) {
    (void)msTimeout;
    VELDS_FAULT("IMediaControl::GetState");
    if (!state)
        return E_POINTER;
    *state = _state;
    return S_OK;
}

HRESULT FilterGraph::WaitForCompletion(long msTimeout, long* evCode) {
    (void)msTimeout;  // everything runs inside Run and SetPositions
    VELDS_FAULT("IMediaEvent::WaitForCompletion");
    if (!evCode)
        return E_POINTER;
    *evCode = 0;
    if (_state != State_Running || !_completed)
        return VFW_E_WRONG_STATE;
    if (FAILED(_result)) {
        *evCode = EC_ERRORABORT;
        return _result;
    }
    *evCode = EC_COMPLETE;
    return S_OK;
}

// Moves the position and, in a running graph, delivers the frame there at once. In a stopped or
// paused graph it only records the position for the next Run. The stop position is ignored.
HRESULT FilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                  DWORD stopFlags) {
    (void)stop;
    (void)stopFlags;
    VELDS_FAULT("IMediaSeeking::SetPositions");
    if (!_source)
        return E_NOTIMPL;
    const DWORD how = currentFlags & AM_SEEKING_PositioningBitsMask;
    if (how == AM_SEEKING_NoPositioning)
        return S_OK;
    if (!current)
        return E_POINTER;
    // Relative moves count from the last position: 400,000 plus 400,000 gives 800,000. A result
    // below zero is refused and the position stays put, while one past the end is clamped to the
    // duration.
    LONGLONG position = how == AM_SEEKING_RelativePositioning ? _position + *current : *current;
    if (position < 0)
        return E_INVALIDARG;
    if (position > _source->duration)
        position = _source->duration;
    _position = position;
    if (_state == State_Running) {
        // A seek in a running graph flushes it and plays on from there.
        _completed = false;
        DeliverFrame();
        _completed = true;
    }
    return S_OK;
}

HRESULT FilterGraph::GetCurrentPosition(LONGLONG* current) {
    VELDS_FAULT("IMediaSeeking::GetCurrentPosition");
    if (!current)
        return E_POINTER;
    if (!_source)
        return E_NOTIMPL;
    *current = _position;
    return S_OK;
}

HRESULT FilterGraph::GetDuration(LONGLONG* duration) {
    VELDS_FAULT("IMediaSeeking::GetDuration");
    if (!duration)
        return E_POINTER;
    if (!_source)
        return E_NOTIMPL;
    *duration = _source->duration;
    return S_OK;
}

// The window settings are merely stored for the getters. All four methods answer E_NOINTERFACE
// until RenderFile has given the graph a movie.
HRESULT FilterGraph::put_AutoShow(long autoShow) {
    VELDS_FAULT("IVideoWindow::put_AutoShow");
    if (!_source)
        return E_NOINTERFACE;
    _autoShow = autoShow;
    return S_OK;
}

HRESULT FilterGraph::get_AutoShow(long* autoShow) {
    VELDS_FAULT("IVideoWindow::get_AutoShow");
    if (!autoShow)
        return E_POINTER;
    if (!_source)
        return E_NOINTERFACE;
    *autoShow = _autoShow;
    return S_OK;
}

HRESULT FilterGraph::put_Visible(long visible) {
    VELDS_FAULT("IVideoWindow::put_Visible");
    if (!_source)
        return E_NOINTERFACE;
    _visible = visible;
    return S_OK;
}

HRESULT FilterGraph::get_Visible(long* visible) {
    VELDS_FAULT("IVideoWindow::get_Visible");
    if (!visible)
        return E_POINTER;
    if (!_source)
        return E_NOINTERFACE;
    *visible = _visible;
    return S_OK;
}

// ---------------------------------------------------------------------------

namespace {

// Adds file writers to one graph and records which timeline group feeds which writer.
// SetFiltergraph comes first; the other methods return E_UNEXPECTED without a graph. The files
// themselves are written by the graph's Run.
class CaptureGraphBuilder final : public Object<ICaptureGraphBuilder2> {
  public:
    ~CaptureGraphBuilder() override { SafeRelease(_graph); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ICaptureGraphBuilder2) {
            return Offer(static_cast<ICaptureGraphBuilder2*>(this), ppv);
        }
        return E_NOINTERFACE;
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        VELDS_FAULT("ICaptureGraphBuilder2::SetFiltergraph");
        if (!graph)
            return E_POINTER;
        // The graph can be set once only; replacing it would separate later calls from the writers
        // already inserted.
        if (_graph)
            return E_UNEXPECTED;
        // The concrete class is needed because the builder uses Insert, Holds and AddChain, which
        // IGraphBuilder does not offer.
        auto* g = dynamic_cast<FilterGraph*>(graph);
        if (!g)
            return E_NOINTERFACE;
        g->AddRef();
        _graph = g;
        return S_OK;
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override {
        VELDS_FAULT("ICaptureGraphBuilder2::GetFiltergraph");
        if (!graph)
            return E_POINTER;
        *graph = _graph;
        if (!_graph)
            return E_UNEXPECTED;
        _graph->AddRef();
        return S_OK;
    }

    HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** mux,
                              IFileSinkFilter** sink) override {
        VELDS_FAULT("ICaptureGraphBuilder2::SetOutputFileName");
        // Cleared before the checks that follow, so a refused call does not leave the caller with
        // a stale pointer to release.
        if (mux)
            *mux = nullptr;
        if (sink)
            *sink = nullptr;
        if (!type || !file)
            return E_POINTER;
        if (*type != MEDIASUBTYPE_Avi)
            return E_NOTIMPL;  // AVI is the only output here
        if (!_graph)
            return E_UNEXPECTED;
        auto* m = new FileSinkFilter(FilterKind::Mux);
        m->name = u"AVI Mux";
        HRESULT hr = m->SetFileName(file, nullptr);
        if (SUCCEEDED(hr))
            hr = _graph->Insert(m, u"AVI Mux");
        if (SUCCEEDED(hr)) {
            // The two outputs are interfaces of the same filter, and each one requested carries
            // its own reference.
            if (mux) {
                m->AddRef();
                *mux = m;
            }
            if (sink) {
                m->AddRef();
                *sink = m;
            }
        }
        // Gives up the creation reference. On success the graph and the requested outputs hold the
        // writer; on failure this destroys it.
        m->Release();
        return hr;
    }

    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                         IBaseFilter* compressor, IBaseFilter* renderer) override {
        (void)category;
        (void)type;
        VELDS_FAULT("ICaptureGraphBuilder2::RenderStream");
        if (!_graph)
            return E_UNEXPECTED;
        if (!source)
            return E_POINTER;
        GroupPin* pin = dynamic_cast<GroupPin*>(source);
        IPin* made = nullptr;
        if (!pin) {
            // A front end given as a filter streams its first group.
            if (auto* front = dynamic_cast<FrontEndFilter*>(source)) {
                // This temporary pin is owned here. AddChain takes its own reference, so the
                // release at the end frees the pin only when no chain was made.
                made = new GroupPin(front, 0);
                pin = static_cast<GroupPin*>(made);
            }
        }
        HRESULT hr = S_OK;
        // The order of the tests decides which error the caller sees. The pin's owner is looked up
        // because the graph lists filters, not pins. A null compressor is accepted, but a null
        // renderer is refused, as no default one is created.
        if (!pin) {
            hr = VFW_E_CANNOT_CONNECT;
        } else if (!_graph->Holds(pin->owner)) {
            hr = VFW_E_NOT_IN_GRAPH;
        } else if (compressor && !_graph->Holds(compressor)) {
            hr = VFW_E_NOT_IN_GRAPH;
        } else if (!renderer) {
            hr = VFW_E_CANNOT_RENDER;
        } else if (!_graph->Holds(renderer)) {
            hr = VFW_E_NOT_IN_GRAPH;
        } else if (!dynamic_cast<FileSinkFilter*>(renderer) ||
                   (compressor && !dynamic_cast<CompressorFilter*>(compressor) &&
                    !dynamic_cast<PlainFilter*>(compressor))) {
            hr = VFW_E_CANNOT_CONNECT;
        } else {
            _graph->AddChain(pin, compressor, renderer);
        }
        SafeRelease(made);
        return hr;
    }

  private:
    FilterGraph* _graph = nullptr;
};

}  // namespace

// The cast to the interface fixes which IUnknown base is returned. The caller owns the new
// object's first reference.
IUnknown* NewCaptureGraphBuilder() {
    return static_cast<ICaptureGraphBuilder2*>(new CaptureGraphBuilder);
}

}  // namespace veldshow
