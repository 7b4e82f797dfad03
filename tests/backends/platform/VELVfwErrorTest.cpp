// Bad input and injected faults: platform results, no crash, nothing left
// open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

class VfwErrors : public ::testing::Test {
  protected:
    // Reset drops pending faults and also sets the call counters back to 0, which tests using
    // Calls rely on.
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }

    // A file opened for writing with one compressing stream of the code.
    HRESULT MakeStream(const std::string& path, uint32_t code, PAVIFILE* file, PAVISTREAM* comp) {
        const std::u16string name = Wide(path);
        // Once this succeeds the caller owns *file, even if a later step fails and the helper
        // returns an error. Callers therefore release the file in both cases.
        HRESULT hr = AVIFileOpenW(file, name.c_str(), OF_WRITE | OF_CREATE, nullptr);
        if (hr != 0)
            return hr;
        AVISTREAMINFOW info;
        std::memset(&info, 0, sizeof(info));
        info.fccType = streamtypeVIDEO;
        info.fccHandler = code;
        // Frame rate is dwRate / dwScale, here 25 / 1 = 25 frames per second.
        info.dwScale = 1;
        info.dwRate = 25;
        PAVISTREAM raw = nullptr;
        hr = AVIFileCreateStreamW(*file, &raw, &info);
        if (hr != 0)
            return hr;
        AVICOMPRESSOPTIONS opts;
        std::memset(&opts, 0, sizeof(opts));
        opts.fccType = streamtypeVIDEO;
        opts.fccHandler = code;
        opts.dwQuality = 0xFFFFFFFFu;
        hr = AVIMakeCompressedStream(comp, raw, &opts, nullptr);
        // Dropped whether or not the compressed stream was made. Callers go on to use comp after
        // this, so it does not need the caller's reference to raw.
        AVIStreamRelease(raw);
        return hr;
    }

    // googletest builds a new fixture object for each test, so names such as "f.avi" in one test
    // do not meet those of another.
    velmtest::TempDir dir;
};

TEST_F(VfwErrors, OpeningForReadingFailsWithAPlatformResult) {
    const std::string notMovie = dir.File("notes.avi");
    std::vector<uint8_t> junk(4096);
    // A fixed pattern gives the same bytes on each run. It starts 7, 138, 13, so it cannot be
    // taken for a RIFF header.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 131 + 7);
    ASSERT_TRUE(velmtest::WriteFile(notMovie, junk));
    const std::string text = dir.File("readme.txt");
    ASSERT_TRUE(velmtest::WriteFile(text, {'h', 'e', 'l', 'l', 'o', '\n'}));
    const std::string empty = dir.File("empty.avi");
    ASSERT_TRUE(velmtest::WriteFile(empty, {}));
    // Two kinds of failure are told apart: a path that cannot be opened as a file (missing, or a
    // directory) gives AVIERR_FILEOPEN, while a readable file that is no movie gives
    // AVIERR_BADFORMAT. The empty file belongs to the second kind despite its .avi name.
    struct Case {
        std::string path;
        HRESULT expected;
    } cases[] = {{dir.File("missing.avi"), AVIERR_FILEOPEN},
                 {dir.path(), AVIERR_FILEOPEN},
                 {notMovie, AVIERR_BADFORMAT},
                 {text, AVIERR_BADFORMAT},
                 {empty, AVIERR_BADFORMAT}};
    for (const Case& c : cases) {
        // Starts as a non-null dummy value so that the null check below proves the failed open
        // cleared it. Starting from nullptr, the check would pass even if the call left the
        // pointer alone.
        PAVIFILE file = reinterpret_cast<PAVIFILE>(&junk);
        const std::u16string name = Wide(c.path);
        EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), c.expected) << c.path;
        EXPECT_EQ(file, nullptr);
    }
}

TEST_F(VfwErrors, AFileWithoutVideoHasNoStream) {
    const std::string wav = dir.File("tone.wav");
    // Needs the ffmpeg command line tool. If it cannot make the file, the test stops here instead
    // of reporting a misleading open error.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=0.2", "-y", wav}),
              0);
    PAVIFILE file = nullptr;
    const std::u16string name = Wide(wav);
    // A file with only sound still opens. The lack of video shows first when a stream is asked
    // for, and the audio stream is not handed out in its place.
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), 0);
    PAVISTREAM stream = nullptr;
    EXPECT_EQ(AVIFileGetStream(file, &stream, 0, 0), AVIERR_NODATA);
    EXPECT_EQ(stream, nullptr);
    AVIFileRelease(file);
}

