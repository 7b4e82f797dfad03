// The RIFF chunk engine alone, with tiny payloads: positions and sizes as the
// tree grows, exact bytes on disk, the filler and index chunks, the size
// limit, and reading chunks back with its bounds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avi/VELMMediaRIFFChunk.h"
#include "avi/VELMMediaRIFFFile.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ReadFile;
using velmtest::TempDir;
using Bytes = std::vector<uint8_t>;

// Expected bytes, built field by field.
struct Expect {
    Bytes bytes;
    // Takes exactly four characters and no terminator, so shorter codes must be filled with blanks
    // by the caller, as in "AVI ".
    Expect& Code(const char* c) {
        bytes.insert(bytes.end(), c, c + 4);
        return *this;
    }
    // Little-endian, lowest byte first: 80 becomes 50 00 00 00 in hex.
    Expect& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A count of 0 adds nothing, which lets a caller pass size & 1 as the length of the pad.
    Expect& Fill(size_t n, uint8_t value) {
        bytes.insert(bytes.end(), n, value);
        return *this;
    }
    Expect& Raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

// Each byte is widened before its shift, so a top byte of 0x80 or more does not overflow an int.
// The caller makes sure that four bytes exist from the offset on.
uint32_t LE32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class RIFFFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.File("test.riff");
        // Mode "w+b" starts with an empty file and allows reading as well as writing on the same
        // stream.
        file.reset(new VELMMediaRIFFFile(std::fopen(path.c_str(), "w+b")));
        ASSERT_NE(file->GetStream(), nullptr);
    }
    // The file as it is on disk now.
    Bytes OnDisk() {
        // The test reads the file through a second handle, which sees nothing that still sits in
        // the stream's buffer.
        file->Flush();
        return ReadFile(path);
    }
    // Closes the file object and returns the bytes.
    Bytes Finish() {
        // Destroying the object must leave the whole file on disk. Chunk pointers obtained from it
        // are not used after this.
        file.reset();
        return ReadFile(path);
    }

    // Declared before the file object so that it is destroyed after it: the stream is gone before
    // the directory is.
    TempDir dir;
    std::string path;
    std::unique_ptr<VELMMediaRIFFFile> file;
};

// Counts up from the start value and wraps at 256, so a byte that is shifted or lost shows up in a
// comparison.
Bytes Pattern(size_t n, uint8_t start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i);
    return b;
}

TEST_F(RIFFFileTest, PositionsFollowTheChunkCreatedBefore) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    // A position is the offset of the chunk's size field, 4 past its code, so the chunk at offset
    // 0 has position 4.
    EXPECT_EQ(root->GetPosition(), 4u);  // the first chunk
    VELMMediaRIFFChunk* list = file->AddList(root, "hdrl");
    // A container's header takes 12 bytes (code, size, type), so the list starts at 12 and its
    // position is 16.
    EXPECT_EQ(list->GetPosition(), root->GetPosition() + 12);  // after a container
    Bytes seven = Pattern(7, 1);
    // (A frame chunk lives until the next one: take its position first.)
    const uint32_t odd = file->AddChunk(list, "abcd", seven.data(), 7)->GetPosition();
    // The list's header ends at 24, where this chunk starts, so its position is 28. The chunk
    // after it starts at 40 and has position 44.
    EXPECT_EQ(odd, list->GetPosition() + 12);
    VELMMediaRIFFChunk* after = file->AddChunk(list, "efgh", seven.data(), 2);
    EXPECT_EQ(after->GetPosition(), odd + 16);  // 8 + 7 + pad
    EXPECT_EQ(root->GetKind(), VELMMediaRIFFChunk::KindRiff);
    EXPECT_STREQ(root->GetFourCC(), "AVI ");
    EXPECT_STREQ(root->GetHeaderWord(), "RIFF");
    // With a chunk as argument the code is that chunk's, whichever chunk the call is made on.
    EXPECT_STREQ(root->GetFourCC(list), "hdrl");
    EXPECT_EQ(root->GetData(), nullptr);
    // For a container the data size covers the type word alone and does not grow with the
    // children. GetSize is the one that does.
    EXPECT_EQ(list->GetDataSize(), 4);
}

