// The DirectShow stand-ins: version query, COM, the compressor category,
// timeline rendering into AVI files and playback into the sample grabber.
#include <gtest/gtest.h>

#include <cstring>

#include "backends/dshow/VELDShow.h"
#include "backends/platform/PlatformTestUtil.h"
#include "host/VELString.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

// REFERENCE_TIME counts units of 100 nanoseconds, so this is one second; a frame at 25 frames a
// second lasts 400000.
constexpr REFERENCE_TIME kUnits = 10000000;

// Takes the pointer by reference and nulls it, so a second call, or one on a pointer that was
// never filled, does nothing.
template <class T>
void SafeRelease(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

std::string Utf8(const char16_t* text) {
    VELUnicodeString s;
    s.BuildFromWChar(text);
    return s.str();
}

// Appends the low bytes of the value, least significant first, whatever the host's byte order: 54
// in four bytes becomes 36 00 00 00 in hex, and 24 in two bytes 18 00.
void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 24-bit bitmap file as the DirectShow engine stages its frames.
void WriteBmp(const std::string& path, const std::vector<uint8_t>& dib, int width, int height) {
    std::vector<uint8_t> b;
    b.push_back('B');
    b.push_back('M');
    // The 54 bytes are the 14-byte file header and the 40-byte info header. An 80x64 picture has
    // 240 * 64 = 15360 pixel bytes, which makes a file of 15414.
    PutLe(&b, static_cast<uint32_t>(54 + dib.size()), 4);  // file size
    PutLe(&b, 0, 4);                                       // reserved
    PutLe(&b, 54, 4);                                      // offset of the pixels
    PutLe(&b, 40, 4);                                      // biSize
    PutLe(&b, static_cast<uint32_t>(width), 4);            // biWidth
    // A positive height means that the bottom row comes first. MakeDib lays its rows out that way,
    // so the pixels are appended unchanged.
    PutLe(&b, static_cast<uint32_t>(height), 4);           // biHeight
    PutLe(&b, 1, 2);                                       // biPlanes
    PutLe(&b, 24, 2);                                      // biBitCount
    // The fields so far take 16 bytes of the info header, and six zero fields of four bytes
    // complete its 40. A compression of 0 means plain RGB.
    for (int i = 0; i < 6; ++i)
        PutLe(&b, 0, 4);  // compression .. important
    b.insert(b.end(), dib.begin(), dib.end());
    ASSERT_TRUE(velmtest::WriteFile(path, b));
}

// Keeps COM started on the thread for the length of each test and puts back the compressor
// category afterwards. StageTimeline, BindCompressor and Render hand out or use plain COM
// pointers, so each test has to release what it receives before TearDown ends COM.
class DShow : public ::testing::Test {
  protected:
    void SetUp() override {
        VELPlatformFaults::Reset();
        CoInitialize(nullptr);
    }
    void TearDown() override {
        CoUninitialize();
        // An installed category outlives the test that set it, so the default one is restored for
        // the tests that look up the ffmpeg encoders by name.
        VELDSRestoreVideoCompressorCategory();
        VELPlatformFaults::Reset();
    }

    // Stages `frames` bitmaps and builds the timeline the engine builds: a
    // video group, one track per frame with its source, and from the second
    // frame on a transition over the previous frame's span.
    IAMTimeline* StageTimeline(int frames, int rate, int width, int height) {
        // ASSERT macros only work in functions that return void, so the steps here are checked
        // with EXPECT and a null result tells the caller that no timeline was made. The caller
        // owns the one reference returned.
        IAMTimeline* timeline = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline,
                                   reinterpret_cast<void**>(&timeline)),
                  S_OK);
        if (!timeline)
            return nullptr;
        IAMTimelineObj* group = nullptr;
        EXPECT_EQ(timeline->CreateEmptyNode(&group, TIMELINE_MAJOR_TYPE_GROUP), S_OK);
        // The group, g and comp pointers are three interfaces of the same node. Each
        // QueryInterface adds a reference, so each is released separately at the end.
        IAMTimelineGroup* g = nullptr;
        EXPECT_EQ(group->QueryInterface(IID_IAMTimelineGroup, reinterpret_cast<void**>(&g)), S_OK);
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        EXPECT_EQ(g->SetMediaType(&mt), S_OK);
        EXPECT_EQ(timeline->AddGroup(group), S_OK);
        IAMTimelineComp* comp = nullptr;
        EXPECT_EQ(group->QueryInterface(IID_IAMTimelineComp, reinterpret_cast<void**>(&comp)),
                  S_OK);
        for (int n = 0; n < frames; ++n) {
            const std::string path = dir.File("test_" + std::to_string(n) + ".bmp");
            WriteBmp(path, MakeDib(width, height, n), width, height);
            // The stop is computed just like the start of the next frame, so truncation cannot
            // open a gap or an overlap between them. At 25 frames a second frame 1 runs from
            // 400000 to 800000.
            const auto start = static_cast<REFERENCE_TIME>(n / double(rate) * kUnits);
            const auto stop = static_cast<REFERENCE_TIME>((n + 1) / double(rate) * kUnits);
            IAMTimelineObj* track = nullptr;
            EXPECT_EQ(timeline->CreateEmptyNode(&track, TIMELINE_MAJOR_TYPE_TRACK), S_OK);
            // A position of -1 appends the track after those already there, which keeps the tracks
            // in frame order.
            EXPECT_EQ(comp->VTrackInsBefore(track, -1), S_OK);
            IAMTimelineObj* source = nullptr;
            EXPECT_EQ(timeline->CreateEmptyNode(&source, TIMELINE_MAJOR_TYPE_SOURCE), S_OK);
            EXPECT_EQ(source->SetStartStop(start, stop), S_OK);
            IAMTimelineSrc* src = nullptr;
            EXPECT_EQ(source->QueryInterface(IID_IAMTimelineSrc, reinterpret_cast<void**>(&src)),
                      S_OK);
            // The media span equals the span on the timeline, so no change of speed is asked for.
            EXPECT_EQ(src->SetMediaTimes(start, stop), S_OK);
            VELUnicodeString wide(path.c_str());
            // The string is freed right after the call, so the test relies on the source not
            // keeping this pointer for the later validation and rendering.
            BSTR name = SysAllocString(wide.ConvertToUCChar());
            EXPECT_EQ(src->SetMediaName(name), S_OK);
            SysFreeString(name);
            EXPECT_EQ(src->SetStretchMode(RESIZEF_PRESERVEASPECTRATIO), S_OK);
            IAMTimelineTrack* trk = nullptr;
            EXPECT_EQ(track->QueryInterface(IID_IAMTimelineTrack, reinterpret_cast<void**>(&trk)),
                      S_OK);
            EXPECT_EQ(trk->SrcAdd(source), S_OK);
            // Frame 0 has no predecessor and so gets no transition. For frame 1 at 25 frames a
            // second the transition covers 0 to 400000 and ends exactly where the frame's own
            // source starts.
            if (n > 0) {
                IAMTimelineObj* trans = nullptr;
                EXPECT_EQ(timeline->CreateEmptyNode(&trans, TIMELINE_MAJOR_TYPE_TRANSITION), S_OK);
                EXPECT_EQ(trans->SetSubObjectGUID(CLSID_DxtJpeg), S_OK);
                EXPECT_EQ(trans->SetStartStop(
                              static_cast<REFERENCE_TIME>((n - 1) / double(rate) * kUnits), start),
                          S_OK);
                IAMTimelineTransable* able = nullptr;
                EXPECT_EQ(track->QueryInterface(IID_IAMTimelineTransable,
                                                reinterpret_cast<void**>(&able)),
                          S_OK);
                EXPECT_EQ(able->TransAdd(trans), S_OK);
                SafeRelease(able);
                SafeRelease(trans);
                // Every bitmap named so far has been written already, so validation has nothing to
                // complain about and must return S_OK, not S_FALSE.
                EXPECT_EQ(timeline->ValidateSourceNames(
                              SFN_VALIDATEF_CHECK | SFN_VALIDATEF_POPUP | SFN_VALIDATEF_REPLACE,
                              nullptr, 0),
                          S_OK);
            }
            // Only the local references are dropped here; the nodes live on through the timeline
            // they were added to.
            SafeRelease(trk);
            SafeRelease(src);
            SafeRelease(source);
            SafeRelease(track);
        }
        SafeRelease(comp);
        SafeRelease(g);
        SafeRelease(group);
        return timeline;
    }

    // The category entry bound to a filter, by friendly name.
    IBaseFilter* BindCompressor(const std::string& friendlyName) {
        // Walks the category until an entry's name matches and its bind succeeds. The result is
        // null when there is no such entry; otherwise the caller owns the reference.
        ICreateDevEnum* devEnum = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum)),
                  S_OK);
        IEnumMoniker* monikers = nullptr;
        EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0),
                  S_OK);
        IBaseFilter* found = nullptr;
        IMoniker* m = nullptr;
        // An empty category gives S_FALSE and no enumerator, hence the null test on monikers
        // before Next is called.
        while (!found && monikers && monikers->Next(1, &m, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            // An entry without a property bag has no name to compare and is passed over.
            if (m->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                 reinterpret_cast<void**>(&bag)) == S_OK) {
                VARIANT v;
                VariantInit(&v);
                if (bag->Read(u"FriendlyName", &v, nullptr) == S_OK &&
                    Utf8(v.bstrVal) == friendlyName) {
                    m->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&found));
                }
                // Clearing the variant frees the string that Read returned, so this has to come
                // after the comparison.
                VariantClear(&v);
                SafeRelease(bag);
            }
            SafeRelease(m);
        }
        SafeRelease(monikers);
        SafeRelease(devEnum);
        return found;
    }

    // The engine's CloseMovie: the timeline through the compressor (or
    // none) into an AVI file, or through the writer when there is one.
    HRESULT Render(IAMTimeline* timeline, IBaseFilter* compressor, long keyFrameRate,
                   const std::string& path, IBaseFilter* writer = nullptr) {
        // Each step runs only while hr is a success, so the first failure skips the rest, passes
        // through the common cleanup and is returned unchanged. RenderFailuresAreResults depends
        // on this to see the exact code of a failed step.
        IRenderEngine* engine = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_RenderEngine, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IRenderEngine, reinterpret_cast<void**>(&engine));
        if (FAILED(hr))
            return hr;
        IGraphBuilder* graph = nullptr;
        ICaptureGraphBuilder2* builder = nullptr;
        IBaseFilter* mux = nullptr;
        VELUnicodeString wide(path.c_str());
        if (SUCCEEDED(hr))
            hr = engine->SetDynamicReconnectLevel(CONNECTF_DYNAMIC_SOURCES);
        if (SUCCEEDED(hr))
            hr = engine->SetTimelineObject(timeline);
        // The front end is built from the timeline, so this has to follow SetTimelineObject and
        // come before the group output pins are asked for.
        if (SUCCEEDED(hr))
            hr = engine->ConnectFrontEnd();
        if (SUCCEEDED(hr))
            hr = engine->GetFilterGraph(&graph);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder));
        if (SUCCEEDED(hr))
            hr = builder->SetFiltergraph(graph);
        // The compressor has to be in the graph before RenderStream uses it; a filter outside the
        // graph is refused with VFW_E_CANNOT_CONNECT.
        if (SUCCEEDED(hr) && compressor)
            hr = graph->AddFilter(compressor, u"Compressor");
        // A writer receives the file name through its own sink interface, since it takes the place
        // of the mux as the end of the stream.
        if (SUCCEEDED(hr) && writer) {
            hr = graph->AddFilter(writer, u"Writer");
            IFileSinkFilter* sink = nullptr;
            if (SUCCEEDED(hr))
                hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
            if (SUCCEEDED(hr))
                hr = sink->SetFileName(wide.ConvertToUCChar(), nullptr);
            SafeRelease(sink);
        }
        // The mux is made in either case, but RenderStream below ends in it only when there is no
        // writer.
        if (SUCCEEDED(hr))
            hr = builder->SetOutputFileName(&MEDIASUBTYPE_Avi, wide.ConvertToUCChar(), &mux,
                                            nullptr);
        long groups = 0;
        if (SUCCEEDED(hr))
            hr = timeline->GetGroupCount(&groups);
        for (long i = 0; SUCCEEDED(hr) && i < groups; ++i) {
            IPin* pin = nullptr;
            // A group without an output pin is passed over and does not count as a failure.
            if (FAILED(engine->GetGroupOutputPin(i, &pin)) || !pin)
                continue;
            IAMVideoCompression* vc = nullptr;
            if (compressor && compressor->QueryInterface(IID_IAMVideoCompression,
                                                         reinterpret_cast<void**>(&vc)) == S_OK) {
                long caps = 0;
                // Only the capabilities are wanted, so the other outputs are null. The key-frame
                // rate is set just when they equal CompressionCaps_CanKeyFrame; any other
                // compressor is rendered without one.
                if (vc->GetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &caps) == S_OK &&
                    caps == CompressionCaps_CanKeyFrame)
                    hr = vc->put_KeyFrameRate(keyFrameRate);
                SafeRelease(vc);
            }
            if (SUCCEEDED(hr))
                hr =
                    builder->RenderStream(nullptr, nullptr, pin, compressor, writer ? writer : mux);
            SafeRelease(pin);
        }
        IMediaControl* control = nullptr;
        IMediaEvent* events = nullptr;
        if (SUCCEEDED(hr))
            hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        if (SUCCEEDED(hr))
            hr = graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
        if (SUCCEEDED(hr))
            hr = control->Run();
        long ev = 0;
        // Run only starts the graph. This wait blocks until the rendering has ended and reports in
        // ev how it ended, which must be EC_COMPLETE when every step succeeded.
        if (SUCCEEDED(hr))
            hr = events->WaitForCompletion(INFINITE, &ev);
        if (SUCCEEDED(hr))
            hr = control->Stop();
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(ev, EC_COMPLETE);
        }
        // Both filters belong to the caller and are taken out after a failure too, so that they do
        // not stay tied to this graph. The graph is null when an early step failed.
        if (graph && compressor)
            graph->RemoveFilter(compressor);
        if (graph && writer)
            graph->RemoveFilter(writer);
        SafeRelease(events);
        SafeRelease(control);
        SafeRelease(mux);
        SafeRelease(builder);
        SafeRelease(graph);
        SafeRelease(engine);
        return hr;
    }

    // Holds the staged bitmaps and the rendered files. As a member it lasts for the whole test,
    // which matters because the timeline knows its sources by path and a test may render it
    // several times.
    velmtest::TempDir dir;
};

