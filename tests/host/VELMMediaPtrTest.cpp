#include "host/VELMMediaPtr.h"

#include <gtest/gtest.h>

#include "host/VELPixelImage.h"

namespace {

VELPixelImage* NewImage() {
    return new VELPixelImage(2, 2, VELPixelImage::FormatRGBA, nullptr,
                             VELPixelImage::TakeOwnership);
}

// A call shaped like GetImageFrame: stores a new image, or null.
int StoreImage(VELPixelImage** image, bool give) {
    *image = give ? NewImage() : nullptr;
    return give ? 0 : 1999;
}

}  // namespace

// The pointer gives up exactly the one reference it was handed: a second
// reference that the test keeps shows the count.
TEST(VELMMediaPtr, ReleasesItsOneReferenceAndNeverMore) {
    VELPixelImage* image = NewImage();
    ASSERT_NE(image, nullptr);
    image->AddRef();
    {
        VELMMediaPtr<VELPixelImage> owner(image);
        EXPECT_EQ(image->GetRefCount(), 2u);
    }
    EXPECT_EQ(image->GetRefCount(), 1u);

    image->AddRef();
    VELMMediaPtr<VELPixelImage> moved(image);
    VELMMediaPtr<VELPixelImage> target = std::move(moved);
    EXPECT_EQ(moved.get(), nullptr);
    target.reset();
    EXPECT_EQ(image->GetRefCount(), 1u);
    image->Release();

    VELMMediaPtr<VELPixelImage> empty;  // releasing nothing is nothing
    empty.reset();
}

TEST(VELMMediaPtr, OutHandsTheStoredObjectOverAndReleasesTheOldOne) {
    VELPixelImage* old = NewImage();
    ASSERT_NE(old, nullptr);
    old->AddRef();
    VELMMediaPtr<VELPixelImage> frame(old);

    const int rc = StoreImage(VELMMediaOut(frame), true);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(frame.get(), nullptr);
    EXPECT_NE(frame.get(), old);
    EXPECT_EQ(frame->GetRefCount(), 1u);
    EXPECT_EQ(old->GetRefCount(), 1u) << "the image held before was released";
    old->Release();

    // A call that stores null leaves the pointer empty.
    EXPECT_EQ(StoreImage(VELMMediaOut(frame), false), 1999);
    EXPECT_EQ(frame.get(), nullptr);
}