TEST_F(RIFFFileTest, ContainerSizesGrowWithEachChildAndAreCurrentOnDisk) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    VELMMediaRIFFChunk* list = file->AddList(root, "hdrl");
    Bytes a = Pattern(56, 0x10), b = Pattern(56, 0x80);
    file->AddChunk(list, "avih", a.data(), 56);
    // 4 for the type word, 8 for the child's header and 56 for its contents.
    EXPECT_EQ(list->GetSize(), 68u);
    // The list counts in the root with its own 8 header bytes: 4 + 8 + 68.
    EXPECT_EQ(root->GetSize(), 80u);
    Bytes expected = Expect()
                         .Code("RIFF")
                         .U32(80)
                         .Code("AVI ")
                         .Code("LIST")
                         .U32(68)
                         .Code("hdrl")
                         .Code("avih")
                         .U32(56)
                         .Raw(a)
                         .bytes;
    EXPECT_EQ(OnDisk(), expected);

    // This chunk goes to the end of the file, but the size fields at offsets 4 and 16, already on
    // disk, have to change as well: 80 to 144 and 68 to 132.
    file->AddChunk(list, "strh", b.data(), 56);
    EXPECT_EQ(list->GetSize(), 132u);
    EXPECT_EQ(root->GetSize(), 144u);
    expected = Expect()
                   .Code("RIFF")
                   .U32(144)
                   .Code("AVI ")
                   .Code("LIST")
                   .U32(132)
                   .Code("hdrl")
                   .Code("avih")
                   .U32(56)
                   .Raw(a)
                   .Code("strh")
                   .U32(56)
                   .Raw(b)
                   .bytes;
    EXPECT_EQ(Finish(), expected);
}

TEST_F(RIFFFileTest, OddChunkGetsAZeroPadAndCountsIt) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    VELMMediaRIFFChunk* busy = file->AddList(root, "busy");
    Bytes two = Pattern(2, 0x40), five = Pattern(5, 0x61);
    file->AddChunk(busy, "frst", two.data(), 2);
    // 14 here: the type word and a chunk of 8 + 2 bytes. The odd chunk then takes it to 28.
    const uint32_t before = busy->GetSize();
    file->AddChunk(busy, "odd1", five.data(), 5);
    EXPECT_EQ(busy->GetSize(), before + 14);  // 8 + 5 + pad
    // The same odd chunk as the first child of a new list, whose header is still unwritten at that
    // moment. The pad must count on this way too.
    VELMMediaRIFFChunk* fresh = file->AddList(root, "frsh");
    file->AddChunk(fresh, "odd2", five.data(), 5);
    EXPECT_EQ(fresh->GetSize(), 18u);  // type + 8 + 5 + pad

    // The odd chunks state 5 in their own size fields. The pad shows up in the sizes of the
    // containers around them and as a zero byte in the file.
    Bytes expected = Expect()
                         .Code("RIFF")
                         .U32(root->GetSize())
                         .Code("AVI ")
                         .Code("LIST")
                         .U32(before + 14)
                         .Code("busy")
                         .Code("frst")
                         .U32(2)
                         .Raw(two)
                         .Code("odd1")
                         .U32(5)
                         .Raw(five)
                         .Fill(1, 0)
                         .Code("LIST")
                         .U32(18)
                         .Code("frsh")
                         .Code("odd2")
                         .U32(5)
                         .Raw(five)
                         .Fill(1, 0)
                         .bytes;
    // The RIFF size leaves out its own code and size field. Here the file has 74 bytes and the
    // root says 66.
    EXPECT_EQ(root->GetSize(), expected.size() - 8);
    EXPECT_EQ(Finish(), expected);
}

TEST_F(RIFFFileTest, ContainersAloneAreNeverWritten) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    VELMMediaRIFFChunk* list = file->AddList(root, "hdrl");
    file->AddList(list, "strl");
    // Headers wait in memory until a data chunk needs them, so neither a flush nor closing the
    // file writes a container that has no data.
    EXPECT_EQ(root->GetState(), VELMMediaRIFFChunk::StateNotWritten);
    EXPECT_TRUE(OnDisk().empty());
    EXPECT_TRUE(Finish().empty());
}

// An empty data chunk (the writer's first Motion-JPEG frame that fails to
// encode) waits for the next data chunk but counts in its containers at once,
// so the sizes on disk match the file.
TEST_F(RIFFFileTest, EmptyDataChunkIsWrittenByTheNextOneAndCounted) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    VELMMediaRIFFChunk* empty = file->AddChunk(root, "none", nullptr, 0);
    EXPECT_EQ(empty->GetState(), VELMMediaRIFFChunk::StateNotWritten);
    EXPECT_TRUE(OnDisk().empty());
    Bytes four = Pattern(4, 9);
    // Adding this chunk writes what was waiting, in file order: the RIFF header, the 8 header
    // bytes of the empty chunk, then the chunk itself.
    file->AddChunk(root, "four", four.data(), 4);
    Bytes expected = Expect()
                         .Code("RIFF")
                         .U32(4 + 8 + 12)
                         .Code("AVI ")
                         .Code("none")
                         .U32(0)
                         .Code("four")
                         .U32(4)
                         .Raw(four)
                         .bytes;
    EXPECT_EQ(Finish(), expected);
}