// ---------------------------------------------------------------------------

TEST_F(DShow, VersionQueryAnswersAWorkstationTenByDefault) {
    OSVERSIONINFOEXW v;
    std::memset(&v, 0, sizeof(v));
    // The caller states which structure it passes through its size. A size that fits none, such as
    // the 100 further down, is refused.
    v.dwOSVersionInfoSize = sizeof(v);
    ASSERT_EQ(GetVersionExW(&v), TRUE);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
    // The version set here answers the queries that follow, until it is set again or reset.
    VELPlatformFaults::SetOperatingSystemVersion(6, 0, VER_NT_SERVER);
    ASSERT_EQ(GetVersionExW(&v), TRUE);
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.wProductType, VER_NT_SERVER);
    VELPlatformFaults::SetOnce("GetVersionExW", 0);
    EXPECT_EQ(GetVersionExW(&v), FALSE);
    v.dwOSVersionInfoSize = 100;
    EXPECT_EQ(GetVersionExW(&v), FALSE);
}

TEST_F(DShow, ObjectsComeFromCoCreateInstance) {
    IGraphBuilder* graph = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    ASSERT_NE(graph, nullptr);
    IMediaControl* control = nullptr;
    EXPECT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    // A refused interface must also leave the pointer null, so that releasing it later is
    // harmless.
    IRenderEngine* wrong = nullptr;
    EXPECT_EQ(graph->QueryInterface(IID_IRenderEngine, reinterpret_cast<void**>(&wrong)),
              E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    SafeRelease(control);
    SafeRelease(graph);

    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    // One class alone can be made to fail.
    VELPlatformFaults::Set("CoCreateInstance(CLSID_AMTimeline)", E_OUTOFMEMORY);
    // The fault is keyed by the class name in brackets and stays set, yet the filter graph created
    // next is not affected by it.
    EXPECT_EQ(
        CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline, &p),
        E_OUTOFMEMORY);
    EXPECT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &p),
        S_OK);
    // The pointer is untyped, so it is cast back to the interface that was asked for before it is
    // released.
    static_cast<IGraphBuilder*>(p)->Release();
    // Without COM started on the thread nothing is made.
    CoUninitialize();
    EXPECT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, &p),
        CO_E_NOTINITIALIZED);
    // The call before undid the CoInitialize of SetUp, so this one starts COM anew and returns
    // S_OK. The second start gives S_FALSE but still counts, and one CoUninitialize balances it,
    // which leaves exactly one for TearDown.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);  // already started
    CoUninitialize();
}

