// A program that includes only VELMMediaBase.h: its names stand for the
// numbers the library really takes and answers.
#include "VELMMediaBase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/TestSupport.h"

// The lists are indexed with the format constants themselves, so the test fails as soon as a
// constant and the position of its row drift apart. Positions count from 1: the constant of the
// last row equals the size of the list, as the check behind the loop requires.
TEST(VELMMediaBaseHeader, FormatNamesAreTheRowsOfTheTable) {
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    ASSERT_TRUE(movie);
    const VELListValVELUnicodeString& names = movie->GetAvailableFormats();
    const VELListValVELUnicodeString& suffixes = movie->GetAvailableSuffixes();
    struct Row {
        int index;
        const char* name;
        const char* suffix;
    };
    for (const Row& row : {Row{VELMMediaFormatVFWCodec, "VFW Codec", ".avi"},
                           Row{VELMMediaFormatDirectShow, "DirectShow Filter", ".mpg"},
                           Row{VELMMediaFormatGenericAVI, "Generic AVI", ".avi"},
                           Row{VELMMediaFormatStillImages, "Still Image Capture", ".jpg"}}) {
        EXPECT_STREQ(names[row.index].CastToCharPtr(), row.name) << row.index;
        EXPECT_STREQ(suffixes[row.index].CastToCharPtr(), row.suffix) << row.index;
    }
    // Besides fixing the row count, this catches a row added behind still images, which the loop
    // above would not visit.
    EXPECT_EQ(names.Size(), VELMMediaFormatStillImages);
    EXPECT_EQ(VELMMediaSuccess, VELMMediaMovieServices::kSuccess);
    EXPECT_EQ(VELMMediaFailure, VELMMediaMovieServices::kFailure);
}

// A failure of the built-in writer answers VELMMediaFailure and shows
// VELMMediaErrorBuiltIn in its message.
TEST(VELMMediaBaseHeader, AFailureAnswersTheNamedResultAndErrorNumber) {
    velmtest::TempDir dir;
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    ASSERT_TRUE(movie);
    // The directories below the temporary one do not exist, so creating the movie has to fail.
    const std::string file = dir.path() + "/no/such/dir/take.avi";
    EXPECT_EQ(movie->CreateMovieFile(file.c_str(), VELMMediaFormatGenericAVI), VELMMediaFailure);
    const std::string message = movie->GetLastErrorMsg().CastToCharPtr();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // space after the number keeps a longer number that starts with the same digits from passing.
    EXPECT_EQ(message.rfind("VFW :" + std::to_string(VELMMediaErrorBuiltIn) + " ", 0), 0u)
        << message;
}

TEST(VELMMediaBaseHeader, EveryErrorNumberHasItsOwnWords) {
    std::set<std::string> seen;
    for (int number :
         {VELMMediaErrorNoFormatTable, VELMMediaErrorCreateFile, VELMMediaErrorOpenFile,
          VELMMediaErrorCreateStream, VELMMediaErrorCompressor, VELMMediaErrorStreamFormat,
          VELMMediaErrorWriteFrame, VELMMediaErrorSizeLimit, VELMMediaErrorRender,
          VELMMediaErrorDirectShowBusy, VELMMediaErrorBuiltIn}) {
        const char* words = VELMMediaErrorString(number);
        ASSERT_NE(words, nullptr) << number;
        // The fallback text "unknown error number" is exactly 20 characters long, so a number that
        // only gets the fallback, or the shorter "no error", fails here.
        EXPECT_GT(std::string(words).size(), 20u) << number;
        // insert answers false in second when the text is already in the set, which means that two
        // numbers share their words.
        EXPECT_TRUE(seen.insert(words).second) << number << ": " << words;
        EXPECT_STRNE(words, VELMMediaErrorString(12345)) << number;
    }
    EXPECT_STREQ(VELMMediaErrorString(VELMMediaErrorNone), "no error");
    for (int unknown : {-1, 1, 1002, 1012, 12345})
        EXPECT_STREQ(VELMMediaErrorString(unknown), "unknown error number") << unknown;
}