TEST_F(RIFFFileTest, TextChunkTakesItsLength) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    const char* text = "hello";
    // A size of 0 with a data pointer means text, measured up to its terminator, which is not
    // counted. A size of 0 with a null pointer is an empty chunk instead.
    VELMMediaRIFFChunk* chunk =
        file->AddChunk(root, "text", reinterpret_cast<const unsigned char*>(text), 0);
    EXPECT_EQ(chunk->GetDataSize(), 5);
}

// Builds the header part of an AVI file with a "strf" of the given size.
VELMMediaRIFFChunk* AddAviHeaders(VELMMediaRIFFFile& file, int formatSize) {
    // Returns the "strf" chunk, the last one written. With a fresh file the lists start at 12 and
    // 88, the data chunks at 24, 100 and 164, so the format's contents begin at 172. Many fixed
    // offsets in the tests below rest on this layout.
    VELMMediaRIFFChunk* root = file.AddRiff();
    VELMMediaRIFFChunk* hdrl = file.AddList(root, "hdrl");
    Bytes header(56, 0), format(static_cast<size_t>(formatSize), 0);
    file.AddChunk(hdrl, "avih", header.data(), 56);
    VELMMediaRIFFChunk* strl = file.AddList(hdrl, "strl");
    file.AddChunk(strl, "strh", header.data(), 56);
    return file.AddChunk(strl, "strf", format.data(), formatSize);
}

// The filler's contents end at 2036, so that the 12 header bytes of the "movi" list end at 2048
// and the first frame starts there. For a format of 44 bytes the filler starts at 172 + 44 = 216,
// its contents at 224, and 2036 - 224 = 1812 bytes are left. For 68 it is 2036 - 248 = 1788.
TEST_F(RIFFFileTest, JunkFillsUpTo2036) {
    struct Case {
        int formatSize;
        int junk;
    };
    for (Case c : {Case{44, 1812}, Case{68, 1788}}) {
        SCOPED_TRACE(c.formatSize);
        // Each case has its own directory, declared before the file object so that it outlives the
        // open stream.
        TempDir here;
        VELMMediaRIFFFile riff(std::fopen(here.File("a.avi").c_str(), "w+b"));
        VELMMediaRIFFChunk* strf = AddAviHeaders(riff, c.formatSize);
        // The offsets from 172 on hold only if the headers before the format have their expected
        // length, so the case stops here otherwise.
        ASSERT_EQ(strf->GetPosition(), 168u);
        VELMMediaRIFFChunk* junk = riff.AddJunk();
        ASSERT_NE(junk, nullptr);
        EXPECT_EQ(junk->GetKind(), VELMMediaRIFFChunk::KindJunk);
        EXPECT_EQ(junk->GetDataSize(), c.junk);
        EXPECT_EQ(junk->GetPosition() + 4 + junk->GetDataSize(), 2036u);
        VELMMediaRIFFChunk* movi = riff.AddList(riff.GetFirstChunk(), "movi");
        Bytes frame = Pattern(6, 0);
        VELMMediaRIFFChunk* first = riff.AddChunk(movi, "00db", frame.data(), 6);
        // A position points behind the code, so 4 less is where the chunk starts.
        EXPECT_EQ(first->GetPosition() - 4, 2048u);
        riff.Flush();
        Bytes disk = ReadFile(here.File("a.avi"));
        ASSERT_EQ(disk.size(), 2048u + 8 + 6);
        EXPECT_EQ(std::memcmp(&disk[2036], "LIST", 4), 0);
        EXPECT_EQ(std::memcmp(&disk[172 + c.formatSize], "JUNK", 4), 0);
        EXPECT_EQ(LE32(disk, 176 + c.formatSize), static_cast<uint32_t>(c.junk));
        for (int i = 0; i < c.junk; ++i)
            ASSERT_EQ(disk[180 + c.formatSize + i], 0) << i;
    }
}

TEST_F(RIFFFileTest, NoJunkWhenPastTheTarget) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    Bytes big(2100, 1);
    // The file already reaches 12 + 8 + 2100 = 2120, past 2036, so there is no gap to fill and no
    // chunk is made.
    file->AddChunk(root, "big ", big.data(), 2100);
    EXPECT_EQ(file->AddJunk(), nullptr);
}

