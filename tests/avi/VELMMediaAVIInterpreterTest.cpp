// The AVI reader on small files built byte by byte: frame decoding, the
// header walk, refused input, audio playback and extraction, the trace.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreter.h"
#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "host/VELPixelImage.h"
#include "siblings/audio/VELMMediaAudioStream.h"
#include "support/HostileFiles.h"
#include "support/TestSupport.h"

using namespace avitest;

namespace {

// One sound the reader handed to the player. The bytes are kept beside the name because the reader
// deletes a frame's audio file right after playing it, so a test could no longer read them from
// disk.
struct Played {
    std::string file;
    Bytes wav;
};

// Stands in for the audio player while a test runs. `context` is the pointer given to SetPlayer
// and is cast back without a check, so it must be a std::vector<Played>; SetUp passes the address
// of `_played`. Each call appends one entry, so the order of playback can be checked too.
void CapturePlayed(const char* file, const std::vector<uint8_t>& wav, void* context) {
    static_cast<std::vector<Played>*>(context)->push_back({file, wav});
}

// Copies w * h * bytesPerPixel bytes in one run, so it counts on image rows without padding: a 3 x
// 2 RGB image gives 18 bytes. The copy stays valid after the image is released.
Bytes PixelsOf(VELPixelImage* image) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    const uint8_t* p = image->GetPixelsToRead();
    return Bytes(p, p + static_cast<size_t>(w) * h * image->GetbytesPerPixel());
}

// Keeps the process-wide state the reader depends on under control: TMPDIR, AVI_DEBUG and the
// static audio player. SetUp points them at this fixture and TearDown takes TMPDIR and the player
// back, so tests must not run in parallel threads of one process.
class AVIReader : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned. `_hadTmp` is kept apart because an empty TMPDIR and an unset one have
        // to be restored differently.
        const char* old = std::getenv("TMPDIR");
        _oldTmp = old ? old : "";
        _hadTmp = old != nullptr;
        // The reader's temporary audio files go to a directory of their own,
        // so that a test sees every file it leaves.
        _audioDir = _dir.File("tmp");
        // The directory must exist before the reader is told to use it. If this assertion stops
        // SetUp, gtest still calls TearDown, which is why the old TMPDIR is saved first.
        ASSERT_EQ(velmtest::Run({"mkdir", _audioDir}), 0);
        setenv("TMPDIR", _audioDir.c_str(), 1);
        // A value inherited from the shell would turn the trace on and add output that the tests
        // expecting silence would catch. The trace tests set the variable themselves.
        unsetenv("AVI_DEBUG");
        VELMMediaAudioStream::SetPlayer(CapturePlayed, &_played);
    }
    void TearDown() override {
        // The registered context points into this fixture, which is destroyed after the test; a
        // player left in place would write to a dead vector.
        VELMMediaAudioStream::SetPlayer(nullptr, nullptr);
        if (_hadTmp)
            setenv("TMPDIR", _oldTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // Returns the path to pass to OpenMovie. Calls with the same name write to the same path, so
    // loops over cases reuse "movie.avi"; a test that needs a second file beside an open one gives
    // its own name. The check is an EXPECT because gtest's ASSERT macros work only in functions
    // returning void.
    std::string Write(const Bytes& bytes, const std::string& name = "movie.avi") {
        std::string path = _dir.File(name);
        EXPECT_TRUE(velmtest::WriteFile(path, bytes));
        return path;
    }

    // Bare names without the directory, in whatever order readdir gives them, so callers should
    // rely on the count and not on positions. A directory that can't be opened gives an empty
    // list.
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(_audioDir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    // Frame from the reader, its pixels, released.
    static bool Next(VELMMediaAVIInterpreter& reader, int formatChoice, Bytes* pixels) {
        // The first argument 0 asks for a frame to be delivered, as opposed to the counting pass
        // that GetFrame(1, ...) runs. A format choice of 0 gives RGBA and 1 gives RGB.
        VELPixelImage* image = reader.GetFrame(0, formatChoice);
        if (!image)
            return false;
        // On a null frame the function has already returned, so `pixels` keeps its former
        // contents; check the result before comparing. The copy has to come before Release, after
        // which the image may be gone.
        if (pixels)
            *pixels = PixelsOf(image);
        image->Release();
        return true;
    }

    velmtest::TempDir _dir;
    std::string _audioDir;
    std::string _oldTmp;
    bool _hadTmp = false;
    // Filled by CapturePlayed while the reader works. It grows over the whole test, so a test that
    // loops over cases must clear it for each one.
    std::vector<Played> _played;
};

// A 3 x 2 movie (rows of 12 bytes: 9 pixel bytes, 3 padding) of `frames`
// uncompressed frames, seeds 1, 2, 3...
Bytes SmallMovie(int frames, int height = 2, const Bytes& extraMovi = {}) {
    // `height` goes only into the video format; the main header and the frame data stay 2 rows
    // high. Passing -2 therefore changes nothing but the declared row order. `extraMovi` lands
    // after the last frame.
    Bytes movi;
    for (int i = 1; i <= frames; ++i)
        Append(movi, Chunk("00db", DibFrame(3, 2, i)));
    Append(movi, extraMovi);
    return Avi(Avih(3, 2, frames), VideoStreamList(3, height), movi);
}

// Fixes the values a reader reports with no movie: one frame, size 0 x 0, rate 5. They stay in
// force after OpenMovie without extraction, since the headers are parsed only when a frame or
// ReadHeaders is asked for.
TEST_F(AVIReader, HeaderValuesBeforeTheFirstFrameAndWithoutAMovie) {
    VELMMediaAVIInterpreter reader;
    EXPECT_EQ(reader.GetNBFrames(), 1);
    EXPECT_EQ(reader.GetWidth(), 0);
    EXPECT_EQ(reader.GetHeight(), 0);
    EXPECT_DOUBLE_EQ(reader.GetRate(), 5.0);
    EXPECT_EQ(reader.GetCurrentFrame(), 0);
    EXPECT_EQ(reader.GetFrame(0, 0), nullptr);
    EXPECT_EQ(reader.RewindMovie(), 0);
    EXPECT_EQ(reader.CloseMovie(), 0);
    EXPECT_EQ(reader.GetError(), 0);

    // A file that does not exist changes nothing.
    EXPECT_EQ(reader.OpenMovie(_dir.File("missing.avi").c_str(), 1).length(), 0);
    EXPECT_EQ(reader.GetFrame(0, 0), nullptr);
    EXPECT_EQ(reader.CloseMovie(), 0);

    // Opening parses nothing yet.
    reader.OpenMovie(Write(SmallMovie(2)).c_str(), 0);
    EXPECT_EQ(reader.GetNBFrames(), 1);
    EXPECT_EQ(reader.GetWidth(), 0);
    EXPECT_DOUBLE_EQ(reader.GetRate(), 5.0);
    // CloseMovie returns 1 only when it had a movie to close, so the second call in a row gives 0.
    EXPECT_EQ(reader.CloseMovie(), 1);
    EXPECT_EQ(reader.CloseMovie(), 0);
}

// Walks a three-frame movie past its end and back. The current frame number counts frames
// delivered since the opening or the last rewind, so it reads 1 after the first frame and 3 after
// the last.
TEST_F(AVIReader, UncompressedFramesInBothFormatsThenIndexEndsAndRewindRestarts) {
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(Write(SmallMovie(3)).c_str(), 0);
    Bytes pixels;
    ASSERT_TRUE(Next(reader, 0, &pixels));
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 4));  // RGBA, alpha 0, no padding bytes
    EXPECT_EQ(reader.GetWidth(), 3);
    EXPECT_EQ(reader.GetHeight(), 2);
    EXPECT_EQ(reader.GetNBFrames(), 3);
    EXPECT_DOUBLE_EQ(reader.GetRate(), 10.0);
    EXPECT_EQ(reader.GetCurrentFrame(), 1);

    // The format is chosen per call: this frame comes as RGB between two RGBA ones, and the
    // position in the file moves on just the same.
    VELPixelImage* image = reader.GetFrame(0, 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetFormat(), VELPixelImage::FormatRGB);
    EXPECT_EQ(PixelsOf(image), ExpectedPixels(3, 2, 2, 3));
    image->Release();

    ASSERT_TRUE(Next(reader, 0, &pixels));
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 3, 4));
    EXPECT_EQ(reader.GetCurrentFrame(), 3);
    EXPECT_FALSE(Next(reader, 0, nullptr));  // "idx1"
    EXPECT_FALSE(Next(reader, 0, nullptr));  // end of file

    // Rewinding has to work after the end of the file was reached, not only in the middle of the
    // movie; the first frame must then come out again with the same pixels.
    EXPECT_EQ(reader.RewindMovie(), 1);
    EXPECT_EQ(reader.GetCurrentFrame(), 0);
    ASSERT_TRUE(Next(reader, 1, &pixels));
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 3));
    EXPECT_EQ(reader.GetError(), 0);
}

