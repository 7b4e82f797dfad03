// The installable compressors: which codes are found, what they say of
// themselves and which formats they take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELString.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace platformtest;

namespace {

// Goes through VELUnicodeString so that the char16_t text in ICINFO can be compared with plain
// char strings. No length is passed, so the text has to end in a zero character.
std::string Utf8(const char16_t* text) {
    VELUnicodeString s;
    s.BuildFromWChar(text);
    return s.str();
}

// Reads exactly four characters and keeps their case, so "cvid" and "CVID" are two different
// codes. The first character lands in the lowest byte: "MJPG" becomes 0x47504A4D.
uint32_t Code(const char* text) {
    return mmioFOURCC(text[0], text[1], text[2], text[3]);
}

class Compressors : public ::testing::Test {
  protected:
    // Injected faults are static state shared by the whole test program. Resetting on both sides
    // of a test keeps an unused one-shot fault, for instance after an ASSERT that left early, from
    // hitting the next test.
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }
};

TEST_F(Compressors, CodesFoundThroughTheAviTagTable) {
    struct Case {
        const char* code;
        const char* encoder;  // FFmpeg encoder expected behind it
    } cases[] = {{"MJPG", "mjpeg"},     {"XVID", "mpeg4"},   {"FMP4", "mpeg4"},
                 {"MP42", "msmpeg4v2"}, {"cvid", "cinepak"}, {"CVID", "cinepak"},
                 {"HFYU", "huffyuv"},   {"FFV1", "ffv1"}};
    for (const Case& c : cases) {
        // A zero size leaves the picture size open, so the lookup does not depend on which sizes
        // an encoder accepts.
        const BITMAPINFOHEADER in = Rgb24Header(0, 0);
        HIC hic = ICLocate(ICTYPE_VIDEO, Code(c.code), &in, nullptr, ICMODE_COMPRESS);
        ASSERT_NE(hic, nullptr) << c.code;
        ICINFO info;
        // The 0xAB pattern exposes fields that ICGetInfo leaves unwritten; an untouched dwSize
        // would read 0xABABABAB.
        std::memset(&info, 0xAB, sizeof(info));
        // Success is reported as a byte count, not as ICERR_OK. The 568 bytes are six 32-bit
        // fields (24) plus 16 + 128 + 128 UTF-16 characters (544).
        EXPECT_EQ(ICGetInfo(hic, &info, sizeof(info)), static_cast<intptr_t>(sizeof(ICINFO)));
        EXPECT_EQ(info.dwSize, 568u);
        EXPECT_EQ(info.fccType, ICTYPE_VIDEO);
        // The code asked for comes back unchanged even where encoders are shared: XVID and FMP4
        // both lead to mpeg4, yet each reports its own code.
        EXPECT_EQ(info.fccHandler, Code(c.code));
        // The expected description is read from the linked FFmpeg itself, so the test does not
        // depend on the wording of one FFmpeg version.
        const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(Utf8(info.szDescription), codec->long_name) << c.code;
        EXPECT_EQ(Utf8(info.szName), c.encoder);
        EXPECT_EQ(ICClose(hic), ICERR_OK);
    }
}

TEST_F(Compressors, H264WhenTheEncoderExists) {
    HIC hic = ICOpen(ICTYPE_VIDEO, Code("H264"), ICMODE_QUERY);
    // libx264 is an optional part of FFmpeg, so both outcomes are valid, but they have to agree:
    // without the encoder the code must not open.
    if (!avcodec_find_encoder_by_name("libx264")) {
        EXPECT_EQ(hic, nullptr);
        return;
    }
    ASSERT_NE(hic, nullptr);
    ICINFO info;
    ICGetInfo(hic, &info, sizeof(info));
    EXPECT_NE(Utf8(info.szDescription).find("H.264"), std::string::npos);
    ICClose(hic);
}

TEST_F(Compressors, CodesWithoutEncoderAreNotFound) {
    // IV50 (Indeo 5) and MPG4 (MS MPEG-4 v1) decode in FFmpeg but do not
    // encode; ZZZZ is no code at all.
    for (const char* code : {"IV50", "MPG4", "ZZZZ"}) {
        // Opening by code and locating without a format are separate entry points, and both have
        // to refuse the code.
        EXPECT_EQ(ICOpen(ICTYPE_VIDEO, Code(code), ICMODE_QUERY), nullptr) << code;
        EXPECT_EQ(ICLocate(ICTYPE_VIDEO, Code(code), nullptr, nullptr, ICMODE_COMPRESS), nullptr)
            << code;
    }
    // Only compressors: no decompressors and no other types.
    EXPECT_EQ(ICOpen(ICTYPE_VIDEO, Code("MJPG"), ICMODE_DECOMPRESS), nullptr);
    EXPECT_EQ(ICOpen(Code("audc"), Code("MJPG"), ICMODE_QUERY), nullptr);
}