TEST_F(RIFFFileTest, IndexListsTheChunksAfterMovi) {
    AddAviHeaders(*file, 44);
    file->AddJunk();
    VELMMediaRIFFChunk* movi = file->AddList(file->GetFirstChunk(), "movi");
    // One odd frame between two even ones: its pad has to move the offset of the third entry but
    // stay out of the size in its own.
    Bytes f1 = Pattern(6, 1), f2 = Pattern(3, 2);
    file->AddChunk(movi, "00db", f1.data(), 6);
    file->AddChunk(movi, "00db", f2.data(), 3);
    file->AddChunk(movi, "00db", f1.data(), 6);
    EXPECT_EQ(file->GetIndexCount(), 3);  // avih, strh, strf are not counted
    // The argument is copied into the second field of each entry.
    VELMMediaRIFFChunk* index = file->AddIndex(0x10);
    ASSERT_NE(index, nullptr);
    // Three entries of 16 bytes: code, flags, offset, size.
    EXPECT_EQ(index->GetDataSize(), 48);
    // Offsets count from the type word of the "movi" list, so the first frame is at 4. It takes 8
    // + 6 = 14 bytes, which puts the second at 18, and that one takes 8 + 3 + 1 = 12, which puts
    // the third at 30.
    Bytes expected = Expect()
                         .Code("00db")
                         .U32(0x10)
                         .U32(4)
                         .U32(6)
                         .Code("00db")
                         .U32(0x10)
                         .U32(4 + 14)
                         .U32(3)
                         .Code("00db")
                         .U32(0x10)
                         .U32(4 + 14 + 12)
                         .U32(6)
                         .bytes;
    ASSERT_NE(index->GetData(), nullptr);
    EXPECT_EQ(Bytes(index->GetData(), index->GetData() + 48), expected);
    Bytes disk = Finish();
    ASSERT_EQ(disk.size(), 2048u + 14 + 12 + 14 + 8 + 48);
    EXPECT_EQ(Bytes(disk.end() - 48, disk.end()), expected);
    // The index is the last chunk: 8 header bytes in front of its 48 bytes of contents.
    EXPECT_EQ(std::memcmp(&disk[disk.size() - 56], "idx1", 4), 0);
    EXPECT_EQ(LE32(disk, 4), disk.size() - 8);       // RIFF counts the index
    // The list starts at 2036, so its size field is at 2040. The index is the list's sibling and
    // leaves it at 44.
    EXPECT_EQ(LE32(disk, 2040), 4u + 14 + 12 + 14);  // movi does not
}

TEST_F(RIFFFileTest, IndexNeedsFramesAndAMoviList) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    Bytes header(56, 0);
    file->AddChunk(root, "avih", header.data(), 56);
    EXPECT_EQ(file->GetIndexCount(), 0);
    EXPECT_EQ(file->AddIndex(0x10), nullptr);  // count 0

    VELMMediaRIFFChunk* other = file->AddList(root, "othr");
    // A frame chunk counts towards the index even under a list of another type, so this gets past
    // the check for a zero count and reaches the search for "movi".
    file->AddChunk(other, "00db", header.data(), 8);
    EXPECT_EQ(file->GetIndexCount(), 1);
    // Size and chunk count are taken before the refused call, to show that it leaves neither bytes
    // in the file nor a chunk in the tree.
    const size_t before = OnDisk().size();
    const int chunks = file->GetChunkCount();
    EXPECT_EQ(file->AddIndex(0x10), nullptr);  // no "movi"
    EXPECT_EQ(OnDisk().size(), before);
    EXPECT_EQ(file->GetChunkCount(), chunks);
}

TEST_F(RIFFFileTest, ReplaceDataRewritesInPlace) {
    VELMMediaRIFFChunk* root = file->AddRiff();
    // No size is passed when contents are replaced, so each new buffer must be at least as long as
    // the chunk it goes into: 5 bytes for the first, 4 for the last.
    Bytes a = Pattern(5, 1), b = Pattern(5, 0x71), c = Pattern(4, 0x33);
    VELMMediaRIFFChunk* head = file->AddChunk(root, "avih", a.data(), 5);
    file->AddChunk(root, "tail", c.data(), 4);
    // The chunk is no longer the last one, so its bytes are rewritten in the middle of the file,
    // with the chunk behind it left alone.
    file->ReplaceChunkData(head, b.data());
    // The copy in memory changes together with the one on disk.
    EXPECT_EQ(Bytes(head->GetData(), head->GetData() + 5), b);
    // Without a chunk: the last data chunk.
    Bytes d = Pattern(4, 0x55);
    file->ReplaceChunkData(nullptr, d.data());
    EXPECT_EQ(root->GetKind(), VELMMediaRIFFChunk::KindRiff);
    EXPECT_EQ(root->ReplaceData(d.data()), 0);  // containers have no contents
    // Replacing contents leaves the sizes and the pad as they were: 4 for the type, 14 for the odd
    // chunk with its pad and 12 for the last.
    Bytes expected = Expect()
                         .Code("RIFF")
                         .U32(4 + 14 + 12)
                         .Code("AVI ")
                         .Code("avih")
                         .U32(5)
                         .Raw(b)
                         .Fill(1, 0)
                         .Code("tail")
                         .U32(4)
                         .Raw(d)
                         .bytes;
    EXPECT_EQ(Finish(), expected);
}

