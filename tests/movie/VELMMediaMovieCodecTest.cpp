// The codec frame: format table, engine codes, registry, simple answers,
// file-name functions and copying.
#include "movie/VELMMediaMovieCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "movie/CodecTestSupport.h"

using velmtest::ScopedFamily;
using velmtest::TestCodec;

namespace {

using velmtest::CodecPtr;

// A format index to ask for and the engine code expected for it. In the tables below 98 answers
// for the generic AVI row and 99 for the still image row.
struct EngineCase {
    int index;
    int engine;
};

// Asks for each index in turn without stopping at a mismatch, and the index goes into the message,
// so one run shows which entries of a table are wrong.
void ExpectEngines(const TestCodec& codec, const std::vector<EngineCase>& cases) {
    for (const EngineCase& c : cases)
        EXPECT_EQ(codec.GetMovieFromIndex(c.index), c.engine) << "format index " << c.index;
}

// Copies a list into a vector so that a whole column can be compared at once. The lists count from
// 1, hence the loop from 1 up to and including Size(). A null list gives an empty vector, so a
// table that was never built shows up as a failed comparison and not as a crash.
std::vector<std::string> Rows(const VELListValVELUnicodeString* list) {
    std::vector<std::string> rows;
    for (int i = 1; list && i <= list->Size(); ++i)
        rows.push_back((*list)[i].str());
    return rows;
}

}  // namespace

// Before the table is built both lists are null, yet the format count and the current index are
// already 1 and index 1 leads to engine 99. Code that runs on a fresh codec can therefore ask for
// the format, but must not read the lists.
TEST(VELMMediaMovieCodec, FreshCodecHasNoTableAndStillImageEngine) {
    CodecPtr codec(new TestCodec());
    EXPECT_EQ(codec->GetAvailableFormats(), nullptr);
    EXPECT_EQ(codec->GetAvailableSuffixes(), nullptr);
    EXPECT_EQ(codec->FormatCount(), 1);
    EXPECT_EQ(codec->GetMovieFormatIdx(), 1);
    EXPECT_EQ(codec->BuiltInCount(), 0);
    // The answer is a string of four letters, not a null pointer. It stays that way until a table
    // with the generic AVI row is built, which turns it into ".avi".
    EXPECT_EQ(codec->GetFastInternalCompressionExtension(), "NULL");
    EXPECT_EQ(codec->GetMovieFromIndex(1), 99);
    EXPECT_STREQ(codec->GetMovieFormat(), "Still Image Format");
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_TRUE(codec->IsA("VELMMediaMovieCodec"));
    EXPECT_TRUE(codec->IsAKindOf("VELBaseUnknown"));
}

// Family 0 gives a table with both built-in rows. The family has to be set before the rows are
// built, because it decides which rows go in.
TEST(VELMMediaMovieCodec, TableWithGenericAVI) {
    ScopedFamily unix_like(0);
    CodecPtr codec(TestCodec::WithBuiltInRows());
    EXPECT_EQ(Rows(codec->GetAvailableFormats()),
              (std::vector<std::string>{"Generic AVI", "Still Image Capture"}));
    EXPECT_EQ(Rows(codec->GetAvailableSuffixes()), (std::vector<std::string>{".avi", ".jpg"}));
    EXPECT_EQ(codec->BuiltInCount(), 2);
    EXPECT_EQ(codec->FormatCount(), 2);
    EXPECT_EQ(codec->GetFastInternalCompressionExtension(), ".avi");
    // Rows 1 and 2 translate to their engines, while 98 and 99 already are engine codes and stand
    // for themselves. 100 gives the engine of the first row, here 98. Indices outside the table, 0
    // and 3, come back unchanged.
    ExpectEngines(*codec, {{1, 98}, {2, 99}, {98, 98}, {99, 99}, {100, 98}, {0, 0}, {3, 3}});

    VELListValVELUnicodeString* formats = nullptr;
    VELListValVELUnicodeString* suffixes = nullptr;
    // Both arguments are filled in by the call. They receive the codec's own lists, not copies, as
    // the pointer comparisons below show.
    codec->GetAvailableVideoFormats(formats, suffixes);
    EXPECT_EQ(formats, codec->GetAvailableFormats());
    EXPECT_EQ(suffixes, codec->GetAvailableSuffixes());
}