TEST_F(DShow, CompositionsCannotHoldThemselves) {
    IAMTimeline* timeline = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_AMTimeline, nullptr, CLSCTX_INPROC_SERVER, IID_IAMTimeline,
                               reinterpret_cast<void**>(&timeline)),
              S_OK);
    IAMTimelineObj* outer = nullptr;
    IAMTimelineObj* inner = nullptr;
    IAMTimelineObj* track = nullptr;
    ASSERT_EQ(timeline->CreateEmptyNode(&outer, TIMELINE_MAJOR_TYPE_COMPOSITE), S_OK);
    ASSERT_EQ(timeline->CreateEmptyNode(&inner, TIMELINE_MAJOR_TYPE_COMPOSITE), S_OK);
    ASSERT_EQ(timeline->CreateEmptyNode(&track, TIMELINE_MAJOR_TYPE_TRACK), S_OK);
    IAMTimelineComp* outerComp = nullptr;
    IAMTimelineComp* innerComp = nullptr;
    ASSERT_EQ(outer->QueryInterface(IID_IAMTimelineComp, reinterpret_cast<void**>(&outerComp)),
              S_OK);
    ASSERT_EQ(inner->QueryInterface(IID_IAMTimelineComp, reinterpret_cast<void**>(&innerComp)),
              S_OK);
    // Builds the chain outer, inner, track that the refused insertions below are tried against.
    EXPECT_EQ(outerComp->VTrackInsBefore(inner, -1), S_OK);
    EXPECT_EQ(innerComp->VTrackInsBefore(track, -1), S_OK);
    // Into itself, or into what it holds, directly or further down.
    EXPECT_EQ(outerComp->VTrackInsBefore(outer, -1), E_INVALIDARG);
    // Here outer already holds inner, so this would close a ring of two nodes, each holding the
    // other.
    EXPECT_EQ(innerComp->VTrackInsBefore(outer, -1), E_INVALIDARG);
    long count = -1;
    EXPECT_EQ(innerComp->VTrackGetCount(&count), S_OK);
    // The one entry is the track: a refused insertion leaves the composition as it was. Starting
    // from -1 shows that the count was really written.
    EXPECT_EQ(count, 1);
    SafeRelease(innerComp);
    SafeRelease(outerComp);
    SafeRelease(track);
    SafeRelease(inner);
    SafeRelease(outer);
    SafeRelease(timeline);
}