// A frame's cost and memory: the file is complete after every frame, yet the
// file object holds only one frame chunk, without its bytes.
TEST_F(RIFFFileTest, FramesAreCompleteOnDiskAndNotKept) {
    AddAviHeaders(*file, 44);
    file->AddJunk();
    VELMMediaRIFFChunk* root = file->GetFirstChunk();
    VELMMediaRIFFChunk* movi = file->AddList(root, "movi");
    // Counts the "movi" list, though its header is not on disk yet.
    const int headerChunks = file->GetChunkCount();
    Expect expected;
    {
        file->Flush();
        expected.Raw(ReadFile(path));  // headers as far as written
    }
    // Odd and even sizes are mixed, so frames follow both padded and unpadded ones.
    const uint32_t sizes[] = {6, 7, 1, 12, 3, 8};
    // The expected list size, starting with the type word. It goes from 4 to 18 with the 6-byte
    // frame and to 34 with the 7-byte one and its pad.
    uint32_t moviBytes = 4;
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        Bytes frame = Pattern(sizes[k], static_cast<uint8_t>(17 * k));
        VELMMediaRIFFChunk* chunk =
            file->AddChunk(movi, "00dc", frame.data(), static_cast<int>(sizes[k]));
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->GetData(), nullptr);  // on disk, not in memory
        // The count stays the same from frame to frame because a new frame chunk takes the place
        // of the last one. A pointer to an earlier frame chunk must not be used after this call.
        EXPECT_EQ(file->GetChunkCount(), headerChunks + 1);
        // The first frame brings the list's header with it. The size of 0 is a placeholder that is
        // overwritten below in the copy to compare.
        if (k == 0)
            expected.Code("LIST").U32(0).Code("movi");
        expected.Code("00dc").U32(sizes[k]).Raw(frame).Fill(sizes[k] & 1, 0);
        moviBytes += 8 + sizes[k] + (sizes[k] & 1);
        // Reads the file after each frame, not just at the end, since a recording that stops here
        // must already be consistent.
        Bytes disk = OnDisk();
        // Every size field is current: RIFF, hdrl, strl, movi.
        Bytes want = expected.bytes;
        // The loops patch the two sizes that change with each frame: the RIFF size at 4 and the
        // "movi" size at 2040.
        for (int i = 0; i < 4; ++i)
            want[4 + i] = static_cast<uint8_t>((want.size() - 8) >> (8 * i));
        for (int i = 0; i < 4; ++i)
            want[2040 + i] = static_cast<uint8_t>(moviBytes >> (8 * i));
        ASSERT_EQ(disk, want) << "after frame " << k;
        // The "hdrl" size is 4 + 64 + 8 + the "strl" size, and that is 4 + 64 + 8 + 44 = 120,
        // which gives 196. Frames must not change either of them.
        EXPECT_EQ(LE32(disk, 16), 152u + 44);
        EXPECT_EQ(LE32(disk, 92), 76u + 44);
        EXPECT_EQ(root->GetSize(), disk.size() - 8);
        EXPECT_EQ(movi->GetSize(), moviBytes);
    }
}

TEST_F(RIFFFileTest, RefusesAChunkThatWouldOutgrowTheSizeFields) {
    AddAviHeaders(*file, 44);
    file->AddJunk();
    VELMMediaRIFFChunk* movi = file->AddList(file->GetFirstChunk(), "movi");
    // Room for three frames of 100 bytes and their index, not for four:
    // 2040 (file up to the first frame, less 8) + 3 x 108 + 8 + 3 x 16.
    const uint32_t limit = 2040 + 3 * 108 + 8 + 3 * 16;
    // The limit comes to 2420 and the 15 spare bytes are far from enough for another frame, which
    // needs 108 bytes plus 16 in the index.
    file->SetMaxRiffSize(limit + 15);
    Bytes frame = Pattern(100, 3);
    for (int k = 0; k < 3; ++k)
        ASSERT_NE(file->AddChunk(movi, "00db", frame.data(), 100), nullptr) << k;
    // Checked before the refused call, so the error found afterwards can come from nothing else.
    EXPECT_EQ(file->GetError(), 0);
    const Bytes before = OnDisk();
    EXPECT_EQ(file->AddChunk(movi, "00db", frame.data(), 100), nullptr);
    EXPECT_EQ(file->GetError(), VELMMediaRIFFFile::ErrorTooLarge);
    // A refused frame must not be counted, or the index would list a chunk that is not in the
    // file.
    EXPECT_EQ(file->GetIndexCount(), 3);
    EXPECT_EQ(OnDisk(), before);  // nothing written
    // A refusal does not end the file: the index for the three accepted frames still fits and can
    // be added.
    ASSERT_NE(file->AddIndex(0x10), nullptr);
    Bytes disk = Finish();
    EXPECT_EQ(disk.size() - 8, limit);
    EXPECT_EQ(LE32(disk, 4), limit);
}