// Family 2 leaves the generic AVI row out, so still images move up to row 1. The same index thus
// means different formats on different families.
TEST(VELMMediaMovieCodec, TableWithoutGenericAVI) {
    ScopedFamily windows_like(2);
    CodecPtr codec(TestCodec::WithBuiltInRows());
    EXPECT_EQ(Rows(codec->GetAvailableFormats()),
              (std::vector<std::string>{"Still Image Capture"}));
    EXPECT_EQ(Rows(codec->GetAvailableSuffixes()), (std::vector<std::string>{".jpg"}));
    EXPECT_EQ(codec->BuiltInCount(), 1);
    EXPECT_EQ(codec->FormatCount(), 1);
    EXPECT_EQ(codec->GetFastInternalCompressionExtension(), "NULL");
    // 100 follows the first row, which is now still images, and gives 99. Index 2 has dropped out
    // of the table and comes back as 2. 98 keeps standing for itself although no row leads to it.
    ExpectEngines(*codec, {{1, 99}, {2, 2}, {98, 98}, {99, 99}, {100, 99}});
}

// Rows that a derived codec has put in first stay in front, and the built-in rows are appended
// behind them. The built-in count covers only the appended rows, the format count the whole table.
TEST(VELMMediaMovieCodec, BuiltInRowsBehindTwoDerivedRows) {
    {
        ScopedFamily unix_like(0);
        CodecPtr codec(new TestCodec());
        codec->BuildWithDerivedRows();
        EXPECT_EQ(Rows(codec->GetAvailableFormats()),
                  (std::vector<std::string>{"VFW Codec", "DirectShow Filter", "Generic AVI",
                                            "Still Image Capture"}));
        EXPECT_EQ(Rows(codec->GetAvailableSuffixes()),
                  (std::vector<std::string>{".avi", ".mpg", ".avi", ".jpg"}));
        EXPECT_EQ(codec->BuiltInCount(), 2);
        EXPECT_EQ(codec->FormatCount(), 4);
        // A derived row has its own index as its engine, so 1 and 2 stay as they are. The built-in
        // rows are found by their place behind the two derived ones: 3 gives 98 and 4 gives 99.
        // 100 gives the first row's engine, 1.
        ExpectEngines(*codec, {{1, 1}, {2, 2}, {3, 98}, {4, 99}, {98, 98}, {99, 99}, {100, 1}});
    }
    {
        // The first block has ended, so its family is already reset. Without the generic row,
        // index 3 is still images and 4 lies behind the end of the table.
        ScopedFamily windows_like(2);
        CodecPtr codec(new TestCodec());
        codec->BuildWithDerivedRows();
        EXPECT_EQ(codec->BuiltInCount(), 1);
        EXPECT_EQ(codec->FormatCount(), 3);
        ExpectEngines(*codec, {{1, 1}, {2, 2}, {3, 99}, {4, 4}, {98, 98}, {99, 99}, {100, 1}});
    }
}

// The base can name only its two built-in engines and answers null for the rest, so a caller has
// to check the pointer before using it as text. Index 100 also gets null here, because it resolves
// to derived row 1.
TEST(VELMMediaMovieCodec, MovieFormatNamesTheEngine) {
    ScopedFamily unix_like(0);
    CodecPtr codec(new TestCodec());
    codec->BuildWithDerivedRows();
    struct Case {
        int index;
        const char* expected;  // null: no answer
    };
    const Case cases[] = {{1, nullptr},
                          {2, nullptr},
                          {3, "Audio Video Interlaced (AVI) Format"},
                          {4, "Still Image Format"},
                          {98, "Audio Video Interlaced (AVI) Format"},
                          {99, "Still Image Format"},
                          {100, nullptr}};
    for (const Case& c : cases) {
        codec->SetMovieFormatIdx(c.index);
        // The index is stored as given, even 98, 99 or 100. It is turned into an engine when an
        // answer is needed, not when it is set.
        EXPECT_EQ(codec->GetMovieFormatIdx(), c.index);
        if (c.expected)
            EXPECT_STREQ(codec->GetMovieFormat(), c.expected) << c.index;
        else
            EXPECT_EQ(codec->GetMovieFormat(), nullptr) << c.index;
    }
}