// Frame bytes are identical in both cases and only the sign of the height differs. The reader
// returns the bottom row first, so data declared top row first must come out with its two rows
// exchanged.
TEST_F(AVIReader, NegativeHeightMeansTopRowFirstAndIsTurnedOver) {
    struct Case {
        int biHeight;
        bool reversed;
    } cases[] = {{2, false}, {-2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.biHeight);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(SmallMovie(1, c.biHeight)).c_str(), 0);
        Bytes pixels;
        ASSERT_TRUE(Next(reader, 1, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 3, c.reversed));
    }
}

// The rate is dwRate / dwScale as a floating-point quotient: 30000 / 1001 is about 29.97, where an
// integer division would give 29. With scale 0 the initial 5.0 stays. INT_MIN / -1 is 2147483648,
// one more than a 32-bit int holds, so the division must not be done on integers.
TEST_F(AVIReader, RateIsTheQuotientOfTheVideoStreamHeader) {
    struct Case {
        int32_t rate, scale;
        double expected;
    } cases[] = {
        {30000, 1001, 30000.0 / 1001.0},
        {24000, 1001, 24000.0 / 1001.0},
        {25, 1, 25.0},
        {25, 2, 12.5},
        {1, 2, 0.5},
        {10, 0, 5.0},  // no quotient: the rate stays
        {INT_MIN, -1, 2147483648.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Bytes movi = Chunk("00db", DibFrame(3, 2, 1));
        // The helper takes the scale before the rate, the reverse of the order in the case table;
        // swapping them would test the inverse quotient.
        Bytes file = Avi(Avih(3, 2, 1), VideoStreamList(3, 2, "DIB ", 24, c.scale, c.rate), movi);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(file).c_str(), 0);
        EXPECT_TRUE(Next(reader, 0, nullptr));
        EXPECT_DOUBLE_EQ(reader.GetRate(), c.expected);
    }
}