TEST_F(DShow, CategoryListsFfmpegEncodersThatFitAvi) {
    const std::vector<VELDSCategoryEntry> entries = VELDSVideoCompressorCategory();
    bool mjpeg = false;
    for (const VELDSCategoryEntry& e : entries)
        mjpeg = mjpeg || e.friendlyName == "MJPEG (Motion JPEG)";
    EXPECT_TRUE(mjpeg);
    IBaseFilter* f = BindCompressor("MPEG-4 part 2");
    ASSERT_NE(f, nullptr);
    IAMVideoCompression* vc = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&vc)), S_OK);
    long caps = -1;
    char16_t description[64];
    // The size is given in bytes, not characters: 64 characters of two bytes make 128.
    int bytes = sizeof(description);
    EXPECT_EQ(vc->GetInfo(nullptr, nullptr, description, &bytes, nullptr, nullptr, nullptr, &caps),
              S_OK);
    EXPECT_EQ(caps, CompressionCaps_CanKeyFrame);  // inter-frame: the key-frame rate counts
    EXPECT_EQ(Utf8(description), "MPEG-4 part 2");
    IDMOWrapperFilter* dmo = nullptr;
    // An ordinary encoder entry does not offer the DMO wrapper interface, which is how a caller
    // tells the two kinds apart.
    EXPECT_EQ(f->QueryInterface(IID_IDMOWrapperFilter, reinterpret_cast<void**>(&dmo)),
              E_NOINTERFACE);
    SafeRelease(vc);
    SafeRelease(f);
}