TEST_F(VfwErrors, CreatingInAMissingDirectoryFails) {
    PAVIFILE file = nullptr;
    // None of the parent directories exist, and creating a file does not create them.
    const std::u16string name = Wide(dir.File("no/such/dir/m.avi"));
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_EQ(file, nullptr);
}

TEST_F(VfwErrors, UnknownCompressorIsNotFound) {
    PAVIFILE file = nullptr;
    PAVISTREAM comp = nullptr;
    EXPECT_EQ(MakeStream(dir.File("u.avi"), mmioFOURCC('Z', 'Z', 'Z', 'Z'), &file, &comp),
              AVIERR_NOCOMPRESSOR);
    EXPECT_EQ(comp, nullptr);
    // MakeStream leaves the file with its caller even though making the stream failed, so it is
    // released here.
    AVIFileRelease(file);
}

TEST_F(VfwErrors, FormatsTheLayerDoesNotTakeAreRefused) {
    // Zero and negative widths, a zero height, 32-bit pixels and an excessive width each have to
    // be refused when the format is set, before a frame arrives.
    struct Case {
        int width;
        int height;
        uint16_t bits;
        HRESULT expected;
    } cases[] = {{0, 48, 24, AVIERR_BADFORMAT},
                 {64, 0, 24, AVIERR_BADFORMAT},
                 {-4, 48, 24, AVIERR_BADFORMAT},
                 {64, 48, 32, AVIERR_BADFORMAT},
                 {100000, 8, 24, AVIERR_BADFORMAT}};
    for (const Case& c : cases) {
        PAVIFILE file = nullptr;
        PAVISTREAM comp = nullptr;
        // Each case works on its own file and stream, so one refusal cannot influence the next
        // case.
        ASSERT_EQ(MakeStream(dir.File("f.avi"), mmioFOURCC('M', 'J', 'P', 'G'), &file, &comp), 0);
        BITMAPINFOHEADER bih = Rgb24Header(c.width, c.height);
        bih.biBitCount = c.bits;
        EXPECT_EQ(AVIStreamSetFormat(comp, 0, &bih, sizeof(bih)), c.expected) << c.width;
        // After a refused format the stream still has none, so writing fails as well. A 64x48
        // frame would need 192 * 48 = 9216 bytes, yet the 64 given here bring AVIERR_BADFORMAT and
        // not AVIERR_BADSIZE: the missing format is noticed before the size.
        std::vector<uint8_t> frame(64);
        EXPECT_EQ(AVIStreamWrite(comp, 0, 1, frame.data(), 64, 0, nullptr, nullptr),
                  AVIERR_BADFORMAT);
        AVIStreamRelease(comp);
        AVIFileRelease(file);
    }
}

// An encoder that cannot take an odd size says so when the format is set;
// uncompressed frames of that size work.
TEST_F(VfwErrors, OddSizedFrames) {
    PAVIFILE file = nullptr;
    PAVISTREAM comp = nullptr;
    ASSERT_EQ(MakeStream(dir.File("o.avi"), mmioFOURCC('F', 'M', 'P', '4'), &file, &comp), 0);
    const BITMAPINFOHEADER bih = Rgb24Header(33, 17);
    const HRESULT hr = AVIStreamSetFormat(comp, 0, &bih, sizeof(bih));
    // Either answer is allowed because it depends on the encoder. What is not allowed is accepting
    // the format and then failing on the frame, which the write below checks.
    EXPECT_TRUE(hr == 0 || hr == AVIERR_COMPRESSOR) << std::hex << hr;
    if (hr == 0) {
        // DIB rows are padded to a multiple of 4 bytes: 33 pixels take 99 bytes, stored as 100, so
        // 17 rows make 1700 bytes.
        const std::vector<uint8_t> dib = MakeDib(33, 17, 0);
        EXPECT_EQ(AVIStreamWrite(comp, 0, 1, dib.data(), static_cast<int32_t>(dib.size()), 0,
                                 nullptr, nullptr),
                  0);
    }
    AVIStreamRelease(comp);
    AVIFileRelease(file);
}