TEST_F(RIFFFileTest, EveryPrimitiveWithoutAStreamGivesMinusOne) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no other type for them.
    struct Case {
        const char* name;
        void (*call)(VELMMediaRIFFFile&);
    };
    const Case cases[] = {
        {"ReadFourCC",
         [](VELMMediaRIFFFile& f) {
             // Room for the four characters and a terminator.
             char c[5];
             f.ReadFourCC(c);
         }},
        {"ReadBlock",
         [](VELMMediaRIFFFile& f) {
             char b[4];
             f.ReadBlock(b, 4);
         }},
        {"Seek", [](VELMMediaRIFFFile& f) { f.Seek(0, VELMMediaRIFFFile::FromStart); }},
        {"WriteLong", [](VELMMediaRIFFFile& f) { f.WriteLong(7); }},
        {"WriteString", [](VELMMediaRIFFFile& f) { f.WriteString("ab"); }},
        {"WriteBlock", [](VELMMediaRIFFFile& f) { f.WriteBlock("ab", 2); }},
        {"ReadChunk", [](VELMMediaRIFFFile& f) { EXPECT_EQ(f.ReadChunk(), nullptr); }},
        {"AddChunk",
         [](VELMMediaRIFFFile& f) {
             // Adding the root just builds a header in memory. The data chunk is what needs the
             // stream.
             f.AddChunk(f.AddRiff(), "data", reinterpret_cast<const unsigned char*>("xy"), 2);
         }},
    };
    for (const Case& c : cases) {
        // A new object for each case, so an error recorded by one call cannot pass for the error
        // of the next.
        VELMMediaRIFFFile none(nullptr);
        c.call(none);
        EXPECT_EQ(none.GetError(), VELMMediaRIFFFile::ErrorNoStream) << c.name;
    }
    VELMMediaRIFFFile none(nullptr);
    EXPECT_EQ(none.ReadLong(), 0u);
    EXPECT_EQ(none.GetError(), 0);  // ReadLong records nothing
}

TEST_F(RIFFFileTest, ChunkConstructionMakesItsFileCurrent) {
    VELMMediaRIFFFile other(nullptr);
    VELMMediaRIFFFile::SetCurrentFile(&other);
    EXPECT_EQ(VELMMediaRIFFFile::GetCurrentFile(), &other);
    // No call to SetCurrentFile is needed here: creating the root chunk replaces the other file as
    // the current one.
    file->AddRiff();
    EXPECT_EQ(VELMMediaRIFFFile::GetCurrentFile(), file.get());
    // The file destroyed is the current one, and its destructor has to clear the pointer.
    file.reset();
    EXPECT_EQ(VELMMediaRIFFFile::GetCurrentFile(), nullptr);  // no dangling current file
}

