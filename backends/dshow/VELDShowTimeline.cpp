// The editing timeline: groups, tracks, sources and transitions.
#include <cstdio>

#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELVfwInternal.h"

namespace veldshow {

namespace {

// The kinds VTrackInsBefore accepts as children. A group is not among them, so it can hold tracks
// and compositions but never sit below one.
bool IsTrackLike(TIMELINE_MAJOR_TYPE t) {
    return t == TIMELINE_MAJOR_TYPE_TRACK || t == TIMELINE_MAJOR_TYPE_COMPOSITE;
}

// The kinds that are offered IAMTimelineComp and so can be given tracks. A group counts here
// although IsTrackLike leaves it out.
bool IsComposition(TIMELINE_MAJOR_TYPE t) {
    return t == TIMELINE_MAJOR_TYPE_GROUP || t == TIMELINE_MAJOR_TYPE_COMPOSITE;
}

// Gives back the one reference that adding a node to the list took. A node someone else still
// holds lives on after this.
void ReleaseAll(std::vector<TimelineNode*>& nodes) {
    for (TimelineNode* n : nodes)
        n->Release();
    nodes.clear();
}

// Whether the node is the root or lies anywhere below it.
bool Contains(const TimelineNode* root, const TimelineNode* node) {
    // The root counts as containing itself, so putting a composition straight into itself is
    // caught by the same test as a longer loop.
    if (root == node)
        return true;
    // Following the track lists is enough: SrcAdd and TransAdd accept sources and transitions
    // alone, so no composition can hang below a node by way of those lists.
    for (const TimelineNode* t : root->tracks) {
        if (Contains(t, node))
            return true;
    }
    return false;
}

// Walks depth first, a node's own sources before those of its tracks. The pointers are borrowed
// without a reference, so the list must not outlive the tree it came from.
void CollectSources(const TimelineNode* node, std::vector<const TimelineNode*>* out) {
    for (const TimelineNode* s : node->sources)
        out->push_back(s);
    for (const TimelineNode* t : node->tracks)
        CollectSources(t, out);
}

// Raises *end to the latest stop found and never lowers it, so the caller sets the starting value.
// Sources ending at 50 and 80 and a transition ending at 90 give 90 from a start of 0. A track's
// own stop is not looked at, just what it holds.
void CollectEnd(const TimelineNode* node, REFERENCE_TIME* end) {
    for (const TimelineNode* s : node->sources)
        *end = std::max(*end, s->stop);
    for (const TimelineNode* t : node->transitions)
        *end = std::max(*end, t->stop);
    for (const TimelineNode* t : node->tracks)
        CollectEnd(t, end);
}

}  // namespace

// Gives null both for a null pointer and for an object of another class, so the callers' single
// null test covers both and answers E_POINTER. No reference is added.
TimelineNode* NodeOf(IUnknown* node) {
    return dynamic_cast<TimelineNode*>(node);
}

// Releasing the children here makes the teardown recursive: when a composition goes, its tracks
// lose their parent's reference and in turn let go of their sources and transitions.
TimelineNode::~TimelineNode() {
    ReleaseAll(tracks);
    ReleaseAll(sources);
    ReleaseAll(transitions);
}

// One class implements the interfaces of all node kinds, so the type has to decide which of them a
// node admits to. A track, for instance, answers IAMTimelineTrack and IAMTimelineTransable but
// refuses IAMTimelineComp and IAMTimelineSrc.
HRESULT TimelineNode::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // IUnknown is reached through IAMTimelineObj whatever the node's type. COM compares objects by
    // their IUnknown pointer, so this must stay the same base on every query.
    if (riid == IID_IUnknown || riid == IID_IAMTimelineObj)
        return Offer(static_cast<IAMTimelineObj*>(this), ppv);
    if (riid == IID_IAMTimelineGroup && type == TIMELINE_MAJOR_TYPE_GROUP) {
        return Offer(static_cast<IAMTimelineGroup*>(this), ppv);
    }
    if (riid == IID_IAMTimelineComp && IsComposition(type)) {
        return Offer(static_cast<IAMTimelineComp*>(this), ppv);
    }
    if (riid == IID_IAMTimelineTrack && type == TIMELINE_MAJOR_TYPE_TRACK) {
        return Offer(static_cast<IAMTimelineTrack*>(this), ppv);
    }
    if (riid == IID_IAMTimelineSrc && type == TIMELINE_MAJOR_TYPE_SOURCE) {
        return Offer(static_cast<IAMTimelineSrc*>(this), ppv);
    }
    // Transitions can be hung on tracks, compositions and groups. Sources and transitions
    // themselves are refused.
    if (riid == IID_IAMTimelineTransable &&
        (IsTrackLike(type) || type == TIMELINE_MAJOR_TYPE_GROUP)) {
        return Offer(static_cast<IAMTimelineTransable*>(this), ppv);
    }
    if (riid == IID_IAMTimelineTrans && type == TIMELINE_MAJOR_TYPE_TRANSITION) {
        return Offer(static_cast<IAMTimelineTrans*>(this), ppv);
    }
    return E_NOINTERFACE;
}