TEST_F(VfwErrors, WritesOutOfShapeAreRefused) {
    PAVIFILE file = nullptr;
    PAVISTREAM comp = nullptr;
    ASSERT_EQ(MakeStream(dir.File("w.avi"), VEL_FOURCC_DIB, &file, &comp), 0);
    // The width is chosen so that padding matters: 101 * 3 = 303 bytes, rounded up to 304 per row.
    const BITMAPINFOHEADER bih = Rgb24Header(101, 9);
    ASSERT_EQ(AVIStreamSetFormat(comp, 0, &bih, sizeof(bih)), 0);
    // A stream takes its format once; even an identical second one is refused.
    EXPECT_EQ(AVIStreamSetFormat(comp, 0, &bih, sizeof(bih)), AVIERR_UNSUPPORTED);
    std::vector<uint8_t> dib = MakeDib(101, 9, 0);
    // Set to -1 so that the zeros expected below prove that a failing write fills in both
    // counters.
    int32_t samples = -1, bytes = -1;
    // One byte short of 9 rows of 304 bytes.
    EXPECT_EQ(AVIStreamWrite(comp, 0, 1, dib.data(), 304 * 9 - 1, 0, &samples, &bytes),
              AVIERR_BADSIZE);
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(AVIStreamWrite(comp, 0, 1, nullptr, 304 * 9, 0, &samples, &bytes), AVIERR_BADPARAM);
    // One call carries one frame, so a sample count of 2 is refused.
    EXPECT_EQ(AVIStreamWrite(comp, 0, 2, dib.data(), 304 * 9, 0, &samples, &bytes),
              AVIERR_BADPARAM);
    // The first frame may start past 0. The refused writes before it left no trace, and the
    // reported bytes are the full 304 * 9 = 2736.
    EXPECT_EQ(AVIStreamWrite(comp, 3, 1, dib.data(), 304 * 9, 0, &samples, &bytes), 0);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bytes, 304 * 9);
    // Positions must grow.
    EXPECT_EQ(AVIStreamWrite(comp, 3, 1, dib.data(), 304 * 9, 0, &samples, &bytes),
              AVIERR_BADPARAM);
    // Position -1 means right after the last frame, here 3 + 1 = 4. That makes the length 4 + 1 =
    // 5, with the skipped positions 0 to 2 counted.
    EXPECT_EQ(AVIStreamWrite(comp, -1, 1, dib.data(), 304 * 9, 0, &samples, &bytes), 0);
    EXPECT_EQ(AVIStreamLength(comp), 5);
    // Stream and file are released before the movie is probed, because a file still open for
    // writing may lack its final parts.
    AVIStreamRelease(comp);
    AVIFileRelease(file);
    // Positions 0 to 2 are empty frames; 3 and 4 hold the picture.
    const Probe p = ProbeMovie(dir.File("w.avi"));
    EXPECT_EQ(p.width, 101);
}

TEST_F(VfwErrors, ReadingCallsOnBadHandles) {
    // The failure value follows the return type: -1 for positions and lengths, where 0 could be a
    // real answer, AVIERR_BADHANDLE for results, null for pointers and 0 for reference counts.
    EXPECT_EQ(AVIStreamLength(nullptr), -1);
    EXPECT_EQ(AVIStreamStart(nullptr), -1);
    AVISTREAMINFOW info;
    EXPECT_EQ(AVIStreamInfoW(nullptr, &info, sizeof(info)), AVIERR_BADHANDLE);
    EXPECT_EQ(AVIStreamGetFrameOpen(nullptr, nullptr), nullptr);
    EXPECT_EQ(AVIStreamGetFrame(nullptr, 0), nullptr);
    EXPECT_EQ(AVIStreamGetFrameClose(nullptr), AVIERR_BADHANDLE);
    EXPECT_EQ(AVIFileRelease(nullptr), 0u);
    EXPECT_EQ(AVIStreamRelease(nullptr), 0u);
    PAVISTREAM s = nullptr;
    EXPECT_EQ(AVIFileGetStream(nullptr, &s, 0, 0), AVIERR_BADHANDLE);
}

