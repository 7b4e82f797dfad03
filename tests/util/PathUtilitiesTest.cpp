#include "util/VELMMediaPathUtilities.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Writes a path template with '|' standing for the separator under test.
std::string WithSeparator(const std::string& pattern, char separator) {
    std::string path = pattern;
    for (char& c : path) {
        if (c == '|') {
            c = separator;
        }
    }
    return path;
}

std::string Resize(const std::string& path, int maxLength) {
    const char* result = resizePath(path.c_str(), maxLength);
    return result != nullptr ? std::string(result) : std::string("<null>");
}

std::string Dots(std::size_t n) {
    return std::string(n, '.');
}

// Letters a, b, c, ... so that cut positions show in the result.
std::string Letters(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<char>(first + i % 26);
    }
    return s;
}

struct ResizeCase {
    const char* name;
    std::string pattern;  // '|' is the separator
    int maxLength;
    std::string expected;  // '|' is the separator
};

std::vector<ResizeCase> ResizeCases() {
    // 48 characters, separators at 2, 16, 23, 35 and 39.
    const std::string p48 = "C:|" + Letters(13) + "|" + Letters(6) + "|" + Letters(11) + "|" +
                            Letters(3) + "|" + Letters(8);
    // 58 characters: drive, four-letter directory, 50-character file name.
    const std::string p58 = "C:|dddd|" + Letters(50);
    const std::string noSeparator50 = Letters(50);
    const std::string p39 = "C:|dir|" + Letters(32);
    const std::string p40 = "C:|dir|" + Letters(33);
    // The nearest separator to a third of 40 is the first one (at 9): the
    // head is then the first 13 characters, not "abcdefghi|".
    const std::string firstNearest = Letters(9) + "|" + Letters(23) + "|tail.txt";
    // An absolute name whose only separator within reach is the leading one.
    const std::string absolute = "|" + Letters(45) + "|file.txt";
    // Head and tail overlap and leave no room: the dots still separate them
    // and the result is longer than maxLength.
    const std::string overlap = "|" + Letters(24) + "|" + Letters(14);
    // Ties: separators at 10 and 16 are equally near 13 (the earlier makes
    // the head); tails of 24 and 28 are equally near 26 (the one met first
    // from the end, 24, wins).
    const std::string ties = "C:|" + Letters(7) + "|" + Letters(5) + "|" + Letters(15) + "|" +
                             Letters(3) + "|" + Letters(23);
    // A tail of 29 after a head of 11 makes exactly 40, which does not leave
    // room: the tail of 20 is taken although 29 is nearer to 26.
    const std::string exact =
        "C:|" + Letters(7) + "|" + Letters(20) + "|" + Letters(8) + "|" + Letters(19);
    return {
        {"39 characters unchanged", p39, 40, p39},
        {"40 characters shortened", p40, 40, p40.substr(0, 7) + Dots(7) + p40.substr(14)},
        {"no separator", noSeparator50, 40, noSeparator50.substr(0, 35) + "....."},
        {"48 characters", p48, 40, p48.substr(0, 17) + Dots(10) + p48.substr(35)},
        {"58 characters", p58, 40, p58.substr(0, 8) + Dots(6) + p58.substr(58 - 26)},
        {"ties", ties, 40, ties.substr(0, 11) + Dots(5) + ties.substr(36)},
        {"head and tail exactly maxLength", exact, 40,
         exact.substr(0, 11) + Dots(9) + exact.substr(40)},
        {"first separator nearest", firstNearest, 40,
         firstNearest.substr(0, 13) + Dots(18) + "|tail.txt"},
        {"leading separator only", absolute, 40, absolute.substr(0, 13) + Dots(18) + "|file.txt"},
        {"head and tail overlap", overlap, 40,
         overlap.substr(0, 26) + Dots(12) + overlap.substr(14)},
        // maxLength 1 to 4 without separators: the dots alone, cut to fit.
        {"maxLength 1", Letters(10), 1, "."},
        {"maxLength 4", Letters(10), 4, "...."},
        {"maxLength 5", Letters(10), 5, "....."},
        {"maxLength 6", Letters(10), 6, "a....."},
        {"maxLength 2 with separator", "ab|", 2, ".."},
        // The whole input is used, however long.
        {"10000 characters, no separator", Letters(10000), 40, Letters(35) + "....."},
        {"10000 characters, separators",
         [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) {
                 s += "abcdefghi|";
             }
             return s;
         }(),
         40, "abcdefghi|abc" + Dots(6) + "|abcdefghi|abcdefghi|"},
    };
}