// The base answers from the track parameters, and only while the selected format resolves to a
// built-in engine. If either condition is missing, the rate is -1 and the width, height and
// orientation are 0.
TEST(VELMMediaMovieCodec, SimpleAnswersDependOnBuiltInFormat) {
    ScopedFamily unix_like(0);
    CodecPtr codec(new TestCodec());
    codec->BuildWithDerivedRows();
    codec->SetMovieFormatIdx(3);  // generic AVI

    // Without track parameters.
    EXPECT_EQ(codec->GetImageRate(nullptr), -1.0);
    EXPECT_EQ(codec->GetImageWidth(nullptr), 0);
    EXPECT_EQ(codec->GetImageHeight(nullptr), 0);
    EXPECT_EQ(codec->GetImageOrientation(nullptr), 0);

    auto* params = new VELMMediaVideoParameters();
    params->SetSize(352, 288);
    params->SetRate(25.0f);
    params->SetImageOrientation(VELMovieOrientationFlipped);
    codec->SetTrackParameters(params);  // the codec now holds the reference

    for (int index : {3, 4, 99}) {
        codec->SetMovieFormatIdx(index);
        EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 25.0) << index;
        EXPECT_EQ(codec->GetImageWidth(nullptr), 352) << index;
        EXPECT_EQ(codec->GetImageHeight(nullptr), 288) << index;
        EXPECT_EQ(codec->GetImageOrientation(nullptr), VELMovieOrientationFlipped) << index;
        EXPECT_EQ(codec->RemoveTrack(nullptr, nullptr), 0) << index;
    }
    // A platform format: the base has no answer.
    for (int index : {1, 2, 100}) {
        // The parameters are still set, so the index alone switches the answers off. 100 belongs
        // in this group because the first row of this table is a derived one.
        codec->SetMovieFormatIdx(index);
        EXPECT_EQ(codec->GetImageRate(nullptr), -1.0) << index;
        EXPECT_EQ(codec->GetImageWidth(nullptr), 0) << index;
        EXPECT_EQ(codec->GetImageHeight(nullptr), 0) << index;
        EXPECT_EQ(codec->GetImageOrientation(nullptr), 0) << index;
        EXPECT_EQ(codec->RemoveTrack(nullptr, nullptr), 1999) << index;
    }

    EXPECT_EQ(codec->SetOptionsDialog(nullptr), 1999);
    EXPECT_EQ(codec->IsFastInternalCompressionSupported(3), 0);
    EXPECT_EQ(codec->GetLastErrorMsg(), nullptr);
    // The base drops both texts: the getters answer a single space whatever was set before.
    codec->SetMovieTitle("title");
    codec->SetMovieComment("comment");
    EXPECT_STREQ(codec->GetMovieTitle(), " ");
    EXPECT_STREQ(codec->GetMovieComment(), " ");
}

// A null movie argument means the current movie. With no current movie either, the getters answer
// 1999 or null and the setters have nothing to write to.
TEST(VELMMediaMovieCodec, RegistryWithoutMovie) {
    CodecPtr codec(new TestCodec());
    int handle = 0;
    VELMMediaMovieStreamImage stream;
    EXPECT_EQ(codec->GetCurrentVideoCodec(nullptr), 1999);
    EXPECT_EQ(codec->GetTrackFromMovie(nullptr), nullptr);
    EXPECT_EQ(codec->GetMovieID(nullptr), nullptr);
    EXPECT_EQ(codec->GetTrackID(nullptr), nullptr);
    EXPECT_EQ(codec->GetCompressedTrackID(nullptr), nullptr);
    // Setters do nothing (and do not fail).
    codec->SetCurrentVideoCodec(5, nullptr);
    codec->SetTrackToMovie(&stream, nullptr);
    codec->SetMovieID(&handle, nullptr);
    codec->SetTrackID(&handle, nullptr);
    codec->SetCompressedTrackID(&handle, nullptr);
    // The stream was never attached, since there was no movie to attach it to. Neither codec
    // number 5 nor the handle may have reached it.
    EXPECT_EQ(stream._videoCodec, 0);
    EXPECT_EQ(stream._streamID, nullptr);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
}