TEST_F(DShow, InstalledCategoryDrivesTheEngineFilteringCases) {
    VELDSCategoryEntry dmo;
    dmo.friendlyName = "WMVideo8 Encoder DMO";
    dmo.fourcc = mmioFOURCC('M', 'J', 'P', 'G');
    dmo.dmoWrapper = true;
    VELDSCategoryEntry encoder;
    encoder.friendlyName = "MJPEG Encoder OL";
    encoder.fourcc = mmioFOURCC('M', 'J', 'P', 'G');
    VELDSCategoryEntry writer;
    writer.friendlyName = "MJPEG Writer OL";
    writer.kind = VELDSCategoryEntry::Writer;
    VELDSCategoryEntry noBag;
    noBag.friendlyName = "Hidden";
    noBag.hasPropertyBag = false;
    VELDSCategoryEntry broken;
    broken.friendlyName = "Broken";
    broken.bindFails = true;
    // The encoder is listed twice on purpose: duplicates must be enumerated as often as they were
    // installed, each in its place.
    VELDSInstallVideoCompressorCategory({dmo, encoder, writer, encoder, noBag, broken});

    ICreateDevEnum* devEnum = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum)),
              S_OK);
    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0), S_OK);
    std::vector<std::string> seen;  // name, "+dmo", "+sink", "!bag", "!bind"
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
        std::string what;
        IBaseFilter* f = nullptr;
        // Binding is tried first, so an entry that cannot be bound is recorded as "!bind" without
        // a look at its name or interfaces.
        if (m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)) !=
            S_OK) {
            what = "!bind";
        } else {
            IUnknown* extra = nullptr;
            if (f->QueryInterface(IID_IDMOWrapperFilter, reinterpret_cast<void**>(&extra)) == S_OK)
                what += "+dmo";
            SafeRelease(extra);
            if (f->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&extra)) == S_OK)
                what += "+sink";
            SafeRelease(extra);
            IPropertyBag* bag = nullptr;
            if (m->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                 reinterpret_cast<void**>(&bag)) == S_OK) {
                VARIANT v;
                VariantInit(&v);
                EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
                EXPECT_EQ(v.vt, VT_BSTR);
                // The name goes in front of the marks gathered above, as in "WMVideo8 Encoder DMO"
                // and "+dmo". An entry without a bag gets "!bag" in place of everything.
                what = Utf8(v.bstrVal) + what;
                VariantClear(&v);
                SafeRelease(bag);
            } else {
                what = "!bag";
            }
            SafeRelease(f);
        }
        seen.push_back(what);
        SafeRelease(m);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"WMVideo8 Encoder DMO+dmo", "MJPEG Encoder OL",
                                              "MJPEG Writer OL+sink", "MJPEG Encoder OL", "!bag",
                                              "!bind"}));
    SafeRelease(monikers);

    VELDSInstallVideoCompressorCategory({});
    // An empty category is reported as S_FALSE, which is a success code, so FAILED would not
    // notice it. The enumerator is null then and must not be used.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoCompressorCategory, &monikers, 0), S_FALSE);
    EXPECT_EQ(monikers, nullptr);
    SafeRelease(devEnum);
}

// Ten staged frames at 25 frames a second make ten frames at 25/1, the
// right pictures in the right order, with or without a compressor.
TEST_F(DShow, TimelineOfStagedFramesRendersIntoAnAvi) {
    // At 80 pixels a row takes 240 bytes, already a multiple of 4, so the rows need no padding.
    const int width = 80, height = 64;
    IAMTimeline* timeline = StageTimeline(10, 25, width, height);
    ASSERT_NE(timeline, nullptr);
    REFERENCE_TIME duration = 0;
    EXPECT_EQ(timeline->GetDuration(&duration), S_OK);
    // Ten frames of 400000 units each, 0.4 seconds in all.
    EXPECT_EQ(duration, 4000000);

    // A tolerance of 0 asks for identical pixels, which only the uncompressed case can meet. For
    // the compressors it is the upper limit of the mean difference from the staged picture.
    struct Case {
        const char* compressor;  // friendly name, or null for none
        const char* codec;
        double tolerance;
    } cases[] = {{nullptr, "rawvideo", 0},
                 {"MJPEG (Motion JPEG)", "mjpeg", 5},
                 {"MPEG-4 part 2", "mpeg4", 6}};
    // One timeline is rendered three times into the same path, so a render must leave the timeline
    // usable and replace the file of the one before.
    for (const Case& c : cases) {
        IBaseFilter* compressor = c.compressor ? BindCompressor(c.compressor) : nullptr;
        if (c.compressor) {
            ASSERT_NE(compressor, nullptr) << c.compressor;
        }
        const std::string path = dir.File("render.mpg");  // the engine's suffix; AVI inside
        ASSERT_EQ(Render(timeline, compressor, 25, path), S_OK) << c.codec;
        SafeRelease(compressor);
        const Probe p = ProbeMovie(path);
        EXPECT_EQ(p.format, "avi");
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.frames, 10);
        EXPECT_EQ(p.rate, "25/1");
        EXPECT_EQ(p.width, width);
        EXPECT_EQ(p.height, height);
        // Read back through the AVI file library.
        PAVIFILE file = nullptr;
        const std::u16string name = Wide(path);
        ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), 0);
        PAVISTREAM stream = nullptr;
        ASSERT_EQ(AVIFileGetStream(file, &stream, 0, 0), 0);
        PGETFRAME get = AVIStreamGetFrameOpen(stream, nullptr);
        for (int i = 0; i < 10; ++i) {
            const auto* packed = static_cast<const uint8_t*>(AVIStreamGetFrame(get, i));
            ASSERT_NE(packed, nullptr);
            // The frame comes as a packed DIB: a 40-byte header and then the pixels. The row size
            // is rounded up to a multiple of 4, here 240, so 240 * 64 = 15360 bytes are copied.
            // The copy is needed because the next AVIStreamGetFrame may reuse the buffer.
            std::vector<uint8_t> pixels(packed + 40, packed + 40 + ((width * 3 + 3) & ~3) * height);
            const std::vector<uint8_t> expected = MakeDib(width, height, i);
            if (c.tolerance == 0) {
                EXPECT_EQ(pixels, expected) << "frame " << i;
            } else {
                EXPECT_LT(MeanAbsDifference(pixels, expected), c.tolerance)
                    << c.codec << " frame " << i;
            }
        }
        // Closed in the reverse order of opening: the frame reader uses the stream, and the stream
        // belongs to the file.
        AVIStreamGetFrameClose(get);
        AVIStreamRelease(stream);
        AVIFileRelease(file);
    }
    timeline->Release();
}