TEST(resizePath, CasesWithEitherSeparator) {
    for (char separator : {'\\', '/'}) {
        for (const ResizeCase& c : ResizeCases()) {
            const std::string path = WithSeparator(c.pattern, separator);
            EXPECT_EQ(Resize(path, c.maxLength), WithSeparator(c.expected, separator))
                << c.name << " with '" << separator << "'";
        }
    }
}

TEST(resizePath, MixedSeparatorsCountAlike) {
    const std::string mixed = "C:\\" + Letters(13) + "/" + Letters(6) + "\\" + Letters(11) + "/" +
                              Letters(3) + "\\" + Letters(8);
    EXPECT_EQ(Resize(mixed, 40), mixed.substr(0, 17) + Dots(10) + mixed.substr(35));
}

TEST(resizePath, UnusableMaxLengthMeans40) {
    const std::string path = "C:\\" + Letters(13) + "\\" + Letters(6) + "\\" + Letters(11) + "\\" +
                             Letters(3) + "\\" + Letters(8);
    const std::string at40 = Resize(path, 40);
    ASSERT_EQ(at40.size(), 40u);
    for (int maxLength : {0, 261, 300, -1, -40, -100000}) {
        EXPECT_EQ(Resize(path, maxLength), at40) << maxLength;
    }
    // 260 is still a usable limit: this path is shorter, so it stays.
    EXPECT_EQ(Resize(path, 260), path);
}

TEST(resizePath, NullAndEmptyGiveNull) {
    EXPECT_EQ(resizePath(nullptr, 40), nullptr);
    EXPECT_EQ(resizePath("", 40), nullptr);
    EXPECT_EQ(resizePath("", 0), nullptr);
}

TEST(resizePath, PreviousResultCanBePassedBack) {
    const std::string path = "C:\\dddd\\" + Letters(50);
    const std::string first = Resize(path, 40);
    const std::string expected = Resize(first, 20);
    const char* again = resizePath(resizePath(path.c_str(), 40), 20);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), expected);
}

// --- VELGetValidDirectory -------------------------------------------------

TEST(VELGetValidDirectory, CasesWithEitherSeparator) {
    struct Case {
        const char* name;
        std::string pattern;
        std::string expected;  // '|' is the separator under test, '/' is appended
    };
    const std::vector<Case> cases = {
        {"ends with separator", "C:|movies|", "C:|movies|"},
        {"drive letter", "C:", "C:/"},
        {"directory name", "C:|movies", "C:|movies/"},
        {"one character", "x", "x"},
        {"empty", "", ""},
        {"300 letters", std::string(300, 'a'), std::string(260, 'a') + "/"},
        {"separator at the cut", std::string(259, 'a') + "|" + std::string(40, 'b'),
         std::string(259, 'a') + "|"},
        {"10000 letters", std::string(10000, 'q'), std::string(260, 'q') + "/"},
    };
    for (char separator : {'\\', '/'}) {
        for (const Case& c : cases) {
            const std::string directory = WithSeparator(c.pattern, separator);
            const char* result = VELGetValidDirectory(directory.c_str());
            ASSERT_NE(result, nullptr) << c.name;
            EXPECT_EQ(std::string(result), WithSeparator(c.expected, separator))
                << c.name << " with '" << separator << "'";
        }
    }
}

