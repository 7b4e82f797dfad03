// Owning pointers for the library's reference-counted objects (the movie
// services, video parameters, pixel images, dialogs: everything derived from
// VELBaseUnknown), so that a program never writes a ladder of Release()
// calls and an early return leaks nothing.
//
//     VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
//     if (!movie)
//         return 1;  // the class allocator gives null instead of throwing
//     VELMMediaPtr<VELPixelImage> frame;
//     movie->GetImageFrame(VELMMediaOut(frame), nullptr, 0, 1, 0);
//     // frame owns the image, or is empty; both are released at the end
//
// VELMMediaPtr is a std::unique_ptr whose deleter calls Release() once: it
// gives up the reference it was handed (a new object's first one, or one a
// call stored for the caller) and never deletes. Objects whose references
// the caller shares call AddRef() before handing a second owner the pointer.
#pragma once

#include <memory>

#include "host/VELBaseUnknown.h"

// Releases one reference of a library object.
struct VELMMediaReleaser {
    void operator()(VELBaseUnknown* object) const noexcept {
        if (object)
            object->Release();
    }
};

template <class T>
using VELMMediaPtr = std::unique_ptr<T, VELMMediaReleaser>;

// Lets a call that stores a new object through a T** (GetImageFrame) hand it
// to an owning pointer: the object stored is owned by `owner` once the full
// expression ends, and what `owner` held before is released then. So test
// the pointer in the next statement, not in the one that makes the call:
//
//     long rc = movie->GetImageFrame(VELMMediaOut(frame), nullptr, n, 1, 0);
//     if (rc == VELMMediaSuccess && frame) ...
template <class T>
class VELMMediaOutPtr {
  public:
    explicit VELMMediaOutPtr(VELMMediaPtr<T>& owner) noexcept : _owner(owner) {}
    ~VELMMediaOutPtr() { _owner.reset(_stored); }
    VELMMediaOutPtr(const VELMMediaOutPtr&) = delete;
    VELMMediaOutPtr& operator=(const VELMMediaOutPtr&) = delete;

    operator T**() noexcept { return &_stored; }

  private:
    VELMMediaPtr<T>& _owner;
    T* _stored = nullptr;
};

template <class T>
VELMMediaOutPtr<T> VELMMediaOut(VELMMediaPtr<T>& owner) noexcept {
    return VELMMediaOutPtr<T>(owner);
}