TEST_F(VfwErrors, FrameDecoderRefusesFormatsItCannotMake) {
    const std::string path = dir.File("d.avi");
    // Two frames are recorded, so the valid positions are 0 and 1. The checks on -1 and 2 below
    // sit just outside that range.
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 16, 16, 2, 25), 0);
    PAVIFILE file = nullptr;
    const std::u16string name = Wide(path);
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), 0);
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &stream, 0, 0), 0);
    // Differs from the usual 24-bit header only in its depth, which is what has to be refused.
    BITMAPINFOHEADER wanted = Rgb24Header(0, 0);
    wanted.biBitCount = 16;
    EXPECT_EQ(AVIStreamGetFrameOpen(stream, &wanted), nullptr);
    // Null leaves the output format to the decoder. That this succeeds also shows that the refused
    // request did no harm to the stream.
    PGETFRAME get = AVIStreamGetFrameOpen(stream, nullptr);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(AVIStreamGetFrame(get, -1), nullptr);
    EXPECT_EQ(AVIStreamGetFrame(get, 2), nullptr);
    // Read after the two positions out of range, so it also proves that they leave the decoder
    // usable.
    EXPECT_NE(AVIStreamGetFrame(get, 1), nullptr);
    AVIStreamGetFrameClose(get);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
}

// ---------------------------------------------------------------------------
// Fault injection

TEST_F(VfwErrors, FaultsFailAlwaysOnceOrAfterSomeCalls) {
    const std::u16string name = Wide(dir.File("x.avi"));
    PAVIFILE file = nullptr;
    // Set stays in force until Clear or Reset, hence the two failing calls in a row.
    VELPlatformFaults::Set("AVIFileOpenW", AVIERR_FILEOPEN);
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
    EXPECT_FALSE(velmtest::FileExists(dir.File("x.avi")));  // a failed call does nothing
    VELPlatformFaults::Clear("AVIFileOpenW");
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVIFileRelease(file);
    // Failed calls count too: two with the fault and one after it make 3. Clear removes the fault
    // but keeps the count.
    EXPECT_EQ(VELPlatformFaults::Calls("AVIFileOpenW"), 3);

    // 1234 is an arbitrary number, which shows that the chosen value is passed through as it is.
    VELPlatformFaults::SetOnce("AVIFileOpenW", 1234);
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 1234);
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVIFileRelease(file);

    // The third argument is the number of calls let through first. With 2, calls one and two
    // succeed, the third fails and the fourth succeeds again.
    VELPlatformFaults::SetOnce("AVIFileOpenW", AVIERR_MEMORY, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
        AVIFileRelease(file);
    }
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_MEMORY);
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVIFileRelease(file);

    // This fault is never used by a call. Reset has to remove it and also bring the counter back
    // to 0.
    VELPlatformFaults::Set("AVIFileOpenW", AVIERR_FILEOPEN);
    VELPlatformFaults::Reset();
    EXPECT_EQ(VELPlatformFaults::Calls("AVIFileOpenW"), 0);
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
    AVIFileRelease(file);
}

// Each recording call fails with the chosen result when told to, and the
// file is still released cleanly.
TEST_F(VfwErrors, EveryRecordingCallCanFail) {
    const char* const operations[] = {"AVIFileOpenW", "AVIFileCreateStreamW",
                                      "AVIMakeCompressedStream", "AVIStreamSetFormat",
                                      "AVIStreamWrite"};
    for (const char* op : operations) {
        // Clears the previous round's state, so that only the fault for this operation can be the
        // cause of a failure.
        VELPlatformFaults::Reset();
        VELPlatformFaults::SetOnce(op, AVIERR_ERROR);
        // RecordMovie has to hand back the exact result of the failing call. If it never made that
        // call, it would return 0 and the check would fail, so this also proves that each listed
        // operation is part of recording.
        EXPECT_EQ(RecordMovie(dir.File("f.avi"), mmioFOURCC('M', 'J', 'P', 'G'), 32, 32, 2, 25),
                  AVIERR_ERROR)
            << op;
    }
    VELPlatformFaults::Reset();
    // The value 1 is returned after one call has passed: frame 0 is stored, frame 1 fails and the
    // third frame never reaches the file, which leaves one frame.
    VELPlatformFaults::SetOnce("AVIStreamWrite", 1, 1);  // the second frame
    EXPECT_EQ(RecordMovie(dir.File("f.avi"), VEL_FOURCC_DIB, 32, 32, 3, 25), 1);
    EXPECT_EQ(ProbeMovie(dir.File("f.avi")).frames, 1);  // the file holds what was written
}