TEST_F(Compressors, UncompressedIsAlwaysThere) {
    HIC hic = ICOpen(ICTYPE_VIDEO, VEL_FOURCC_DIB, ICMODE_QUERY);
    ASSERT_NE(hic, nullptr);
    ICINFO info;
    ICGetInfo(hic, &info, sizeof(info));
    EXPECT_EQ(info.fccHandler, VEL_FOURCC_DIB);
    EXPECT_EQ(Utf8(info.szDescription), "Full Frames (Uncompressed)");
    ICClose(hic);
}

TEST_F(Compressors, CompressQueryChecksTheInputFormat) {
    HIC hic = ICOpen(ICTYPE_VIDEO, Code("FMP4"), ICMODE_QUERY);
    ASSERT_NE(hic, nullptr);
    // The refused cases each change one property of the accepted 320x240, 24-bit BI_RGB header:
    // depth, compression or width. The negative height is a top-down DIB and is accepted.
    struct Case {
        int width;
        int height;
        uint16_t bits;
        uint32_t compression;
        intptr_t expected;
    } cases[] = {{0, 0, 24, BI_RGB, ICERR_OK},  // any size
                 {320, 240, 24, BI_RGB, ICERR_OK},
                 {320, -240, 24, BI_RGB, ICERR_OK},
                 {320, 240, 16, BI_RGB, ICERR_BADFORMAT},
                 {320, 240, 24, Code("MJPG"), ICERR_BADFORMAT},
                 {100000, 240, 24, BI_RGB, ICERR_BADFORMAT}};
    for (const Case& c : cases) {
        BITMAPINFOHEADER in = Rgb24Header(c.width, c.height);
        in.biBitCount = c.bits;
        in.biCompression = c.compression;
        EXPECT_EQ(ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<uintptr_t>(&in), 0),
                  c.expected)
            << c.width << "x" << c.height << " " << c.bits;
    }
    // A missing header is answered like a bad one. The null handle two lines below comes with a
    // null header too and still gives ICERR_BADHANDLE, so the handle is judged first.
    EXPECT_EQ(ICSendMessage(hic, ICM_COMPRESS_QUERY, 0, 0), ICERR_BADFORMAT);
    EXPECT_EQ(ICSendMessage(hic, ICM_COMPRESS_GET_SIZE, 0, 0), ICERR_UNSUPPORTED);
    EXPECT_EQ(ICSendMessage(nullptr, ICM_COMPRESS_QUERY, 0, 0), ICERR_BADHANDLE);
    EXPECT_EQ(ICClose(hic), ICERR_OK);
    EXPECT_EQ(ICClose(nullptr), ICERR_BADHANDLE);
}

// H.261 takes only its two picture sizes: ICLocate with a real size asks
// the encoder.
TEST_F(Compressors, LocateWithASizeAsksTheEncoder) {
    if (!avcodec_find_encoder_by_name("h261"))
        GTEST_SKIP() << "no H.261 encoder";
    // 352x288 is CIF, one of the two H.261 sizes; the other is QCIF, 176x144. The 300x200 header
    // matches neither, so the same code is then not found.
    const BITMAPINFOHEADER cif = Rgb24Header(352, 288);
    const BITMAPINFOHEADER odd = Rgb24Header(300, 200);
    HIC hic = ICLocate(ICTYPE_VIDEO, Code("H261"), &cif, nullptr, ICMODE_COMPRESS);
    EXPECT_NE(hic, nullptr);
    ICClose(hic);
    EXPECT_EQ(ICLocate(ICTYPE_VIDEO, Code("H261"), &odd, nullptr, ICMODE_COMPRESS), nullptr);
}