TEST_F(RIFFFileTest, EachThreadHasItsOwnCurrentFile) {
    // A thread building its own file never makes it another thread's
    // current file.
    VELMMediaRIFFFile mine(nullptr);
    VELMMediaRIFFFile::SetCurrentFile(&mine);
    constexpr int kThreads = 4;
    // One counter per thread. Each thread writes just its own element, so no lock is needed, and
    // the main thread reads them after the joins.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, t] {
            if (VELMMediaRIFFFile::GetCurrentFile() != nullptr)
                ++wrong[t];  // a new thread starts without one
            // A temporary file without a name, which disappears when it is closed, so the threads
            // need no separate paths.
            VELMMediaRIFFFile own(std::tmpfile());
            VELMMediaRIFFChunk* root = own.AddRiff();
            VELMMediaRIFFChunk* list = own.AddList(root, "movi");
            for (int i = 0; i < 200; ++i) {
                const unsigned char bytes[3] = {static_cast<unsigned char>(t), 1, 2};
                own.AddChunk(list, "00db", bytes, 3);
                // Checked after each chunk, since each construction sets the current file again
                // and another thread may be doing the same at that moment.
                if (VELMMediaRIFFFile::GetCurrentFile() != &own)
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // The files built in the other threads have come and gone, and this thread's pointer is still
    // the one set at the start.
    EXPECT_EQ(VELMMediaRIFFFile::GetCurrentFile(), &mine);
    // Leaves no current file behind for tests that run later on this thread.
    VELMMediaRIFFFile::SetCurrentFile(nullptr);
}

// ---------------------------------------------------------------------------
// Reading

class RIFFReadTest : public ::testing::Test {
  protected:
    // A reader over the given bytes.
    std::unique_ptr<VELMMediaRIFFFile> Over(const Bytes& bytes) {
        // A new name for each call, so one test can have several readers open at once.
        std::string name = dir.File("r" + std::to_string(count++));
        // EXPECT and not ASSERT, because the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_TRUE(velmtest::WriteFile(name, bytes));
        return std::make_unique<VELMMediaRIFFFile>(std::fopen(name.c_str(), "rb"));
    }
    TempDir dir;
    int count = 0;
};

TEST_F(RIFFReadTest, WalksIntoContainersAndReturnsJunkAsKind3) {
    Bytes five = Pattern(5, 0x20);
    // The RIFF size covers the type word, the list header of 12, the odd chunk of 8 + 5 + 1 and
    // the filler of 8 + 8.
    Bytes bytes = Expect()
                      .Code("RIFF")
                      .U32(4 + 12 + 14 + 16)
                      .Code("AVI ")
                      .Code("LIST")
                      .U32(4 + 14)
                      .Code("hdrl")
                      .Code("avih")
                      .U32(5)
                      .Raw(five)
                      .Fill(1, 0)
                      .Code("JUNK")
                      .U32(8)
                      .Fill(8, 0)
                      .bytes;
    auto reader = Over(bytes);
    // The caller owns what ReadChunk returns, hence the unique_ptr.
    std::unique_ptr<VELMMediaRIFFChunk> c(reader->ReadChunk());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetKind(), VELMMediaRIFFChunk::KindRiff);
    EXPECT_STREQ(c->GetFourCC(), "AVI ");
    c.reset(reader->ReadChunk());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetKind(), VELMMediaRIFFChunk::KindList);
    EXPECT_STREQ(c->GetFourCC(), "hdrl");
    // Reading a container takes in its type word and nothing more, so the next call finds its
    // first child and not its sibling.
    EXPECT_EQ(c->GetDataSize(), 4);
    EXPECT_EQ(c->GetData(), nullptr);
    c.reset(reader->ReadChunk());  // the list's first child
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetKind(), VELMMediaRIFFChunk::KindData);
    EXPECT_STREQ(c->GetFourCC(), "avih");
    // Taking the pad in with the contents leaves the stream at the even offset where the next
    // chunk starts.
    ASSERT_EQ(c->GetDataSize(), 6);  // raised to even: the pad byte is contents
    Bytes want = five;
    want.push_back(0);
    EXPECT_EQ(Bytes(c->GetData(), c->GetData() + 6), want);
    c.reset(reader->ReadChunk());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetKind(), VELMMediaRIFFChunk::KindJunk);
    EXPECT_EQ(c->GetDataSize(), 8);
    // The end of the file gives null without an error, which is how a loop over the chunks knows
    // where to stop.
    EXPECT_EQ(reader->ReadChunk(), nullptr);  // end of file
    EXPECT_EQ(reader->GetError(), 0);
}

TEST_F(RIFFReadTest, ContainersOfAnySizeAreAccepted) {
    // As written to a pipe: RIFF and LIST sizes never filled in.
    for (uint32_t size : {0u, 0xFFFFFFFFu, 0x80000000u, 3u}) {
        SCOPED_TRACE(size);
        Bytes two = Pattern(2, 1);
        auto reader = Over(Expect()
                               .Code("RIFF")
                               .U32(size)
                               .Code("AVI ")
                               .Code("LIST")
                               .U32(size)
                               .Code("movi")
                               .Code("00dc")
                               .U32(2)
                               .Raw(two)
                               .bytes);
        std::unique_ptr<VELMMediaRIFFChunk> riff(reader->ReadChunk());
        ASSERT_NE(riff, nullptr);
        std::unique_ptr<VELMMediaRIFFChunk> list(reader->ReadChunk());
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->GetFourCC(), "movi");
        // The frame is found directly behind the two headers, whatever sizes they state.
        std::unique_ptr<VELMMediaRIFFChunk> frame(reader->ReadChunk());
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->GetDataSize(), 2);
    }
}