// Writers put more chunks after "strf" in a stream list; every stream list
// is still read, in either order.
TEST_F(AVIReader, EveryStreamListIsReadWhateverFollowsTheFormat) {
    // Only the ids and lengths of these chunks matter, the contents being filler: the reader has
    // to step over each by its size to find the next stream list. A walk that stopped after "strf"
    // would miss the second stream.
    Bytes ffmpegExtras = Chunk("JUNK", Bytes(24, 0));
    Append(ffmpegExtras, Chunk("vprp", Bytes(68, 1)));
    Append(ffmpegExtras, Chunk("strn", {'v', 'i', 'd', 0}));
    Append(ffmpegExtras, Chunk("indx", Bytes(32, 2)));
    Bytes audio = Pattern(40, 5);
    struct Case {
        const char* name;
        bool audioFirst;
        Bytes extras;
        Bytes info;  // what follows the stream lists inside "hdrl"
    } cases[] = {
        {"video first, plain", false, {}, {}},
        {"video first, ffmpeg chunks", false, ffmpegExtras,
         List("odml", Chunk("dmlh", Bytes(248, 0)))},
        {"audio first, plain", true, {}, {}},
        {"audio first, ffmpeg chunks", true, ffmpegExtras, List("INFO", Chunk("ISFT", {'x', 0}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes video = VideoStreamList(3, 2, kNoHandler, 24, 1, 12, c.extras);
        Bytes sound = AudioStreamList(1, c.extras);
        Bytes lists = c.audioFirst ? sound : video;
        Append(lists, c.audioFirst ? video : sound);
        Append(lists, c.info);
        // Data chunk ids begin with the number of their stream, which is the position of its list
        // in the header. With audio listed first, audio becomes stream 00 and video 01, so both
        // ids change together.
        const char* v = c.audioFirst ? "01dc" : "00dc";
        const char* a = c.audioFirst ? "00wb" : "01wb";
        Bytes movi = Chunk(v, DibFrame(3, 2, 1));
        Append(movi, Chunk(a, audio));
        // The audio chunk lies between the two frames, so it's the second call to Next that plays
        // it.
        Append(movi, Chunk(v, DibFrame(3, 2, 2)));
        _played.clear();
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(Avi(Avih(3, 2, 2), lists, movi)).c_str(), 0);
        Bytes pixels;
        ASSERT_TRUE(Next(reader, 0, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 4));
        ASSERT_TRUE(Next(reader, 0, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 2, 4));
        // The stream list was built with rate 12 and scale 1. That is neither the initial 5 nor
        // the 10 the other movies use, so the value must have been read from this list.
        EXPECT_DOUBLE_EQ(reader.GetRate(), 12.0);
        ASSERT_EQ(_played.size(), 1u);  // the PCM stream was seen
        Bytes wav = WavHeader(WaveFormat(1, 1, 8000, 16), 40);
        Append(wav, audio);
        EXPECT_EQ(_played[0].wav, wav);
    }
}

// Mixes three ways of storing a 7 x 3 frame in one movie: 72 bytes with padded rows, 63 bytes
// packed, and one nested in a list. The first two differ only in the length of their chunk, which
// is what the reader has to go by.
TEST_F(AVIReader, FrameLayoutsAndRecordLists) {
    // Odd width: rows of 3 x 7 = 21 bytes padded to 24.
    Bytes movi = Chunk("00db", DibFrame(7, 3, 4));
    // A frame stored with packed rows (63 bytes, 64 with the pad byte).
    Append(movi, Chunk("00db", DibFrame(7, 3, 5, false)));
    // Frames inside a LIST "rec " are read like the others.
    Append(movi, List("rec ", Chunk("00db", DibFrame(7, 3, 6))));
    Bytes file = Avi(Avih(7, 3, 3), VideoStreamList(7, 3), movi);
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(Write(file).c_str(), 0);
    Bytes pixels;
    // Every frame has its own seed, so a frame skipped, repeated or read with the wrong row length
    // shows up as a difference in pixels.
    for (int seed = 4; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        ASSERT_TRUE(Next(reader, 1, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(7, 3, seed, 3));
    }
    EXPECT_FALSE(Next(reader, 1, nullptr));
}

// Frames that cannot be decoded give null without being counted; the next
// call goes on with the following frame.
TEST_F(AVIReader, RefusedFramesAreSkipped) {
    struct Case {
        const char* name;
        int width, height;  // in "avih"
        Bytes bad;          // the second frame chunk
    } cases[] = {
        {"shorter than width x height x 3", 3, 2, Chunk("00db", Bytes(16, 1))},
        {"a JUNK chunk is no frame", 3, 2, Chunk("JUNK", Bytes(8, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes movi = Chunk("00db", DibFrame(3, 2, 1));
        Append(movi, c.bad);
        Append(movi, Chunk("00db", DibFrame(3, 2, 3)));
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(
            Write(Avi(Avih(c.width, c.height, 3), VideoStreamList(3, 2), movi)).c_str(), 0);
        Bytes pixels;
        ASSERT_TRUE(Next(reader, 0, &pixels));
        // The first byte of the chunk is the first letter of its id: '0' for "00db", 'J' for
        // "JUNK". Only the refused video frame is expected to give a null, and the count must stay
        // at 1.
        if (c.bad[0] == '0') {
            EXPECT_FALSE(Next(reader, 0, nullptr));
            EXPECT_EQ(reader.GetCurrentFrame(), 1);
        }
        ASSERT_TRUE(Next(reader, 0, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 3, 4));
        // Two frames were delivered out of three chunks; neither kind of bad chunk is counted.
        EXPECT_EQ(reader.GetCurrentFrame(), 2);
    }
}

// Sizes from the file never size a buffer unchecked.
TEST_F(AVIReader, ImpossibleFrameSizesAreRefused) {
    // The size is the video format's when it gives one, else the main
    // header's (a negative height in the format means rows top first).
    struct Case {
        const char* name;
        int width, height;              // main header
        int formatWidth, formatHeight;  // video format
    } cases[] = {
        {"product overflows 32 bits", 65536, 65536, 65536, 65536},
        {"product overflows 64 bits as int", INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {"negative width and height", -3, -2, -3, -2},
        {"zero width", 0, 2, 0, 2},
        {"negative height, no size in the format", 3, -2, 0, 0},
    };
    // 65536 x 65536 is 2^32, which becomes 0 in 32 bits and would seem to fit the 24-byte chunk.
    // INT_MAX squared times 3 passes the signed 64-bit range as well. In the last case the format
    // gives 0 x 0, so the main header's 3 x -2 is taken, where a negative height has no meaning of
    // row order and is refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes movi = Chunk("00db", DibFrame(3, 2, 1));
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(Avi(Avih(c.width, c.height, 1),
                                   VideoStreamList(c.formatWidth, c.formatHeight), movi))
                             .c_str(),
                         0);
        EXPECT_FALSE(Next(reader, 0, nullptr));
        EXPECT_EQ(reader.GetCurrentFrame(), 0);
    }
}

TEST_F(AVIReader, SizeIsTheStreamsNotTheMainHeaders) {
    // Main headers that claim 8192 x 8192: the size is the video format's,
    // and for JPEG streams the first picture's (from its frame header, read
    // before any frame is asked for). The frames come at their own size.
    const Bytes jpeg = velmtest::SmallJpeg(16, 8);
    // Joins chunks or stream lists end to end, in the given order; it allows the case table to be
    // written as expressions.
    auto join = [](std::vector<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts)
            Append(b, p);
        return b;
    };
    // The reader's size and the frames' size are listed apart because they can differ: when the
    // first video chunk holds no JPEG, the reader reports the format's 20 x 10 while the frame
    // that decodes is 16 x 8.
    struct Case {
        const char* name;
        Bytes streams;
        Bytes movi;
        int width, height;            // the reader's
        int frameWidth, frameHeight;  // the frames'
    };
    const Case cases[] = {
        {"uncompressed: the format's", VideoStreamList(3, 2), Chunk("00db", DibFrame(3, 2, 1)), 3,
         2, 3, 2},
        {"uncompressed, rows top first", VideoStreamList(3, -2), Chunk("00db", DibFrame(3, 2, 1)),
         3, 2, 3, 2},
        {"Motion-JPEG: the picture's", VideoStreamList(8192, 8192, "MJPG"),
         join({Chunk("00dc", jpeg), Chunk("00dc", jpeg)}), 16, 8, 16, 8},
        {"Motion-JPEG after audio and an empty chunk",
         join({VideoStreamList(8192, 8192, "MJPG"), AudioStreamList(85)}),
         join({Chunk("01wb", Bytes(30, 1)), Chunk("00dc", Bytes()), Chunk("00dc", jpeg)}), 16, 8,
         16, 8},
        {"Motion-JPEG whose first chunk holds no JPEG: the format's",
         VideoStreamList(20, 10, "MJPG"),
         join({Chunk("00dc", Bytes(64, 0x55)), Chunk("00dc", jpeg)}), 20, 10, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(Avi(Avih(8192, 8192, 2), c.streams, c.movi)).c_str(), 0);
        // Parses the headers without consuming a frame, so the size can be checked first. For the
        // JPEG streams it also has to look into the movie data, past audio and empty chunks, and
        // the frames read below must still start at the first one.
        ASSERT_TRUE(reader.ReadHeaders());
        EXPECT_EQ(reader.GetWidth(), c.width);
        EXPECT_EQ(reader.GetHeight(), c.height);
        int frames = 0;
        // Two calls are made whatever the case holds. Some give null, for an empty or unreadable
        // chunk or at the end of a one-frame movie, and are passed over; the check after the loop
        // makes sure that at least one frame was really compared.
        for (int k = 0; k < 2; ++k) {
            VELPixelImage* image = reader.GetFrame(0, 0);
            if (!image)
                continue;
            ++frames;
            int w = 0, h = 0;
            image->GetSize(w, h);
            image->Release();
            EXPECT_EQ(w, c.frameWidth);
            EXPECT_EQ(h, c.frameHeight);
        }
        EXPECT_GE(frames, 1);
        // The size stays after a rewind.
        reader.RewindMovie();
        // Reading the headers a second time must find the same size, and not fall back on the 8192
        // x 8192 of the main header.
        ASSERT_TRUE(reader.ReadHeaders());
        EXPECT_EQ(reader.GetWidth(), c.width);
        EXPECT_EQ(reader.GetHeight(), c.height);
    }
}

TEST_F(AVIReader, FilesThatAreNoReadableAviGiveNull) {
    Bytes frame = Chunk("00db", DibFrame(3, 2, 1));
    Bytes streams = VideoStreamList(3, 2);
    // A well-formed header followed by a JUNK chunk where the "movi" list would be, so the search
    // for the list runs to the end of the file.
    Bytes noMovi = Container("RIFF", "AVI ", [&] {
        Bytes b = List("hdrl", [&] {
            Bytes h = Chunk("avih", Avih(3, 2, 1));
            Append(h, streams);
            return h;
        }());
        Append(b, Chunk("JUNK", Bytes(8, 0)));
        return b;
    }());
    Bytes wave = Container("RIFF", "WAVE", Chunk("fmt ", WaveFormat(1, 1, 8000, 16)));
    Bytes full = Avi(Avih(3, 2, 1), streams, frame);
    Bytes truncated(full.begin(), full.begin() + 100);
    // The next two files are sound except for one property each: the compressor "H264", and 32
    // bits per pixel in uncompressed frames. Their frame data is the same as in a readable movie,
    // so the refusal has to come from the stream format.
    Bytes unknownCodec = Avi(Avih(3, 2, 1), VideoStreamList(3, 2, "H264"), frame);
    Bytes bits32 = Avi(Avih(3, 2, 1), VideoStreamList(3, 2, "DIB ", 32), frame);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty file", {}},
        {"a WAVE file", wave},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
        {"no movi list", noMovi},
        {"cut inside the headers", truncated},
        {"an unknown compressor", unknownCodec},
        {"32-bit uncompressed frames", bits32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VELMMediaAVIInterpreter reader;
        // Extraction is asked for here so that the refusal is also tested on that path: no name
        // may be returned. The check after the loop then covers all cases at once and makes sure
        // no temporary file was left.
        EXPECT_EQ(reader.OpenMovie(Write(c.bytes).c_str(), 1).length(), 0);
        EXPECT_FALSE(Next(reader, 0, nullptr));
        EXPECT_FALSE(Next(reader, 1, nullptr));
        EXPECT_EQ(reader.GetCurrentFrame(), 0);
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Header chunks longer than the records the reader keeps are cut.
TEST_F(AVIReader, LongHeaderChunksAreCutToTheirRecords) {
    Bytes avih = Avih(3, 2, 1);
    avih.resize(300, 0xFF);
    Bytes strh = Strh("vids", "DIB ", 1, 10);
    strh.resize(200, 0xFF);
    Bytes strf = BitmapInfo(3, 2, 24, kNoHandler);
    strf.resize(1000, 0xFF);
    Bytes video = Chunk("strh", strh);
    Append(video, Chunk("strf", strf));
    Bytes format = WaveFormat(1, 1, 8000, 16);
    // The format announces 22 extra bytes and then really carries them, as 0xAB. The expected file
    // is built from the plain `format` instead, as neither the bytes nor their count may reach the
    // output.
    Bytes longFormat = format;
    Put16(longFormat, 22);  // cbSize
    longFormat.resize(longFormat.size() + 22, 0xAB);
    Bytes lists = List("strl", video);
    Append(lists, AudioStreamList(1, {}, longFormat));
    Bytes audio = Pattern(10, 1);
    // The audio stands before the only frame because extraction stops at the last frame; placed
    // after it, the chunk would be left out.
    Bytes movi = Chunk("01wb", audio);
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));

    VELMMediaAVIInterpreter reader;
    VELString name = reader.OpenMovie(Write(Avi(avih, lists, movi)).c_str(), 1);
    ASSERT_GT(name.length(), 0);
    Bytes wav = velmtest::ReadFile(name.CastToCharPtr());
    // The fmt chunk holds the 18-byte record; the extra bytes are not
    // written, so the size of extra bytes says none.
    Bytes expected = WavHeader(format, 10);
    Append(expected, audio);
    EXPECT_EQ(wav, expected);
    Bytes pixels;
    ASSERT_TRUE(Next(reader, 0, &pixels));
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 4));
    EXPECT_EQ(reader.GetWidth(), 3);
    EXPECT_DOUBLE_EQ(reader.GetRate(), 10.0);
    // The name was handed out by OpenMovie, so the file belongs to the test.
    std::remove(name.CastToCharPtr());
}

// The last audio chunk before a frame is played once the frame is decoded;
// its file is deleted right after.
TEST_F(AVIReader, FrameAudioIsPlayedAfterTheNextFrameAndDeleted) {
    // The three chunks differ in length and pattern, so both the size in the WAV header and the
    // bytes tell which one was played.
    Bytes a = Pattern(20, 1), b = Pattern(30, 2), c = Pattern(16, 3);
    Bytes movi = Chunk("00db", DibFrame(3, 2, 1));
    Append(movi, Chunk("01wb", a));
    Append(movi, Chunk("01wb", b));
    Append(movi, Chunk("00db", DibFrame(3, 2, 2)));
    Append(movi, Chunk("00db", DibFrame(3, 2, 3)));
    Append(movi, Chunk("01wb", c));
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(1));
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(Write(Avi(Avih(3, 2, 3), lists, movi)).c_str(), 0);

    EXPECT_TRUE(Next(reader, 0, nullptr));
    EXPECT_TRUE(_played.empty());
    // Two audio chunks precede this frame. The 30 bytes of `b` replace the 20 of `a`, which is
    // never heard, so one entry is expected and not two.
    EXPECT_TRUE(Next(reader, 0, nullptr));
    ASSERT_EQ(_played.size(), 1u);
    Bytes expected = WavHeader(WaveFormat(1, 1, 8000, 16), 30);
    Append(expected, b);
    EXPECT_EQ(_played[0].wav, expected);
    // rfind with position 0 can match only at the start of the string, so this asks whether the
    // path begins with the audio directory.
    EXPECT_EQ(_played[0].file.rfind(_audioDir + "/", 0), 0u) << _played[0].file;
    EXPECT_FALSE(velmtest::FileExists(_played[0].file));
    // No audio lies between the second and third frames. The count staying at 1 shows that an
    // earlier chunk isn't played again.
    EXPECT_TRUE(Next(reader, 0, nullptr));
    EXPECT_EQ(_played.size(), 1u);
    // Audio after the last frame is never played.
    EXPECT_FALSE(Next(reader, 0, nullptr));
    EXPECT_EQ(_played.size(), 1u);
    EXPECT_TRUE(TemporaryFiles().empty());
}

// The audio stands before the frame and extraction is requested, so both ways of using it are
// open; the format tag 0x55 in place of 1 is what has to keep the reader from either.
TEST_F(AVIReader, NonPcmAudioIsNeitherPlayedNorExtracted) {
    Bytes movi = Chunk("01wb", Pattern(20, 1));
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(0x55));  // MP3
    VELMMediaAVIInterpreter reader;
    EXPECT_EQ(reader.OpenMovie(Write(Avi(Avih(3, 2, 1), lists, movi)).c_str(), 1).length(), 0);
    EXPECT_TRUE(Next(reader, 0, nullptr));
    EXPECT_TRUE(_played.empty());
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Extraction: every PCM chunk up to the last video frame, after a complete
// header; the movie is back at its first frame afterwards.
TEST_F(AVIReader, OpenMovieExtractsTheWholeTrackUpToTheLastFrame) {
    Bytes a = Pattern(20, 1), b = Pattern(30, 2), c = Pattern(16, 3), d = Pattern(8, 4);
    Bytes movi = Chunk("01wb", a);
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));
    Append(movi, List("rec ", Chunk("01wb", b)));
    Append(movi, Chunk("00db", DibFrame(3, 2, 2)));
    Append(movi, Chunk("01wb", c));
    Append(movi, Chunk("00db", DibFrame(3, 2, 3)));
    // This chunk follows the last frame and must be left out: the expected data length is 20 + 30
    // + 16 = 66, without these 8 bytes.
    Append(movi, Chunk("01wb", d));
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(1));
    std::string path = Write(Avi(Avih(3, 2, 3), lists, movi));

    // Two readers extract from the same movie while both are open, which would show a shared or
    // fixed temporary name.
    VELMMediaAVIInterpreter reader, other;
    VELString name = reader.OpenMovie(path.c_str(), 1);
    VELString otherName = other.OpenMovie(path.c_str(), 1);
    ASSERT_GT(name.length(), 0);
    EXPECT_TRUE(_played.empty());  // extraction plays nothing
    EXPECT_EQ(std::string(name).rfind(_audioDir + "/", 0), 0u) << name;
    EXPECT_NE(name, otherName);  // names are unique, never shared

    Bytes expected = WavHeader(WaveFormat(1, 1, 8000, 16), 66);
    Append(expected, a);
    Append(expected, b);
    Append(expected, c);
    EXPECT_EQ(velmtest::ReadFile(name.CastToCharPtr()), expected);
    EXPECT_EQ(velmtest::ReadFile(otherName.CastToCharPtr()), expected);
    EXPECT_EQ(reader.GetCurrentFrame(), 0);

    Bytes pixels;
    // After extraction has run through the whole movie, the first frame must still be delivered
    // from the start.
    ASSERT_TRUE(Next(reader, 0, &pixels));
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 4));
    // Extraction played nothing; the first frame plays the chunk before it.
    ASSERT_EQ(_played.size(), 1u);
    Bytes first = WavHeader(WaveFormat(1, 1, 8000, 16), 20);
    Append(first, a);
    EXPECT_EQ(_played[0].wav, first);
    // Closing must not delete files whose names were returned by OpenMovie; the directory still
    // holds both afterwards.
    reader.CloseMovie();
    other.CloseMovie();
    // Only the two extracted files remain; they belong to the caller.
    EXPECT_EQ(TemporaryFiles().size(), 2u);
    std::remove(name.CastToCharPtr());
    std::remove(otherName.CastToCharPtr());
}