TEST(VELMMediaMovieCodec, RegistryActsOnGivenOrCurrentMovie) {
    CodecPtr codec(new TestCodec());
    // Only the addresses of these three are used, as handles that can be told apart.
    int h1 = 0, h2 = 0, h3 = 0;
    VELMMediaMovieStreamImage image;
    VELMMediaMovie current;
    VELMMediaMovie other;
    // Records count as the codec's once it holds them.
    codec->HoldMovie(&current);
    codec->HoldMovie(&other);
    codec->SetCurrentMovie(&current);
    EXPECT_EQ(codec->GetCurrentMovie(), &current);

    // Without a stream: codec 0, handles null.
    EXPECT_EQ(codec->GetCurrentVideoCodec(nullptr), 0);
    // A track handle is kept in the movie's stream record. As this movie has no stream yet, the
    // handle is dropped, and the getter still answers null.
    codec->SetTrackID(&h1, nullptr);
    EXPECT_EQ(codec->GetTrackID(nullptr), nullptr);

    codec->SetTrackToMovie(&image, nullptr);
    EXPECT_EQ(current.GetStream(), &image);
    EXPECT_EQ(codec->GetTrackFromMovie(nullptr), &image);
    codec->SetCurrentVideoCodec(0x47504A4D, nullptr);
    EXPECT_EQ(image._videoCodec, 0x47504A4D);
    EXPECT_EQ(codec->GetCurrentVideoCodec(nullptr), 0x47504A4D);
    // The three handles live in two places: the movie handle in the movie record, the track and
    // compressed track handles in its stream record. Replacing the stream therefore leaves the
    // movie handle alone.
    codec->SetMovieID(&h1, nullptr);
    codec->SetTrackID(&h2, nullptr);
    codec->SetCompressedTrackID(&h3, nullptr);
    EXPECT_EQ(current.GetMovieID(), &h1);
    EXPECT_EQ(image._streamID, &h2);
    EXPECT_EQ(image._compressedStreamID, &h3);
    EXPECT_EQ(codec->GetMovieID(nullptr), &h1);
    EXPECT_EQ(codec->GetTrackID(nullptr), &h2);
    EXPECT_EQ(codec->GetCompressedTrackID(nullptr), &h3);

    // A given movie is acted on, not the current one.
    VELMMediaMovieStreamAudio audio;
    codec->SetTrackToMovie(&audio, &other);
    codec->SetMovieID(&h3, &other);
    // Audio streams keep a track handle just as image streams do; only the codec number is limited
    // to image streams.
    codec->SetTrackID(&h1, &other);
    EXPECT_EQ(other.GetStream(), &audio);
    EXPECT_EQ(other.GetMovieID(), &h3);
    EXPECT_EQ(audio._streamID, &h1);
    EXPECT_EQ(codec->GetTrackID(&other), &h1);
    EXPECT_EQ(codec->GetCurrentVideoCodec(&other), 0);  // not an image stream
    EXPECT_EQ(current.GetMovieID(), &h1);
    EXPECT_EQ(image._streamID, &h2);

    codec->SetCurrentMovie(nullptr);  // the records are ours, not the codec's
    codec->LetGoOfMovie(&current);
    codec->LetGoOfMovie(&other);
}

// An error number stays until the next SetError, and a call with 0 is what clears it.
TEST(VELMMediaMovieCodec, SetErrorIsSticky) {
    CodecPtr codec(new TestCodec());
    codec->SetError(1999, 1);
    EXPECT_EQ(codec->GetLastErrorNumber(), 1999);
    EXPECT_EQ(codec->ErrorReturnCode(), 0);  // the base ignores the return code
    codec->SetError(0, 0);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
}

// The extension runs from the last dot of the file name, and both kinds of slash end a directory.
// A name without a dot, one whose only dot is its first character and one that ends in a dot
// answer ".", never an empty string. For "/clips.old/take" the dot belongs to the directory, so
// the answer is "." as well.
TEST(GetExtensionFromFile, Table) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\clips\\take.avi", ".avi"},
        {"/clips/take.avi", ".avi"},
        {"take", "."},
        {".avi", "."},
        {"C:\\clips\\.avi", "."},
        {"/clips/.hidden", "."},
        {"take.part.avi", ".avi"},
        {"C:\\clips.old\\take", "."},
        {"/clips.old/take", "."},
        {"/mixed\\dir.x/shot_12.jpg", ".jpg"},
        {"take.", "."},
        {"", "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetExtensionFromFile(c.path), c.expected) << c.path;
}