TEST(VELGetValidDirectory, NullGivesNullAndOwnResultIsStable) {
    EXPECT_EQ(VELGetValidDirectory(nullptr), nullptr);
    char* first = VELGetValidDirectory("/var/movies");
    ASSERT_STREQ(first, "/var/movies/");
    EXPECT_STREQ(VELGetValidDirectory(first), "/var/movies/");
}

// --- Threads ----------------------------------------------------------------

TEST(PathResults, EachThreadKeepsItsOwnResults) {
    // A result stays what it was while other threads call the same
    // functions with other input.
    const char* valid = VELGetValidDirectory("/main/thread");
    const char* resized = resizePath(("/main/" + std::string(80, 'm')).c_str(), 30);
    ASSERT_NE(resized, nullptr);
    const std::string resizedBefore = resized;
    const char* current = VELGetCurrentDirectory();
    const std::string currentBefore = current;

    constexpr int kThreads = 4;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&wrong, t] {
            const std::string mine = "/thread/" + std::to_string(t);
            const std::string longPath = mine + "/" + std::string(100, static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i) {
                const char* directory = VELGetValidDirectory(mine.c_str());
                const char* shortened = resizePath(longPath.c_str(), 30);
                const char* cwd = VELGetCurrentDirectory();
                wrong[t] += std::string(directory) != mine + "/";
                wrong[t] +=
                    shortened == nullptr ||
                    std::string(shortened).find(static_cast<char>('a' + t)) == std::string::npos;
                wrong[t] += cwd == nullptr || cwd[0] != '/';
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_STREQ(valid, "/main/thread/");
    EXPECT_EQ(std::string(resized), resizedBefore);
    EXPECT_EQ(std::string(current), currentBefore);
}

// --- VELGetCurrentDirectory -----------------------------------------------

// Puts the process back where it was when the test is done.
class CurrentDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override { _saved = fs::current_path(); }
    void TearDown() override { fs::current_path(_saved); }

  private:
    fs::path _saved;
};

TEST_F(CurrentDirectoryTest, ShorterDirectoryLeavesNothingOfTheLongerOne) {
    velmtest::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const fs::path base = fs::canonical(temp.path());
    // Well past 260 characters and the first guess of the buffer size.
    fs::path deep = base;
    for (int i = 0; i < 6; ++i) {
        deep /= std::string(200, static_cast<char>('a' + i));
    }
    fs::create_directories(deep);

    fs::current_path(deep);
    const std::string longResult = VELGetCurrentDirectory();
    EXPECT_EQ(longResult, deep.string() + "/");
    EXPECT_GT(longResult.size(), 1200u);

    fs::current_path(base);
    const char* shortResult = VELGetCurrentDirectory();
    EXPECT_STREQ(shortResult, (base.string() + "/").c_str());
}

TEST_F(CurrentDirectoryTest, RootGetsNoSecondSeparator) {
    fs::current_path("/");
    EXPECT_STREQ(VELGetCurrentDirectory(), "/");
}

TEST_F(CurrentDirectoryTest, RemovedDirectoryGivesEmptyText) {
    velmtest::TempDir temp;
    const fs::path gone = fs::path(temp.path()) / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    fs::remove(gone);
    const char* result = VELGetCurrentDirectory();
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "");
}

// --- GetTimeInMilliSeconds ------------------------------------------------

std::uint32_t WallClockMs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TEST(GetTimeInMilliSeconds, IsTheWallClockInMillisecondsModulo2To32) {
    const std::uint32_t before = WallClockMs();
    const std::uint32_t value = static_cast<std::uint32_t>(GetTimeInMilliSeconds());
    const std::uint32_t after = WallClockMs();
    // Unsigned differences stay right across the wrap at 2^32.
    EXPECT_LE(value - before, after - before);
}

}  // namespace