// The extracted file is the caller's once its name is handed out: deleted by
// the caller, it never comes back; files never handed out go with the reader.
TEST_F(AVIReader, WholeTrackFilesAreNeverRecreatedNorLeft) {
    Bytes movi = Chunk("01wb", Pattern(20, 1));
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));
    Append(movi, Chunk("01wb", Pattern(10, 2)));
    Append(movi, Chunk("00db", DibFrame(3, 2, 2)));
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(1));
    std::string path = Write(Avi(Avih(3, 2, 2), lists, movi));
    {
        VELMMediaAVIInterpreter reader;
        VELString name = reader.OpenMovie(path.c_str(), 1);
        ASSERT_GT(name.length(), 0);
        std::remove(name.CastToCharPtr());
        // A counting pass parses the headers again and extracts into a new
        // file of its own.
        EXPECT_EQ(reader.GetFrame(1, 0), nullptr);
        reader.GetAudioFrames();
        EXPECT_FALSE(velmtest::FileExists(name.CastToCharPtr()));
        // The single file is the one made by the counting pass. Had the reader written to the old
        // name again, the check before this one would fail.
        EXPECT_EQ(TemporaryFiles().size(), 1u);
        // Asking for the name hands the file over, so from here on the test has to delete it. It
        // holds the whole track, 20 + 10 = 30 bytes of audio, as the first one did.
        VELString second = reader.GetAudioFile();
        ASSERT_GT(second.length(), 0);
        EXPECT_NE(second, name);
        Bytes expected = WavHeader(WaveFormat(1, 1, 8000, 16), 30);
        Append(expected, Pattern(20, 1));
        Append(expected, Pattern(10, 2));
        EXPECT_EQ(velmtest::ReadFile(second.CastToCharPtr()), expected);
        std::remove(second.CastToCharPtr());
        reader.GetAudioFrames();
        EXPECT_EQ(reader.GetAudioFile().length(), 0);  // deleted by its owner
    }
    {
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        EXPECT_EQ(reader.GetFrame(1, 0), nullptr);  // extracts, never handed out
        EXPECT_EQ(TemporaryFiles().size(), 1u);
        // Opening again, even the same movie, must drop the file left from the pass before. The
        // next counting pass then makes exactly one new file, which goes when the reader leaves
        // this block.
        reader.OpenMovie(path.c_str(), 0);
        EXPECT_TRUE(TemporaryFiles().empty());
        EXPECT_EQ(reader.GetFrame(1, 0), nullptr);
        EXPECT_EQ(TemporaryFiles().size(), 1u);
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

// A writer that cannot seek back (ffmpeg writing to a pipe) leaves the RIFF
// and "movi" sizes at 0xFFFFFFFF or 0, the frame count at 0, and no index.
TEST_F(AVIReader, StreamedFileWithoutSizesCountOrIndex) {
    struct Case {
        // 64 bits wide because 0xFFFFFFFF doesn't fit a signed 32-bit int.
        int64_t riffSize, moviSize;
    } cases[] = {{0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.riffSize);
        Bytes a = Pattern(20, 1), b = Pattern(30, 2);
        Bytes movi = Chunk("00dc", DibFrame(3, 2, 1));
        Append(movi, Chunk("01wb", a));
        Append(movi, Chunk("00dc", DibFrame(3, 2, 2)));
        Append(movi, Chunk("01wb", b));  // after the last frame
        Bytes hdrl = Chunk("avih", Avih(3, 2, 0));
        // The height of -2 declares the top row first, which is why the frames are compared below
        // with their rows exchanged.
        Append(hdrl, VideoStreamList(3, -2, kNoHandler));
        Append(hdrl, AudioStreamList(1));
        Bytes contents = List("hdrl", hdrl);
        // With 0 or 0xFFFFFFFF as its size, the list gives no usable end. The reader has to go on
        // chunk by chunk until the file ends, and still leave `b` out of the extracted track
        // because no frame follows it.
        Append(contents, List("movi", movi, c.moviSize));
        Bytes file = Container("RIFF", "AVI ", contents, c.riffSize);
        std::string path = Write(file);

        VELMMediaAVIInterpreter reader;
        VELString name = reader.OpenMovie(path.c_str(), 1);
        ASSERT_GT(name.length(), 0);
        Bytes expected = WavHeader(WaveFormat(1, 1, 8000, 16), 20);
        Append(expected, a);
        EXPECT_EQ(velmtest::ReadFile(name.CastToCharPtr()), expected);
        std::remove(name.CastToCharPtr());

        Bytes pixels;
        ASSERT_TRUE(Next(reader, 0, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 1, 4, true));
        ASSERT_TRUE(Next(reader, 0, &pixels));
        EXPECT_EQ(pixels, ExpectedPixels(3, 2, 2, 4, true));
        EXPECT_FALSE(Next(reader, 0, nullptr));
        // The count is the one stored in the main header, 0 here, even though two frames were
        // delivered.
        EXPECT_EQ(reader.GetNBFrames(), 0);
    }
}

// A 16 x 8 picture, bottom row first, each row its own colour, as a JPEG.
Bytes JpegOf(int seed, Bytes* rgba = nullptr) {
    Bytes pixels(16 * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = &pixels[(y * 16 + x) * 4];
            p[0] = static_cast<uint8_t>(30 * y + seed);
            p[1] = static_cast<uint8_t>(240 - 30 * y);
            p[2] = static_cast<uint8_t>(seed * 20);
            p[3] = 255;
        }
    if (rgba)
        *rgba = pixels;
    // The image works on the vector's own buffer, so `pixels` must live until the image is
    // released below.
    auto* image = new VELPixelImage(16, 8, VELPixelImage::FormatRGBA, pixels.data(),
                                    VELPixelImage::CallerOwns);
    unsigned char* jpeg = nullptr;
    int size = 0;
    EXPECT_EQ(WriteToMemoryJPEGPixelImage(image, &jpeg, &size, 90, 0), 0);
    image->Release();
    Bytes bytes(jpeg, jpeg + size);
    // The encoder's buffer is freed with std::free, not delete, and only after its bytes were
    // copied.
    std::free(jpeg);
    return bytes;
}

// JPEG's 4:2:0 chroma bleeds between rows 30 levels apart: up to about 20
// levels; rows turned over would differ by 200.
constexpr int kJpegTolerance = 40;

// Largest difference in red, green or blue over the pixels both buffers hold. Each buffer has its
// own step, so an RGB frame can be held against an RGBA original: pixel 2 starts at byte 6 in one
// and byte 8 in the other. Alpha isn't compared.
int WorstDifference(const Bytes& a, const Bytes& b, int bytesPerPixelA, int bytesPerPixelB) {
    int worst = 0;
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();
         i += bytesPerPixelA, j += bytesPerPixelB)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(a[i + c] - b[j + c]));
    return worst;
}