HRESULT TimelineNode::GetStartStop(REFERENCE_TIME* s, REFERENCE_TIME* e) {
    VELDS_FAULT("IAMTimelineObj::GetStartStop");
    if (!s || !e)
        return E_POINTER;
    *s = start;
    *e = stop;
    return S_OK;
}

HRESULT TimelineNode::SetStartStop(REFERENCE_TIME s, REFERENCE_TIME e) {
    VELDS_FAULT("IAMTimelineObj::SetStartStop");
    // An empty span, with stop equal to start, is allowed. Neither the parent's span nor overlaps
    // with neighbours are checked.
    if (s < 0 || e < s)
        return E_INVALIDARG;
    start = s;
    stop = e;
    return S_OK;
}

HRESULT TimelineNode::GetTimelineType(TIMELINE_MAJOR_TYPE* t) {
    VELDS_FAULT("IAMTimelineObj::GetTimelineType");
    if (!t)
        return E_POINTER;
    *t = type;
    return S_OK;
}

HRESULT TimelineNode::SetSubObjectGUID(GUID guid) {
    VELDS_FAULT("IAMTimelineObj::SetSubObjectGUID");
    subObject = guid;
    return S_OK;
}

HRESULT TimelineNode::GetSubObjectGUID(GUID* guid) {
    VELDS_FAULT("IAMTimelineObj::GetSubObjectGUID");
    if (!guid)
        return E_POINTER;
    *guid = subObject;
    return S_OK;
}

HRESULT TimelineNode::SetMediaType(AM_MEDIA_TYPE* mt) {
    VELDS_FAULT("IAMTimelineGroup::SetMediaType");
    if (!mt)
        return E_POINTER;
    // Just the major type is checked here; subtype and format block are taken as they come.
    if (mt->majortype != MEDIATYPE_Video && mt->majortype != MEDIATYPE_Audio)
        return E_INVALIDARG;
    // CopyMediaType fills its target without freeing what was there, so the earlier type is
    // replaced by an empty one first.
    mediaType = CMediaType();
    return CopyMediaType(&mediaType, mt);
}

HRESULT TimelineNode::GetMediaType(AM_MEDIA_TYPE* mt) {
    VELDS_FAULT("IAMTimelineGroup::GetMediaType");
    if (!mt)
        return E_POINTER;
    // The copy includes the format block, which then belongs to the caller and has to be freed
    // along with the type.
    return CopyMediaType(mt, &mediaType);
}

HRESULT TimelineNode::SetOutputFPS(double fps) {
    VELDS_FAULT("IAMTimelineGroup::SetOutputFPS");
    // Written as a negated comparison so that NaN is refused too: every comparison with it is
    // false, and fps <= 0 would let it pass. Accepted are rates above 0 up to and including 1000.
    if (!(fps > 0) || fps > 1000)
        return E_INVALIDARG;
    outputFps = fps;
    return S_OK;
}

HRESULT TimelineNode::GetOutputFPS(double* fps) {
    VELDS_FAULT("IAMTimelineGroup::GetOutputFPS");
    if (!fps)
        return E_POINTER;
    *fps = outputFps;
    return S_OK;
}

HRESULT TimelineNode::VTrackInsBefore(IAMTimelineObj* track, long priority) {
    VELDS_FAULT("IAMTimelineComp::VTrackInsBefore");
    TimelineNode* t = NodeOf(track);
    if (!t)
        return E_POINTER;
    // A composition inside what it is put into would hold itself: neither
    // would ever be freed, and walking it would never end.
    if (!IsTrackLike(t->type) || t->attached || Contains(t, this))
        return E_INVALIDARG;
    // The reference is given back by ReleaseAll when this node is destroyed. The attached flag
    // keeps a node from getting a second parent, which is what makes the structure a tree that can
    // be walked without meeting a node twice.
    t->AddRef();
    t->attached = true;
    // A negative priority or one past the last track appends. With three tracks, 1 makes the new
    // one second and moves the later ones back, while -1 and 3 both put it at the end.
    if (priority < 0 || static_cast<size_t>(priority) >= tracks.size()) {
        tracks.push_back(t);
    } else {
        tracks.insert(tracks.begin() + priority, t);
    }
    return S_OK;
}

HRESULT TimelineNode::VTrackGetCount(long* count) {
    VELDS_FAULT("IAMTimelineComp::VTrackGetCount");
    if (!count)
        return E_POINTER;
    *count = static_cast<long>(tracks.size());
    return S_OK;
}