TEST_F(DShow, RenderEngineUsesTheKeyFrameRate) {
    IAMTimeline* timeline = StageTimeline(12, 25, 64, 48);
    IBaseFilter* compressor = BindCompressor("MPEG-4 part 2");
    ASSERT_NE(compressor, nullptr);
    const std::string path = dir.File("gop.avi");
    ASSERT_EQ(Render(timeline, compressor, 5, path), S_OK);
    std::string out;
    // Lists the flags of each video packet, one packet to a line, with a K in front for a key
    // frame.
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=flags", "-of", "csv=p=0", path},
                            &out),
              0);
    std::string keys;
    bool lineStart = true;
    // Keeps one character for each line that is not empty, K for a key frame and a dot for any
    // other: the lines "K__" and "___" become "K.".
    for (char ch : out) {
        if (lineStart && ch != '\n')
            keys += ch == 'K' ? 'K' : '.';
        lineStart = ch == '\n';
    }
    // A rate of 5 over 12 frames puts key frames at 0, 5 and 10, and one more frame follows the
    // last of them.
    EXPECT_EQ(keys, "K....K....K.");
    SafeRelease(compressor);
    timeline->Release();
}

// "MJPEG Encoder OL" records through its companion writer.
TEST_F(DShow, CompressorCanRecordThroughAWriterFilter) {
    VELDSCategoryEntry encoder;
    encoder.friendlyName = "MJPEG Encoder OL";
    encoder.fourcc = mmioFOURCC('M', 'J', 'P', 'G');
    VELDSCategoryEntry writer;
    writer.friendlyName = "MJPEG Writer OL";
    writer.kind = VELDSCategoryEntry::Writer;
    // Replaces the whole category, so for this test only these two entries can be found by name.
    VELDSInstallVideoCompressorCategory({encoder, writer});
    IAMTimeline* timeline = StageTimeline(4, 10, 32, 32);
    IBaseFilter* c = BindCompressor("MJPEG Encoder OL");
    IBaseFilter* w = BindCompressor("MJPEG Writer OL");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(w, nullptr);
    const std::string path = dir.File("writer.avi");
    // With a writer given, Render sets the file name on it and ends the stream there, so the probe
    // below looks at what the writer recorded.
    ASSERT_EQ(Render(timeline, c, 10, path, w), S_OK);
    const Probe p = ProbeMovie(path);
    EXPECT_EQ(p.codec, "mjpeg");
    EXPECT_EQ(p.frames, 4);
    EXPECT_EQ(p.rate, "10/1");
    SafeRelease(c);
    SafeRelease(w);
    timeline->Release();
}

TEST_F(DShow, RenderFailuresAreResults) {
    IAMTimeline* timeline = StageTimeline(2, 25, 16, 16);
    // Into a directory that does not exist.
    EXPECT_TRUE(FAILED(Render(timeline, nullptr, 0, dir.File("none/x.avi"))));
    // Into a device that takes no byte: the frames fit in the output buffer,
    // so only completing the file finds that nothing reached it.
    EXPECT_EQ(Render(timeline, nullptr, 0, "/dev/full"), AVIERR_FILEWRITE);
    // Any step can be made to fail.
    for (const char* op : {"IRenderEngine::ConnectFrontEnd", "ICaptureGraphBuilder2::RenderStream",
                           "IMediaControl::Run", "IMediaEvent::WaitForCompletion"}) {
        // The fault is used up by one render, so each round tests its own step and the timeline is
        // free for the next.
        VELPlatformFaults::SetOnce(op, E_FAIL);
        EXPECT_EQ(Render(timeline, nullptr, 0, dir.File("y.avi")), E_FAIL) << op;
    }
    // A source file gone: validation says so and the frame renders black.
    std::remove(dir.File("test_1.bmp").c_str());
    EXPECT_EQ(timeline->ValidateSourceNames(SFN_VALIDATEF_CHECK, nullptr, 0), S_FALSE);
    EXPECT_EQ(Render(timeline, nullptr, 0, dir.File("z.avi")), S_OK);
    // The missing picture still takes up its time in the movie, so the frame count stays 2.
    EXPECT_EQ(ProbeMovie(dir.File("z.avi")).frames, 2);
    timeline->Release();

    // A filter outside the graph cannot be connected.
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    ICaptureGraphBuilder2* builder = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder)),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
    IBaseFilter* mux = nullptr;
    const std::u16string name = Wide(dir.File("w.avi"));
    // Only the AVI subtype is supported as an output; another one is refused and the next call can
    // still succeed on the same builder.
    EXPECT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_RGB24, name.c_str(), &mux, nullptr),
              E_NOTIMPL);
    ASSERT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, name.c_str(), &mux, nullptr), S_OK);
    IBaseFilter* outside = BindCompressor("MJPEG (Motion JPEG)");
    // This filter was bound but never given to AddFilter. Render adds its compressor to the graph
    // first for just this reason.
    EXPECT_EQ(builder->RenderStream(nullptr, nullptr, mux, outside, mux), VFW_E_CANNOT_CONNECT);
    SafeRelease(outside);
    SafeRelease(mux);
    SafeRelease(builder);
    SafeRelease(graph);
}

// ---------------------------------------------------------------------------
// Playback into the sample grabber