// The path is cut at the last mark wherever that stands, and directories are not told apart from
// the name: "/clips.old/take" becomes "/clips". This differs from GetExtensionFromFile, which
// looks at the file name only. A mark that is missing or is the first character leaves the path
// whole, as with "_x".
TEST(GetFileWithoutExtension, Table) {
    struct Case {
        const char* path;
        char mark;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\clips\\take.avi", '.', "C:\\clips\\take"},
        {"/clips/take.avi", '.', "/clips/take"},
        {"shot_12.jpg", '_', "shot"},
        {"C:\\out\\my_clip\\shot_00.jpg", '_', "C:\\out\\my_clip\\shot"},
        {"C:\\clips.old\\take", '.', "C:\\clips"},
        {"/clips.old/take", '.', "/clips"},
        {"_x", '_', "_x"},
        {"noext", '.', "noext"},
        {"", '.', ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFileWithoutExtension(c.path, c.mark), c.expected) << c.path;
}

// Covers the copy constructor, assignment and self-assignment. Table and parameters are
// duplicated, while the current movie stays with the source.
TEST(VELMMediaMovieCodec, CopiesOwnTheirTableAndParameters) {
    ScopedFamily unix_like(0);
    CodecPtr source(new TestCodec());
    source->BuildWithDerivedRows();
    source->SetMovieFormatIdx(3);
    VELMMediaMovieStreamImage record;
    VELMMediaMovie movie(nullptr, &record);
    auto* params = new velmtest::LinkableParameters();
    // Once linked, the parameters pass their size on to the record, which is why its width is
    // expected to be 64 further down. The link has to come before SetSize for that.
    params->SetTrackImage(&record);
    params->SetSize(64, 48);
    params->SetMovieSuffix(".jpg");
    source->SetTrackParameters(params);
    source->HoldMovie(&movie);
    source->SetCurrentMovie(&movie);

    CodecPtr copy(new TestCodec(*source));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->GetAvailableFormats(), source->GetAvailableFormats());
    EXPECT_NE(copy->GetAvailableSuffixes(), source->GetAvailableSuffixes());
    EXPECT_EQ(Rows(copy->GetAvailableFormats()), Rows(source->GetAvailableFormats()));
    EXPECT_EQ(Rows(copy->GetAvailableSuffixes()), Rows(source->GetAvailableSuffixes()));
    EXPECT_EQ(copy->FormatCount(), 4);
    EXPECT_EQ(copy->BuiltInCount(), 2);
    EXPECT_EQ(copy->PlatformCount(), 2);
    EXPECT_EQ(copy->GetMovieFormatIdx(), 3);
    EXPECT_EQ(copy->GetFastInternalCompressionExtension(), ".avi");
    // The copy starts with a reference count of its own, so the one Release of its CodecPtr is
    // enough to give it up.
    EXPECT_EQ(copy->GetRefCount(), 1u);
    // No open movie is shared.
    EXPECT_EQ(copy->GetCurrentMovie(), nullptr);
    EXPECT_EQ(copy->Generator(), nullptr);
    EXPECT_EQ(copy->Interpreter(), nullptr);
    // Its own parameters, with the same values, not linked to the source's
    // record.
    ASSERT_NE(copy->TrackParameters(), nullptr);
    EXPECT_NE(copy->TrackParameters(), source->TrackParameters());
    EXPECT_EQ(copy->TrackParameters()->GetMovieSuffix(), ".jpg");
    EXPECT_EQ(copy->GetImageWidth(nullptr), 64);
    // Shrinking the copy to 8 x 8 is the actual proof of separation: had it kept the link or
    // shared the parameters, the record or the source would now answer 8 and not 64.
    copy->TrackParameters()->SetSize(8, 8);
    EXPECT_EQ(record._imageWidth, 64);
    EXPECT_EQ(source->GetImageWidth(nullptr), 64);

    // Assignment replaces the target's table and parameters.
    CodecPtr target(TestCodec::WithBuiltInRows());
    *target = *source;
    EXPECT_EQ(Rows(target->GetAvailableFormats()), Rows(source->GetAvailableFormats()));
    EXPECT_NE(target->GetAvailableFormats(), source->GetAvailableFormats());
    EXPECT_EQ(target->GetImageWidth(nullptr), 64);
    EXPECT_NE(target->TrackParameters(), source->TrackParameters());
    EXPECT_EQ(target->GetCurrentMovie(), nullptr);
    const TestCodec& same = *target;
    *target = same;  // self-assignment keeps everything
    // An assignment that let go of the old table and parameters before copying them would have
    // nothing left to copy here.
    EXPECT_EQ(target->FormatCount(), 4);
    EXPECT_EQ(target->GetImageWidth(nullptr), 64);

    source->SetCurrentMovie(nullptr);  // the record belongs to the test
}