// Takes a reference and marks the source as placed, so it can belong to one track at most. Sources
// are kept in the order they were added, not by start time, and overlapping spans are not refused.
HRESULT TimelineNode::SrcAdd(IAMTimelineObj* source) {
    VELDS_FAULT("IAMTimelineTrack::SrcAdd");
    TimelineNode* s = NodeOf(source);
    if (!s)
        return E_POINTER;
    if (s->type != TIMELINE_MAJOR_TYPE_SOURCE || s->attached)
        return E_INVALIDARG;
    s->AddRef();
    s->attached = true;
    sources.push_back(s);
    return S_OK;
}

HRESULT TimelineNode::GetSourcesCount(long* count) {
    VELDS_FAULT("IAMTimelineTrack::GetSourcesCount");
    if (!count)
        return E_POINTER;
    *count = static_cast<long>(sources.size());
    return S_OK;
}

// These times are the range within the media, apart from the place on the timeline that
// SetStartStop sets; the two lengths are not compared. The flag records that a range was given,
// which the values alone could not show for 0 to 0.
HRESULT TimelineNode::SetMediaTimes(REFERENCE_TIME s, REFERENCE_TIME e) {
    VELDS_FAULT("IAMTimelineSrc::SetMediaTimes");
    if (s < 0 || e < s)
        return E_INVALIDARG;
    mediaStart = s;
    mediaStop = e;
    mediaTimesSet = true;
    return S_OK;
}

HRESULT TimelineNode::GetMediaTimes(REFERENCE_TIME* s, REFERENCE_TIME* e) {
    VELDS_FAULT("IAMTimelineSrc::GetMediaTimes");
    if (!s || !e)
        return E_POINTER;
    *s = mediaStart;
    *e = mediaStop;
    return S_OK;
}

// Takes the name without looking for the file. A missing one first shows when ValidateSourceNames
// tries to open it.
HRESULT TimelineNode::SetMediaName(BSTR name) {
    VELDS_FAULT("IAMTimelineSrc::SetMediaName");
    if (!name)
        return E_POINTER;
    mediaName = name;
    return S_OK;
}

HRESULT TimelineNode::GetMediaName(BSTR* name) {
    VELDS_FAULT("IAMTimelineSrc::GetMediaName");
    if (!name)
        return E_POINTER;
    *name = SysAllocString(mediaName.c_str());
    // The string belongs to the caller, who frees it with SysFreeString. An unset name comes back
    // as an empty string, so null here means that memory ran out.
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT TimelineNode::SetStretchMode(int mode) {
    VELDS_FAULT("IAMTimelineSrc::SetStretchMode");
    // The range test relies on these two constants being the lowest and highest of the RESIZEF
    // modes.
    if (mode < RESIZEF_STRETCH || mode > RESIZEF_PRESERVEASPECTRATIO_NOLETTERBOX)
        return E_INVALIDARG;
    stretch = mode;
    return S_OK;
}

HRESULT TimelineNode::GetStretchMode(int* mode) {
    VELDS_FAULT("IAMTimelineSrc::GetStretchMode");
    if (!mode)
        return E_POINTER;
    *mode = stretch;
    return S_OK;
}

// Follows the ownership rules of SrcAdd: one reference taken, one parent at most, kept in the
// order of adding.
HRESULT TimelineNode::TransAdd(IAMTimelineObj* transition) {
    VELDS_FAULT("IAMTimelineTransable::TransAdd");
    TimelineNode* t = NodeOf(transition);
    if (!t)
        return E_POINTER;
    if (t->type != TIMELINE_MAJOR_TYPE_TRANSITION || t->attached)
        return E_INVALIDARG;
    t->AddRef();
    t->attached = true;
    transitions.push_back(t);
    return S_OK;
}

HRESULT TimelineNode::TransGetCount(long* count) {
    VELDS_FAULT("IAMTimelineTransable::TransGetCount");
    if (!count)
        return E_POINTER;
    *count = static_cast<long>(transitions.size());
    return S_OK;
}

HRESULT TimelineNode::SetSwapInputs(BOOL value) {
    VELDS_FAULT("IAMTimelineTrans::SetSwapInputs");
    // Any nonzero BOOL counts as true, so a value set as 5 is read back as TRUE, which is 1.
    swap = value != FALSE;
    return S_OK;
}

HRESULT TimelineNode::GetSwapInputs(BOOL* value) {
    VELDS_FAULT("IAMTimelineTrans::GetSwapInputs");
    if (!value)
        return E_POINTER;
    *value = swap ? TRUE : FALSE;
    return S_OK;
}

// ---------------------------------------------------------------------------

Timeline::~Timeline() {
    // Releasing the groups is enough, since each node's destructor lets go of what lies below it.
    ReleaseAll(groups);
}

HRESULT Timeline::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IAMTimeline)
        return Offer(static_cast<IAMTimeline*>(this), ppv);
    return E_NOINTERFACE;
}