TEST_F(RIFFReadTest, DataChunkSizeBounds) {
    const uint32_t mib64 = 64u * 1024 * 1024;
    struct Case {
        const char* what;
        uint32_t declared;
        uint64_t present;  // bytes of contents in the file
        bool read;
        int dataSize;
    };
    // Three bounds meet here: a size above 64 MiB, one that is negative as an int, and one beyond
    // the end of the file are refused. An odd size is rounded up even when its pad is missing, so
    // 7 gives 8.
    const Case cases[] = {
        {"size 0 (a repeated video frame)", 0, 0, true, 0},
        {"odd, pad present", 4999999, 5000000, true, 5000000},
        {"even", 4999998, 4999998, true, 4999998},
        {"1920x1080 frame", 6220800, 6220800, true, 6220800},
        {"odd at the end, pad missing", 7, 7, true, 8},
        {"more than the file holds", 100, 99, false, 0},
        {"64 MiB", mib64, mib64, true, static_cast<int>(mib64)},
        {"above 64 MiB", mib64 + 2, mib64 + 2, false, 0},
        {"negative", 0x80000000u, 16, false, 0},
        {"end of file marker", 0xFFFFFFFFu, 16, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = dir.File("bounds");
        {
            // Just the 8 header bytes are written. Truncating to 8 + present then extends the
            // file, and the added part reads as zeros.
            Bytes head = Expect().Code("00db").U32(c.declared).bytes;
            ASSERT_TRUE(velmtest::WriteFile(name, head));
            // A sparse file: contents of zeros without writing them.
            ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(8 + c.present)), 0);
        }
        VELMMediaRIFFFile reader(std::fopen(name.c_str(), "rb"));
        std::unique_ptr<VELMMediaRIFFChunk> chunk(reader.ReadChunk());
        EXPECT_EQ(chunk != nullptr, c.read);
        // The empty chunk is a valid result without a data pointer, so it must not reach the check
        // of the last byte below.
        if (chunk && c.dataSize == 0) {
            EXPECT_EQ(chunk->GetDataSize(), 0);
            EXPECT_EQ(chunk->GetData(), nullptr);
            EXPECT_STREQ(chunk->GetFourCC(), "00db");
        } else if (chunk) {
            EXPECT_EQ(chunk->GetDataSize(), c.dataSize);
            ASSERT_NE(chunk->GetData(), nullptr);
            // For the odd chunk without its pad this byte is not in the file, so the reader has to
            // supply the zero itself.
            EXPECT_EQ(chunk->GetData()[c.dataSize - 1], 0);
        } else {
            // A refused chunk leaves the stream behind its code and size, 4 + 4 bytes in, with
            // none of its contents skipped.
            EXPECT_EQ(std::ftell(reader.GetStream()), 8);  // just after the size field
        }
        // A refusal shows in the null result alone and records no error.
        EXPECT_EQ(reader.GetError(), 0);
    }
}

TEST_F(RIFFReadTest, ReadsFromItsOwnFileWhateverIsCurrent) {
    Bytes a = Pattern(4, 0x41), b = Pattern(4, 0x61);
    auto first = Over(Expect().Code("aaaa").U32(4).Raw(a).bytes);
    auto second = Over(Expect().Code("bbbb").U32(4).Raw(b).bytes);
    // The wrong file is made current on purpose: a read that went through the current file would
    // return "bbbb" here.
    VELMMediaRIFFFile::SetCurrentFile(second.get());
    std::unique_ptr<VELMMediaRIFFChunk> chunk(first->ReadChunk());
    ASSERT_NE(chunk, nullptr);
    EXPECT_STREQ(chunk->GetFourCC(), "aaaa");
    EXPECT_EQ(Bytes(chunk->GetData(), chunk->GetData() + 4), a);
    // The current file is still there for those who read through it.
    VELMMediaRIFFFile::SetCurrentFile(second.get());
    chunk.reset(VELMMediaRIFFFile::ReadCurrentChunk());
    ASSERT_NE(chunk, nullptr);
    EXPECT_STREQ(chunk->GetFourCC(), "bbbb");
}

// What the writer builds, the reader walks back.
TEST_F(RIFFFileTest, WrittenTreeReadsBack) {
    AddAviHeaders(*file, 44);
    file->AddJunk();
    VELMMediaRIFFChunk* movi = file->AddList(file->GetFirstChunk(), "movi");
    Bytes f = Pattern(9, 5);
    file->AddChunk(movi, "00db", f.data(), 9);
    file->AddIndex(0x10);
    // The file must be closed before it is opened for reading, so that all of it is on disk.
    file.reset();
    VELMMediaRIFFFile reader(std::fopen(path.c_str(), "rb"));
    std::vector<std::string> codes;
    // Each chunk is deleted once its code and size are noted, and null at the end of the file ends
    // the loop.
    while (VELMMediaRIFFChunk* c = reader.ReadChunk()) {
        codes.push_back(std::string(c->GetFourCC()) + ":" + std::to_string(c->GetDataSize()));
        delete c;
    }
    // Chunks come back in file order, parents before children. Containers report 4, the 9-byte
    // frame 10 because of its pad, and the index 16 for its single entry.
    EXPECT_EQ(codes,
              (std::vector<std::string>{"AVI :4", "hdrl:4", "avih:56", "strl:4", "strh:56",
                                        "strf:44", "JUNK:1812", "movi:4", "00db:10", "idx1:16"}));
}

}  // namespace