// JPEG and Motion-JPEG frames go to the JPEG decoder; one it rejects gives
// null, and the next call returns the following frame, the first frame of
// the movie included.
TEST_F(AVIReader, JpegFramesAreDecodedAndRejectedOnesSkipped) {
    // The four-letter codes are tried in upper and lower case, since files carry both and all must
    // lead to the same decoder.
    for (const char* handler : {"JPEG", "jpeg", "MJPG", "mjpg"}) {
        SCOPED_TRACE(handler);
        Bytes rgba1, rgba2;
        Bytes jpeg1 = JpegOf(1, &rgba1);
        Bytes jpeg2 = JpegOf(2, &rgba2);
        // The writer's odd frames end with a '0' pad byte.
        if (jpeg2.size() % 2 == 0)
            jpeg2.push_back(0);
        // Brings the length to an even number whatever the encoder gave: 400 bytes become 401,
        // then 402, and 401 become 402. The pad byte counts as part of the chunk, so the decoder
        // has to accept bytes after the end of the picture.
        jpeg2.push_back('0');
        Bytes movi = Chunk("00dc", Pattern(100, 9));  // not a JPEG
        Append(movi, Chunk("00dc", jpeg1));
        Append(movi, Chunk("00dc", Bytes(jpeg1.begin(), jpeg1.begin() + 60)));  // cut short
        Append(movi, Chunk("00dc", jpeg2));
        Bytes file = Avi(Avih(16, 8, 4), VideoStreamList(16, 8, handler), movi);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(file).c_str(), 0);
        // The very first chunk is the one that can't be decoded. The call gives null and the count
        // stays at 0, but the movie must not be taken as unreadable: the next call returns
        // `jpeg1`.
        EXPECT_EQ(reader.GetFrame(0, 0), nullptr);
        EXPECT_EQ(reader.GetCurrentFrame(), 0);

        VELPixelImage* image = reader.GetFrame(0, 0);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetFormat(), VELPixelImage::FormatRGBA);  // the decoder's own
        EXPECT_LE(WorstDifference(PixelsOf(image), rgba1, 4, 4), kJpegTolerance);
        image->Release();

        // This is the picture cut to 60 bytes. After its null the next call must deliver `jpeg2`,
        // and the final count is 2 for four video chunks.
        EXPECT_EQ(reader.GetFrame(0, 1), nullptr);
        image = reader.GetFrame(0, 1);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetFormat(), VELPixelImage::FormatRGB);
        EXPECT_LE(WorstDifference(PixelsOf(image), rgba2, 3, 4), kJpegTolerance);
        image->Release();
        EXPECT_EQ(reader.GetCurrentFrame(), 2);
        EXPECT_EQ(reader.GetFrame(0, 1), nullptr);
    }
}