// The new node is not part of the timeline yet. It counts for GetDuration and ValidateSourceNames
// once AddGroup, VTrackInsBefore, SrcAdd or TransAdd has put it somewhere below a group of this
// timeline.
HRESULT Timeline::CreateEmptyNode(IAMTimelineObj** obj, TIMELINE_MAJOR_TYPE type) {
    VELDS_FAULT("IAMTimeline::CreateEmptyNode");
    if (!obj)
        return E_POINTER;
    *obj = nullptr;
    switch (type) {
        case TIMELINE_MAJOR_TYPE_COMPOSITE:
        case TIMELINE_MAJOR_TYPE_TRACK:
        case TIMELINE_MAJOR_TYPE_SOURCE:
        case TIMELINE_MAJOR_TYPE_TRANSITION:
        case TIMELINE_MAJOR_TYPE_GROUP:
            break;
        case TIMELINE_MAJOR_TYPE_EFFECT:
            return E_NOTIMPL;  // no effects here
        default:
            return E_INVALIDARG;
    }
    *obj = new TimelineNode(type);
    return S_OK;
}

// The position in the list is the index GetGroup takes, so groups are numbered from 0 in the order
// they were added.
HRESULT Timeline::AddGroup(IAMTimelineObj* group) {
    VELDS_FAULT("IAMTimeline::AddGroup");
    TimelineNode* g = NodeOf(group);
    if (!g)
        return E_POINTER;
    if (g->type != TIMELINE_MAJOR_TYPE_GROUP || g->attached)
        return E_INVALIDARG;
    g->AddRef();
    g->attached = true;
    groups.push_back(g);
    return S_OK;
}

HRESULT Timeline::GetGroupCount(long* count) {
    VELDS_FAULT("IAMTimeline::GetGroupCount");
    if (!count)
        return E_POINTER;
    *count = static_cast<long>(groups.size());
    return S_OK;
}

HRESULT Timeline::GetGroup(IAMTimelineObj** group, long index) {
    VELDS_FAULT("IAMTimeline::GetGroup");
    if (!group)
        return E_POINTER;
    *group = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= groups.size())
        return E_INVALIDARG;
    return Offer(static_cast<IAMTimelineObj*>(groups[static_cast<size_t>(index)]),
                 reinterpret_cast<void**>(group));
}

// Runs to its end before returning and uses none of its arguments. S_FALSE is a success code, so
// SUCCEEDED does not tell a missing file from a full set: callers have to compare with S_OK. A
// timeline without sources gives S_OK.
HRESULT Timeline::ValidateSourceNames(long flags, IMediaLocator* locator, LONG_PTR notifyEvent) {
    (void)flags;
    (void)locator;
    (void)notifyEvent;
    VELDS_FAULT("IAMTimeline::ValidateSourceNames");
    std::vector<const TimelineNode*> all;
    for (const TimelineNode* g : groups)
        CollectSources(g, &all);
    bool allFound = true;
    for (const TimelineNode* s : all) {
        const std::string path = velplatform::FileNameFromWide(s->mediaName.c_str());
        // Opening for reading tests that the file can be read, not just that it exists. A source
        // without a name counts as not found.
        FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
        if (f) {
            std::fclose(f);
        } else {
            allFound = false;
        }
    }
    return allFound ? S_OK : S_FALSE;
}

HRESULT Timeline::SetDefaultFPS(double fps) {
    VELDS_FAULT("IAMTimeline::SetDefaultFPS");
    // The same bounds as in SetOutputFPS, NaN included. Groups already created keep their own
    // rate.
    if (!(fps > 0) || fps > 1000)
        return E_INVALIDARG;
    defaultFps = fps;
    return S_OK;
}

HRESULT Timeline::GetDefaultFPS(double* fps) {
    VELDS_FAULT("IAMTimeline::GetDefaultFPS");
    if (!fps)
        return E_POINTER;
    *fps = defaultFps;
    return S_OK;
}

HRESULT Timeline::GetDuration(REFERENCE_TIME* duration) {
    VELDS_FAULT("IAMTimeline::GetDuration");
    if (!duration)
        return E_POINTER;
    // The duration is measured from time 0, not from the first source: a single source from 20 to
    // 50 gives 50. An empty timeline gives 0.
    REFERENCE_TIME end = 0;
    for (const TimelineNode* g : groups)
        CollectEnd(g, &end);
    *duration = end;
    return S_OK;
}

IUnknown* NewTimeline() {
    // The cast picks the same base that QueryInterface answers for IUnknown, so both pointers
    // compare equal.
    return static_cast<IAMTimeline*>(new Timeline);
}

}  // namespace veldshow
