// The velmmedia program used as a hostile user would: an output named as a
// file the input stands for, a file size limit that the program is not
// protected from. Nothing that the run did not make is replaced, and no
// file of its own is left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

Outcome Velm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELM_TOOL_FILE};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.code = velmtest::Run(argv, &o.out, &o.err);
    return o;
}

// What stands in the folder, each file with its bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Contents(const TempDir& dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& name : velmtest::DirectoryEntries(dir.path()))
        files.emplace_back(name, velmtest::ReadFile(dir.File(name)));
    return files;
}

// A sheet is never written over any still of the series it reads: the one
// named, another, or one under a second name (a hard link).
TEST(VelmmediaHostileUse, ASheetIsNotWrittenOntoAStillOfItsSeries) {
    TempDir dir;
    const Outcome made = Velm({"record", dir.File("shot.jpg"), "--format", "Still Image Capture",
                               "--frames", "4", "--size", "64x48"});
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(velmtest::Run({"ln", dir.File("shot_1.jpg"), dir.File("again.jpg")}), 0);
    const auto before = Contents(dir);
    ASSERT_EQ(before.size(), 5u);
    for (const char* out : {"shot_0.jpg", "shot_2.jpg", "shot_3.jpg", "again.jpg"}) {
        SCOPED_TRACE(out);
        const Outcome o = Velm({"sheet", dir.File("shot_0.jpg"), dir.File(out), "-y"});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("is the input"), std::string::npos) << o.err;
        EXPECT_EQ(Contents(dir), before);
    }
    // Another name is written.
    const Outcome o = Velm({"sheet", dir.File("shot_0.jpg"), dir.File("sheet.jpg")});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(velmtest::FileExists(dir.File("sheet.jpg")));
}

// Past the file size limit the system sends SIGXFSZ, which would end the
// program with its hidden temporary file left; the program takes the
// failed write instead, fails, and removes what it had begun.
TEST(VelmmediaHostileUse, AFileSizeLimitFailsCleanlyWithoutATrap) {
    TempDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"record", dir.File("movie.avi"), "--frames", "200", "--size", "320x240"},
        {"record", dir.File("movie.mkv"), "--frames", "200", "--size", "320x240"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[1]);
        std::vector<std::string> argv{"sh", "-c", "ulimit -f 64; exec \"$0\" \"$@\"",
                                      VELM_TOOL_FILE};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o;
        o.code = velmtest::Run(argv, &o.out, &o.err);
        EXPECT_EQ(o.code, 1) << o.err;
        EXPECT_NE(o.err.find(args[1]), std::string::npos) << o.err;
        // What a failed recording keeps is the movie under its own name,
        // readable; nothing hidden.
        for (const std::string& name : velmtest::DirectoryEntries(dir.path())) {
            EXPECT_NE(name[0], '.') << name;
            EXPECT_EQ(velmtest::Run({"ffprobe", "-v", "error", dir.File(name)}), 0) << name;
            std::remove(dir.File(name).c_str());
        }
    }
}

}  // namespace