namespace {

// The vtable slot of a virtual member function under the Itanium C++ ABI: a
// pointer to a virtual member holds 1 + the slot's byte offset.
template <typename F>
long Slot(F function) {
    // The function reads the raw bits of a member pointer, which under this ABI are two words: the
    // function part and an adjustment of the object pointer. On an ABI with another size the build
    // stops here.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium pointer to member function");
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adjust;
    } raw;
    // Copying the bytes is the well-defined way to look inside a member pointer; it cannot be cast
    // to an integer.
    std::memcpy(&raw, &function, sizeof raw);
    if ((raw.ptr & 1) == 0)
        return -1;  // not virtual
    // With 8-byte pointers, slot 3 lies at byte offset 24 and is held as 25, and (25 - 1) / 8
    // gives 3 again.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

}  // namespace

// Callers compiled against the class reach a virtual function by its slot number, so the order of
// declaration is part of the binary interface. Inserting, removing or moving a virtual shifts the
// slots behind it and fails this test.
TEST(VELMMediaMovieCodec, VirtualOperationsFollowTheBaseInTheirFixedOrder) {
    using C = VELMMediaMovieCodec;
    // ChangeComponentState is taken as the base's last virtual. If it sat in slot 9, the codec's
    // first operation would have to be in slot 10 and the third, CreateMovieFile, in slot 12.
    const long first = Slot(&VELBaseUnknown::ChangeComponentState) + 1;
    // The entries stand in the order the slots must have. The last two are protected in the codec
    // and can be named only through TestCodec, whose using declarations make them public without
    // adding a slot.
    const std::vector<long> slots = {
        Slot(&C::GetLastErrorNumber),
        Slot(&C::GetLastErrorMsg),
        Slot(&C::CreateMovieFile),
        Slot(&C::OpenMovie),
        Slot(&C::CloseMovie),
        Slot(&C::IsFastInternalCompressionSupported),
        Slot(&C::SetCurrentMovie),
        Slot(&C::GetCurrentMovie),
        Slot(&C::GetCurrentVideoCodec),
        Slot(&C::SetCurrentVideoCodec),
        Slot(&C::SetTrackToMovie),
        Slot(&C::GetTrackFromMovie),
        Slot(&C::GetMovieTitle),
        Slot(&C::SetMovieTitle),
        Slot(&C::GetMovieComment),
        Slot(&C::SetMovieComment),
        Slot(&C::GetMovieFormat),
        Slot(&C::GetMovieNBFrames),
        Slot(&C::SetMovieID),
        Slot(&C::GetMovieID),
        Slot(&C::SetTrackID),
        Slot(&C::GetTrackID),
        Slot(&C::SetCompressedTrackID),
        Slot(&C::GetCompressedTrackID),
        Slot(&C::AddImageTrack),
        Slot(&C::RemoveTrack),
        Slot(&C::SetOptionsDialog),
        Slot(&C::SetImageRate),
        Slot(&C::GetImageRate),
        Slot(&C::GetImageWidth),
        Slot(&C::GetImageHeight),
        Slot(&C::GetImageOrientation),
        Slot(&C::AddImageFrame),
        Slot(&C::GetImageFrame),
        Slot(&TestCodec::CreateListOfAvailableMovieFormats),
        Slot(&TestCodec::SetError),
    };
    // Guards the list itself, so that an entry lost from its end does not go unnoticed.
    ASSERT_EQ(slots.size(), 36u);
    // An operation that is no longer virtual gives slot -1 and fails here too. The message counts
    // operations from 1.
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i], first + static_cast<long>(i)) << "operation " << i + 1;
}