// Covers copy construction and assignment. The copy reports the size and frame count already read,
// yet has no movie of its own, so GetFrame gives null and closing or rewinding returns 0.
TEST_F(AVIReader, ACopyTakesTheHeaderValuesButNotTheOpenMovie) {
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(Write(SmallMovie(2)).c_str(), 0);
    ASSERT_TRUE(Next(reader, 0, nullptr));
    VELMMediaAVIInterpreter copy(reader);
    EXPECT_EQ(copy.GetWidth(), 3);
    EXPECT_EQ(copy.GetNBFrames(), 2);
    EXPECT_EQ(copy.GetFrame(0, 0), nullptr);
    EXPECT_EQ(copy.CloseMovie(), 0);
    Bytes pixels;
    // The second frame comes out here, so closing the copy neither closed the original's file nor
    // moved its position.
    ASSERT_TRUE(Next(reader, 0, &pixels));  // the original reads on
    EXPECT_EQ(pixels, ExpectedPixels(3, 2, 2, 4));
    copy = reader;
    EXPECT_EQ(copy.RewindMovie(), 0);
    EXPECT_EQ(reader.CloseMovie(), 1);
}

// The trace, exactly, when AVI_DEBUG is set; nothing at all otherwise.
TEST_F(AVIReader, TraceLinesOnlyWithAviDebug) {
    Bytes movi = Chunk("01wb", Pattern(4, 1));
    Append(movi, Chunk("00db", DibFrame(3, 2, 1)));
    Bytes lists = VideoStreamList(3, 2);
    Append(lists, AudioStreamList(1));
    std::string path = Write(Avi(Avih(3, 2, 1), lists, movi));
    // A printf format with a single %s, for the movie's path; any literal percent sign added to it
    // must be doubled. The last four lines come from the two GetFrame calls: the first passes the
    // audio chunk and decodes the frame, the second meets the index.
    const char* expected =
        "****** Open AVI Movie: %s\n"
        "Lecture du RIFF file header\n"
        "Lecture de la liste des headers AVI\n"
        "Lecture du header AVI\n"
        "dwMicroSecPerFrame 100000\n"
        "dwWidth  = 3\n"
        "dwheight = 2\n"
        "dwTotalFrames = 1\n"
        "dwFlags = 2064\n"
        "dwSuggestedBufferSize = 0\n"
        "Lecture de la liste des streams video et/ou audio\n"
        "Lecture du video/audio stream header strh\n"
        "Stream Type = vids\n"
        "Stream Handler = DIB \n"
        "dwSuggestedBufferSize = 0\n"
        "dwRate  = 10\n"
        "dwScale = 1\n"
        "dwQuality = -1\n"
        "Lecture du video/audio stream format strf\n"
        "biBitCount = 24\n"
        "Video non compressee 24 bits\n"
        "_rate = 10\n"
        "Lecture du video/audio stream header strh\n"
        "Stream Type = auds\n"
        "Stream Handler = \n"
        "dwSuggestedBufferSize = 0\n"
        "dwRate  = 8000\n"
        "dwScale = 1\n"
        "dwQuality = -1\n"
        "Lecture du video/audio stream format strf\n"
        "_waveFormat     = 1\n"
        "nChannels       = 1\n"
        "nSamplesPerSec  = 8000\n"
        "nAvgBytesPerSec = 16000\n"
        "nBlockAlign     = 2\n"
        "wBitsPerSample  = 16\n"
        "cbSize          = 0\n"
        "Lecture de la liste des movies\n"
        "Lecture des donnees audio et/ou video\n"
        "Chunk audio data\n"
        "Chunk video uncompressed data\n"
        "Lecture des donnees audio et/ou video\n"
        "Chunk Index\n";
    char buffer[4096];
    // snprintf cuts at 4096 bytes, so a very long path would make the comparison fail, not
    // overflow the buffer.
    std::snprintf(buffer, sizeof buffer, expected, path.c_str());

    setenv("AVI_DEBUG", "1", 1);
    testing::internal::CaptureStdout();
    {
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        EXPECT_TRUE(Next(reader, 0, nullptr));
        EXPECT_FALSE(Next(reader, 0, nullptr));
    }
    std::string traced = testing::internal::GetCapturedStdout();
    unsetenv("AVI_DEBUG");
    EXPECT_EQ(traced, buffer);

    // The same work with the variable unset, plus extraction and a refused file, so that the paths
    // which would trace most are shown to print nothing.
    testing::internal::CaptureStdout();
    {
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 1);
        EXPECT_TRUE(Next(reader, 0, nullptr));
        // The second file needs its own name because the first movie is still open under
        // "movie.avi". Opening it replaces that movie in the reader, so the next frame must be
        // null.
        EXPECT_EQ(reader.OpenMovie(Write({'x', 'y'}, "junk.avi").c_str(), 0).length(), 0);
        EXPECT_FALSE(Next(reader, 0, nullptr));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The name returned by the extracting OpenMovie was not kept, so the file it left to the
    // caller is found through the directory and removed here.
    for (const std::string& n : TemporaryFiles())
        std::remove((_audioDir + "/" + n).c_str());
}

// Uses "yes" where the test before used "1": the trace doesn't depend on that one value.
TEST_F(AVIReader, NotAnAviIsTraced) {
    setenv("AVI_DEBUG", "yes", 1);
    testing::internal::CaptureStdout();
    {
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(Container("RIFF", "WAVE", {})).c_str(), 0);
        EXPECT_FALSE(Next(reader, 0, nullptr));
    }
    std::string traced = testing::internal::GetCapturedStdout();
    unsetenv("AVI_DEBUG");
    // Looks for the two lines anywhere in the output, since the line before them contains the
    // path. Being adjacent, they also show that nothing more is traced between reading the file
    // header and refusing it.
    EXPECT_NE(traced.find("Lecture du RIFF file header\nNot an AVI file !!!\n"), std::string::npos)
        << traced;
}

}  // namespace