TEST_F(VfwErrors, EveryReadingCallCanFail) {
    const std::string path = dir.File("r.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 16, 16, 2, 25), 0);
    const std::u16string name = Wide(path);
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), 0);
    PAVISTREAM stream = nullptr;
    // The pattern for the calls that follow: a one-shot fault fails the call. Where the real call
    // comes next, its success shows that the fault did not damage the handle.
    VELPlatformFaults::SetOnce("AVIFileGetStream", AVIERR_NODATA);
    EXPECT_EQ(AVIFileGetStream(file, &stream, 0, 0), AVIERR_NODATA);
    ASSERT_EQ(AVIFileGetStream(file, &stream, 0, 0), 0);
    AVISTREAMINFOW info;
    VELPlatformFaults::SetOnce("AVIStreamInfoW", AVIERR_BADHANDLE);
    EXPECT_EQ(AVIStreamInfoW(stream, &info, sizeof(info)), AVIERR_BADHANDLE);
    // These two calls return a number and not an HRESULT, so -1 is the value that stands for
    // failure.
    VELPlatformFaults::SetOnce("AVIStreamStart", -1);
    EXPECT_EQ(AVIStreamStart(stream), -1);
    VELPlatformFaults::SetOnce("AVIStreamLength", -1);
    EXPECT_EQ(AVIStreamLength(stream), -1);
    // As the call returns a pointer, a fault value of 0 turns into null.
    VELPlatformFaults::SetOnce("AVIStreamGetFrameOpen", 0);
    EXPECT_EQ(AVIStreamGetFrameOpen(stream, nullptr), nullptr);
    PGETFRAME get = AVIStreamGetFrameOpen(stream, nullptr);
    ASSERT_NE(get, nullptr);
    VELPlatformFaults::SetOnce("AVIStreamGetFrame", 0);
    EXPECT_EQ(AVIStreamGetFrame(get, 0), nullptr);
    EXPECT_NE(AVIStreamGetFrame(get, 0), nullptr);
    // The frame as RGBA stands in for AVIStreamGetFrame, and fails with it.
    int32_t width = 0, height = 0;
    VELPlatformFaults::SetOnce("AVIStreamGetFrame", 0);
    EXPECT_EQ(VELAVIStreamGetFrameRGBA(get, 0, &width, &height), nullptr);
    // The buffer belongs to the caller and is given back with std::free below. The fault above was
    // used up by the previous call, so this one delivers the frame.
    unsigned char* rgba = VELAVIStreamGetFrameRGBA(get, 0, &width, &height);
    EXPECT_NE(rgba, nullptr);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    std::free(rgba);
    AVIStreamGetFrameClose(get);
    AVIStreamRelease(stream);
    AVIFileRelease(file);
    // Comes after the releases because the call reuses the variable file, and an open handle in it
    // could be lost.
    VELPlatformFaults::SetOnce("AVIFileOpenW", AVIERR_FILEREAD);
    EXPECT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), AVIERR_FILEREAD);
}

TEST_F(VfwErrors, VersionAnswersAndInitCount) {
    EXPECT_EQ(VideoForWindowsVersion() >> 16, 0x010Au);
    // The version to compare sits in the high word: 0x01090000 >> 16 is 0x0109, one below the
    // 0x010A reported otherwise. Reset has to undo this setting as well.
    VELPlatformFaults::SetVideoForWindowsVersion(0x01090000u);
    EXPECT_EQ(VideoForWindowsVersion() >> 16, 0x0109u);
    VELPlatformFaults::Reset();
    EXPECT_GE(VideoForWindowsVersion() >> 16, 0x010Au);

    // The count is shared by the whole process, so only the change is checked and not an absolute
    // value.
    const int before = VELAVIFileInitCount();
    AVIFileInit();
    // A second call shows that this is a counter and not a flag: each AVIFileInit needs its own
    // AVIFileExit.
    AVIFileInit();
    EXPECT_EQ(VELAVIFileInitCount(), before + 2);
    AVIFileExit();
    AVIFileExit();
    EXPECT_EQ(VELAVIFileInitCount(), before);
}