class DShowPlayback : public DShow {
  protected:
    // Makes the graph with converter and grabber and renders the file into it. A test for a file
    // that cannot play passes the result it expects, and the graph and grabber are still there to
    // be questioned afterwards. A failed ASSERT in here leaves only this method, not the test that
    // called it.
    void Build(const std::string& path, HRESULT expected = S_OK) {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, reinterpret_cast<void**>(&graph)),
                  S_OK);
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
        graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
        IBaseFilter* colour = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_Colour, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&colour)),
                  S_OK);
        ASSERT_EQ(graph->AddFilter(colour, u"Color Space Converter"), S_OK);
        SafeRelease(colour);
        ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, reinterpret_cast<void**>(&grabberFilter)),
                  S_OK);
        ASSERT_EQ(
            grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber)),
            S_OK);
        // The grabber has to be in the graph with its media type set before RenderFile, which then
        // connects the file through it and so delivers 24-bit RGB samples.
        ASSERT_EQ(graph->AddFilter(grabberFilter, u"SampleGrabber"), S_OK);
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_RGB24);
        mt.SetFormatType(&FORMAT_VideoInfo);
        ASSERT_EQ(grabber->SetMediaType(&mt), S_OK);
        const std::u16string name = Wide(path);
        ASSERT_EQ(graph->RenderFile(name.c_str(), nullptr), expected);
        // Buffering keeps a copy of the sample for GetCurrentBuffer. One-shot ends the run after a
        // single sample, so each seek in FrameAt yields one frame and one completion.
        ASSERT_EQ(grabber->SetBufferSamples(TRUE), S_OK);
        ASSERT_EQ(grabber->SetOneShot(TRUE), S_OK);
    }
    // The interfaces go first because the base class ends COM. Those that Build did not get to are
    // still null and are passed over.
    void TearDown() override {
        SafeRelease(grabber);
        SafeRelease(grabberFilter);
        SafeRelease(seeking);
        SafeRelease(events);
        SafeRelease(control);
        SafeRelease(graph);
        DShow::TearDown();
    }
    // Seeks, waits for the one sample and copies it out. The graph must already be running, since
    // nothing here starts it. The result is empty when the grabber holds no sample.
    std::vector<uint8_t> FrameAt(REFERENCE_TIME t) {
        // SetPositions takes a pointer through which it may also write, so it gets a copy of the
        // time.
        LONGLONG pos = t;
        EXPECT_EQ(seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr,
                                        AM_SEEKING_NoPositioning),
                  S_OK);
        long ev = 0;
        EXPECT_EQ(events->WaitForCompletion(INFINITE, &ev), S_OK);
        long size = 0;
        // With a null buffer the call only reports the size in bytes. The second call fills a
        // buffer of that size, and its long pointer is a matter of the signature, not of the unit.
        if (grabber->GetCurrentBuffer(&size, nullptr) != S_OK)
            return {};
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        EXPECT_EQ(grabber->GetCurrentBuffer(&size, reinterpret_cast<long*>(buffer.data())), S_OK);
        return buffer;
    }

    // The control, events and seeking pointers are further interfaces of this same graph, each
    // with a reference of its own.
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IMediaEvent* events = nullptr;
    IMediaSeeking* seeking = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
};