TEST_F(Compressors, EnumerationListsEveryCompressorOnce) {
    std::vector<uint32_t> codes;
    ICINFO info;
    // Indexes run from 0 without gaps, and the first one past the end makes ICInfo return 0, which
    // ends the loop.
    for (uint32_t i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        codes.push_back(info.fccHandler);
        // Each one listed can be opened by its code.
        HIC hic = ICOpen(ICTYPE_VIDEO, info.fccHandler, ICMODE_QUERY);
        EXPECT_NE(hic, nullptr) << std::hex << info.fccHandler;
        ICClose(hic);
    }
    // This has to be an ASSERT: codes[0] is read next, which an empty list would not allow.
    ASSERT_GT(codes.size(), 5u);
    // The uncompressed entry has a fixed place at the head of the list, ahead of the FFmpeg codes.
    EXPECT_EQ(codes[0], VEL_FOURCC_DIB);
    auto has = [&codes](const char* c) {
        for (uint32_t code : codes)
            if (code == Code(c))
                return true;
        return false;
    };
    EXPECT_TRUE(has("MJPG"));
    EXPECT_TRUE(has("FMP4"));
    EXPECT_TRUE(has("MP42"));
    // Compares each pair once. A code listed twice would show up here, even if both entries opened
    // correctly above.
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = i + 1; j < codes.size(); ++j)
            EXPECT_NE(codes[i], codes[j]);
    EXPECT_EQ(ICInfo(Code("audc"), 0, &info), 0);
}

TEST_F(Compressors, CallsCanBeMadeToFail) {
    // For calls that return a handle, the fault value 0 arrives as a null pointer.
    VELPlatformFaults::SetOnce("ICLocate", 0);
    EXPECT_EQ(ICLocate(ICTYPE_VIDEO, Code("MJPG"), nullptr, nullptr, ICMODE_COMPRESS), nullptr);
    VELPlatformFaults::SetOnce("ICOpen", 0);
    EXPECT_EQ(ICOpen(ICTYPE_VIDEO, Code("MJPG"), ICMODE_QUERY), nullptr);
    // The same call as above now succeeds, which shows that SetOnce is used up by a single call.
    HIC hic = ICOpen(ICTYPE_VIDEO, Code("MJPG"), ICMODE_QUERY);
    ASSERT_NE(hic, nullptr);
    ICINFO info;
    // Here 0 means failure, since a successful ICGetInfo returns the size it wrote.
    VELPlatformFaults::SetOnce("ICGetInfo", 0);
    EXPECT_EQ(ICGetInfo(hic, &info, sizeof(info)), 0);
    // The same query is sent twice below. Only the first gets the injected result, so the refusal
    // comes from the fault and not from the header.
    VELPlatformFaults::SetOnce("ICSendMessage", ICERR_BADFORMAT);
    const BITMAPINFOHEADER in = Rgb24Header(0, 0);
    EXPECT_EQ(ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<uintptr_t>(&in), 0),
              ICERR_BADFORMAT);
    EXPECT_EQ(ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<uintptr_t>(&in), 0),
              ICERR_OK);
    EXPECT_EQ(ICClose(hic), ICERR_OK);
}

// The dialog's choice comes from the installed chooser.
int ChooseMjpeg(void*, uint32_t flags, const void*, void*, COMPVARS* pc, const char* title) {
    // Checks that the arguments arrive unchanged: the callers pass 3, which is the keyframe and
    // data rate flags combined. A mismatch returns 0, and the test's second call would then fail.
    if (flags != (ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE) ||
        std::string(title) != "Choose Compressor")
        return 0;
    // The choice is handed back through the caller's COMPVARS; the return value 1 only says that
    // one was made.
    pc->fccType = ICTYPE_VIDEO;
    pc->fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
    return 1;
}

TEST_F(Compressors, CompressorDialogAsksTheInstalledChooser) {
    COMPVARS cv;
    std::memset(&cv, 0, sizeof(cv));
    cv.cbSize = sizeof(cv);
    const BITMAPINFOHEADER in = Rgb24Header(0, 0);
    // With no chooser installed the dialog behaves as if nothing was chosen and returns 0.
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &in, nullptr, &cv, "Choose Compressor"), 0);
    VELSetCompressorChooser(ChooseMjpeg);
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &in, nullptr, &cv, "Choose Compressor"), 1);
    EXPECT_EQ(cv.fccHandler, mmioFOURCC('M', 'J', 'P', 'G'));
    // The chooser outlives the test unless it is taken out. Left in place, it would break the
    // expectation of 0 above when the tests are repeated in one process.
    VELSetCompressorChooser(nullptr);
}

}  // namespace