TEST_F(VfwErrors, SaveOptionsFreeReleasesTheBlocks) {
    AVICOMPRESSOPTIONS opts;
    std::memset(&opts, 0, sizeof(opts));
    // Both blocks pass to AVISaveOptionsFree, which releases them and clears the pointers, so the
    // test must not free them itself.
    opts.lpFormat = std::malloc(40);
    opts.cbFormat = 40;
    opts.lpParms = std::malloc(16);
    opts.cbParms = 16;
    opts.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
    // The call takes an array of pointers to option records, one per stream, and the count given
    // with it is the length of that array.
    AVICOMPRESSOPTIONS* list[1] = {&opts};
    EXPECT_EQ(AVISaveOptionsFree(1, list), 0);
    EXPECT_EQ(opts.lpFormat, nullptr);
    EXPECT_EQ(opts.lpParms, nullptr);
    EXPECT_EQ(opts.cbFormat, 0u);
    EXPECT_EQ(opts.fccHandler, mmioFOURCC('M', 'J', 'P', 'G'));  // the record stays
    // A count of 1 with no array is refused as a bad parameter.
    EXPECT_EQ(AVISaveOptionsFree(1, nullptr), AVIERR_BADPARAM);
}

}  // namespace

namespace {

// A movie cut off in the middle opens, gives what it holds and then null.
TEST(VfwDamagedFiles, TruncatedMovieReadsWhatItHolds) {
    // This test has no fixture, so it clears faults left by others itself.
    VELPlatformFaults::Reset();
    velmtest::TempDir dir;
    const std::string path = dir.File("cut.avi");
    ASSERT_EQ(RecordMovie(path, mmioFOURCC('M', 'J', 'P', 'G'), 64, 48, 20, 25), 0);
    // The whole movie is read once before the loop. Each round overwrites the file, so cutting
    // from these bytes and not from the file keeps the rounds independent.
    std::vector<uint8_t> bytes = velmtest::ReadFile(path);
    // The cuts leave half the movie, 300 bytes, or 12 bytes, which is just the RIFF tag, its size
    // and the form type. The movie has to be longer than the largest cut, or the range below would
    // run past its end.
    for (size_t keep : {bytes.size() / 2, static_cast<size_t>(300), static_cast<size_t>(12)}) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(keep));
        ASSERT_TRUE(velmtest::WriteFile(path, cut));
        PAVIFILE file = nullptr;
        const std::u16string name = Wide(path);
        const HRESULT hr = AVIFileOpenW(&file, name.c_str(), 0, nullptr);
        // Refusing a file this short is a valid outcome too, provided that the result is a failure
        // code and no handle is left behind.
        if (hr != 0) {
            EXPECT_EQ(file, nullptr);
            EXPECT_TRUE(FAILED(hr));
            continue;
        }
        PAVISTREAM stream = nullptr;
        if (AVIFileGetStream(file, &stream, 0, 0) == 0) {
            // A null decoder needs no separate branch: reading from it gives null and closing it
            // gives AVIERR_BADHANDLE, so got would stay 0.
            PGETFRAME get = AVIStreamGetFrameOpen(stream, nullptr);
            int got = 0;
            // Asks for positions 0 to 21, two past the 20 recorded, so reads beyond the end are
            // covered as well.
            for (int i = 0; i < 22; ++i)
                got += AVIStreamGetFrame(get, i) != nullptr;
            // At least one frame has to be missing, and none at all is fine. How many survive
            // depends on where the cut falls.
            EXPECT_LT(got, 20) << keep;
            AVIStreamGetFrameClose(get);
            AVIStreamRelease(stream);
        }
        // Released in each round that opened the file, before the next one rewrites the same path.
        AVIFileRelease(file);
    }
}

}  // namespace