TEST_F(DShowPlayback, ReadsFramesOfAFileIntoTheGrabber) {
    const std::string path = dir.File("play.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 48, 36, 20, 25), 0);
    Build(path);
    long size = 0;
    EXPECT_EQ(grabber->GetCurrentBuffer(&size, nullptr), VFW_E_WRONG_STATE);  // no sample yet
    long ev = 0;
    EXPECT_EQ(events->WaitForCompletion(INFINITE, &ev), VFW_E_WRONG_STATE);  // not running
    LONGLONG zero = 0;
    // The position is set before Run, so that the first sample grabbed is frame 0.
    ASSERT_EQ(seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    IVideoWindow* window = nullptr;
    ASSERT_EQ(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
    // Turned off before Run, because a renderer with this property on shows its window as soon as
    // the graph runs.
    EXPECT_EQ(window->put_AutoShow(OAFALSE), S_OK);
    EXPECT_EQ(window->put_Visible(OAFALSE), S_OK);
    SafeRelease(window);
    ASSERT_EQ(control->Run(), S_OK);
    // Starts at -1, which is none of the filter states, so the check below shows that GetState
    // wrote it.
    OAFilterState state = -1;
    EXPECT_EQ(control->GetState(INFINITE, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    ASSERT_EQ(events->WaitForCompletion(INFINITE, &ev), S_OK);
    EXPECT_EQ(ev, EC_COMPLETE);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 20 * 400000);

    AM_MEDIA_TYPE mt;
    ASSERT_EQ(grabber->GetConnectedMediaType(&mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
    // Asserted before the cast, which is only valid when the format block really has the size of a
    // VIDEOINFOHEADER.
    ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, 48);
    EXPECT_EQ(vih->bmiHeader.biHeight, 36);
    EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
    EXPECT_EQ(vih->AvgTimePerFrame, 400000);
    // The format block was allocated for the caller, who has to free it; vih points into it and
    // must not be used from here on.
    FreeMediaType(mt);

    // The first frame is there after Run; then each seek brings its frame
    // (times truncated as the engine computes them still hit their frame).
    ASSERT_EQ(grabber->GetCurrentBuffer(&size, nullptr), S_OK);
    // A row of 48 pixels takes 144 bytes and needs no padding, so the sample has 5184 bytes.
    EXPECT_EQ(size, 144 * 36);
    // The order includes jumps ahead and a step back from 19 to 3, so a reader that can only move
    // forward would fail.
    for (int k : {0, 1, 2, 5, 9, 19, 3}) {
        // Computes twice the time, cuts it to whole units and halves it. For frame 5 that is 0.4
        // seconds, 4000000 units, then 2000000, the start of the frame at 400000 units each.
        const auto t = static_cast<REFERENCE_TIME>(2 * k / 25.0 * kUnits) / 2;
        EXPECT_EQ(FrameAt(t), MakeDib(48, 36, k)) << "frame " << k;
    }
    // A buffer too small is refused.
    std::vector<uint8_t> small(16);
    // The buffer's size goes in through the same variable that otherwise returns the size needed.
    // 16 bytes are far fewer than the 5184 of a frame.
    long smallSize = 16;
    EXPECT_EQ(grabber->GetCurrentBuffer(&smallSize, reinterpret_cast<long*>(small.data())),
              E_OUTOFMEMORY);
}

// ffmpeg's MPEG-4 file, seeked every second frame as the engine reads it.
TEST_F(DShowPlayback, SeeksThroughACompressedMovie) {
    const std::string path = dir.File("ff.avi");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=160x120:rate=25:duration=2", "-c:v", "mpeg4", "-q:v",
                             "3", "-y", path}),
              0);
    int frames = 0;
    // The same file decoded in one pass by ffmpeg is the reference. Two seconds at 25 frames a
    // second give the 50 frames asserted below, so index 2 * k up to 48 stays in range.
    const std::vector<uint8_t> rgb = FfmpegDecodeRgb(path, &frames, 160, 120);
    ASSERT_EQ(frames, 50);
    Build(path);
    ASSERT_EQ(control->Run(), S_OK);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 2 * kUnits);
    for (int k = 0; k < 25; ++k) {
        // Steps of 1/12.5 second are two frames at 25 frames a second: k = 3 gives 0.24 seconds,
        // the start of frame 6.
        const auto t = static_cast<REFERENCE_TIME>(k / 12.5 * kUnits);
        const std::vector<uint8_t> dib = FrameAt(t);
        ASSERT_EQ(dib.size(), 480u * 120u);
        // Bottom-up BGR against ffmpeg's top-down RGB of frame 2k.
        double sum = 0;
        // 119 - y turns the rows over and 2 - c swaps blue and red. For k = 1 the top left blue is
        // byte 119 * 480 = 57120 of the sample and byte 2 * 120 * 160 * 3 + 2 = 115202 of the
        // reference.
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x)
                for (int c = 0; c < 3; ++c)
                    sum += std::abs(int(dib[(119 - y) * 480 + x * 3 + c]) -
                                    int(rgb[((2 * k * 120 + y) * 160 + x) * 3 + (2 - c)]));
        // The mean difference per colour byte may reach almost one step, which leaves room for
        // rounding in the colour conversion but not for a neighbouring frame.
        EXPECT_LT(sum / (160.0 * 120 * 3), 1.0) << "frame " << 2 * k;
    }
}

TEST_F(DShowPlayback, FilesThatCannotPlay) {
    const std::string junk = dir.File("junk.avi");
    // A run of one repeated byte holds no RIFF header, so the file exists but cannot be recognised
    // as a movie.
    std::vector<uint8_t> bytes(1000, 0x5A);
    ASSERT_TRUE(velmtest::WriteFile(junk, bytes));
    Build(dir.File("missing.avi"), VELDS_E_FILE_NOT_FOUND);
    const std::u16string name = Wide(junk);
    // Tried on the graph that has just failed to open the missing file: that failure must not
    // spoil it, and the two causes must give different results.
    EXPECT_EQ(graph->RenderFile(name.c_str(), nullptr), VFW_E_INVALID_FILE_FORMAT);
    AM_MEDIA_TYPE mt;
    // Neither file was connected, so the grabber has no media type and the graph no duration to
    // report.
    EXPECT_EQ(grabber->GetConnectedMediaType(&mt), VFW_E_NOT_CONNECTED);
    LONGLONG d = 0;
    EXPECT_EQ(seeking->GetDuration(&d), E_NOTIMPL);
    IVideoWindow* window = nullptr;
    ASSERT_EQ(graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
    // The graph hands out the window interface even without any video; only its use reveals that
    // there is no window behind it.
    EXPECT_EQ(window->put_Visible(OAFALSE), E_NOINTERFACE);
    SafeRelease(window);
}

// The engine's OpenMovie removes every filter before it builds anew.
TEST_F(DShowPlayback, RemovingEveryFilterEmptiesTheGraph) {
    const std::string path = dir.File("p.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 16, 16, 3, 25), 0);
    Build(path);
    int count = 0;
    // Takes the first filter each time through a fresh enumerator, because removing a filter
    // changes the graph and puts an existing enumerator out of step.
    for (;;) {
        IEnumFilters* list = nullptr;
        ASSERT_EQ(graph->EnumFilters(&list), S_OK);
        IBaseFilter* f = nullptr;
        const bool any = list->Next(1, &f, nullptr) == S_OK;
        SafeRelease(list);
        if (!any)
            break;
        ASSERT_EQ(graph->RemoveFilter(f), S_OK);
        // The reference from Next belongs to the test and is separate from the one the graph gave
        // up in RemoveFilter.
        SafeRelease(f);
        ++count;
    }
    EXPECT_EQ(count, 3);  // converter, grabber and the file's source
    LONGLONG d = 0;
    // With the file's source removed the graph has no duration any more, just as when no file was
    // ever opened.
    EXPECT_EQ(seeking->GetDuration(&d), E_NOTIMPL);
}

}  // namespace
