/*
 * Checks the host layer: path splitting, temporary directory, environment, operating system
 * family, file deletion, the abend log line, the main record pointer and reference-counted
 * objects. Several tests change state that belongs to the whole process, namely environment
 * variables, the operating system family and the installed record, and put it back before they end
 * so that later tests start from the same point. Output buffers are filled with a known non-zero
 * pattern first, so a result that was not written shows up as a failure.
 */
#include "host/VELSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/VELBaseUnknown.h"
#include "host/VELRecord.h"
#include "host/VELTestSeams.h"
#include "support/TestSupport.h"

namespace {

// Restores an environment variable to what it was when the object was made.
class EnvGuard {
  public:
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // the variable is changed.
    explicit EnvGuard(const char* name) : _name(name) {
        const char* value = std::getenv(name);
        // Kept apart from the value because a variable set to an empty string must be restored as
        // empty, not removed.
        _wasSet = value != nullptr;
        if (value)
            _value = value;
    }
    ~EnvGuard() {
        if (_wasSet)
            setenv(_name.c_str(), _value.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    // A copy would restore the variable a second time, at the end of its own lifetime.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string _name;
    std::string _value;
    bool _wasSet = false;
};

}  // namespace

TEST(VELSplitPath, SplitsAtTheLastSeparatorOfEitherKind) {
    struct Case {
        const char* path;
        const char* directory;
        const char* file;
    };
    const std::vector<Case> cases = {
        {"/movies/take/frame.jpg", "/movies/take/", "frame.jpg"},
        {"C:\\movies\\take.avi", "C:\\movies\\", "take.avi"},
        {"mixed/dir\\name.avi", "mixed/dir\\", "name.avi"},
        {"mixed\\dir/name.avi", "mixed\\dir/", "name.avi"},
        {"take.avi", "", "take.avi"},
        {"movies/", "movies/", ""},
        {"/", "/", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        char directory[VEL_SPLIT_PATH_BUFFER];
        char file[VEL_SPLIT_PATH_BUFFER];
        // With the fill, an empty part passes only if the function writes a terminator: for
        // "take.avi" the directory must become "", not stay a run of x.
        std::memset(directory, 'x', sizeof directory);
        std::memset(file, 'x', sizeof file);
        VELSplitPath(c.path, directory, file);
        EXPECT_STREQ(directory, c.directory) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
    }
}

TEST(VELSplitPath, LongPartsAreCutToTheBuffers) {
    // Both parts exceed the buffer. The directory would need 300 characters plus the separator and
    // the name 400, so each is cut to 255 characters and a terminator, and the directory loses its
    // separator too.
    const std::string dir(300, 'd');
    const std::string name(400, 'n');
    const std::string path = dir + "/" + name;
    // Canaries after the 256 bytes the function may write.
    std::vector<char> directory(VEL_SPLIT_PATH_BUFFER + 16, '#');
    std::vector<char> file(VEL_SPLIT_PATH_BUFFER + 16, '#');
    VELSplitPath(path.c_str(), directory.data(), file.data());
    EXPECT_EQ(std::string(directory.data()), dir.substr(0, VEL_SPLIT_PATH_BUFFER - 1));
    EXPECT_EQ(std::string(file.data()), name.substr(0, VEL_SPLIT_PATH_BUFFER - 1));
    for (size_t i = VEL_SPLIT_PATH_BUFFER; i < directory.size(); ++i) {
        EXPECT_EQ(directory[i], '#') << i;
        EXPECT_EQ(file[i], '#') << i;
    }
    // Null arguments are tolerated.
    char only[VEL_SPLIT_PATH_BUFFER];
    // Either output may be left out on its own; a null path still sets the remaining output to an
    // empty string.
    VELSplitPath("a/b", nullptr, only);
    EXPECT_STREQ(only, "b");
    VELSplitPath(nullptr, only, nullptr);
    EXPECT_STREQ(only, "");
}

TEST(VELGetTempDirectory, EndsWithASeparatorWhateverTMPDIRHolds) {
    EnvGuard guard("TMPDIR");
    struct Case {
        const char* value;  // null: unset
        const char* expected;
    };
    // An empty TMPDIR gives the same fallback as an unset one, and a closing backslash counts as a
    // separator, so no slash is added after it.
    const std::vector<Case> cases = {
        {"/var/tmp", "/var/tmp/"},    {"/var/tmp/", "/var/tmp/"},
        {"C:\\Temp\\", "C:\\Temp\\"}, {"", "/tmp/"},
        {nullptr, "/tmp/"},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("TMPDIR", c.value, 1);
        else
            unsetenv("TMPDIR");
        EXPECT_STREQ(VELGetTempDirectory().CastToCharPtr(), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}

TEST(VELGetEnv, ValueOrNull) {
    const char* name = "VELM_SYSTEM_TEST_VARIABLE";
    EnvGuard guard(name);
    setenv(name, "on", 1);
    ASSERT_NE(VELGetEnv(name), nullptr);
    EXPECT_STREQ(VELGetEnv(name), "on");
    // Set but empty must stay distinct from unset: the first gives a pointer to "", the second
    // null.
    setenv(name, "", 1);
    ASSERT_NE(VELGetEnv(name), nullptr);
    EXPECT_STREQ(VELGetEnv(name), "");
    unsetenv(name);
    EXPECT_EQ(VELGetEnv(name), nullptr);
    EXPECT_EQ(VELGetEnv(nullptr), nullptr);
}

TEST(VELGetOperatingSystem, UnixFamilyUnlessATestChoosesAnother) {
    VELOperatingSystem os;
    // No byte starts as zero, so a zero in the last place of name proves that the call wrote it,
    // and strlen below cannot run past the array.
    std::memset(&os, 0xAB, sizeof os);
    VELGetOperatingSystem(&os);
    EXPECT_EQ(os.family, 0);
    EXPECT_EQ(os.name[sizeof os.name - 1], '\0');
    EXPECT_GT(std::strlen(os.name), 0u);

    VELSetOperatingSystemFamily(2);
    VELGetOperatingSystem(&os);
    EXPECT_EQ(os.family, 2);
    // The chosen family stays in force after the call, so it is set back to 0 for the tests that
    // follow.
    VELSetOperatingSystemFamily(0);
    VELGetOperatingSystem(&os);
    EXPECT_EQ(os.family, 0);
    VELGetOperatingSystem(nullptr);  // tolerated
}

TEST(VELDeleteFile, RemovesTheFile) {
    velmtest::TempDir dir;
    const std::string path = dir.File("doomed.bin");
    ASSERT_TRUE(velmtest::WriteFile(path, {1, 2, 3}));
    EXPECT_EQ(VELDeleteFile(path.c_str()), 0);
    EXPECT_FALSE(velmtest::FileExists(path));
    // The file is already gone, so a second deletion must report failure with a non-zero result.
    EXPECT_NE(VELDeleteFile(path.c_str()), 0);
    EXPECT_NE(VELDeleteFile(nullptr), 0);
}

TEST(VELSysLogAbend, WritesExactlyOneLineToStandardError) {
    for (const char* message :
         std::vector<const char*>{"codec lost", "first\nsecond\r\nthird\n", "", nullptr}) {
        // Both streams are captured, since the message must reach standard error and leave
        // standard output empty.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        VELSysLogAbend(message);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        const std::string shown = message ? message : "(null)";
        EXPECT_EQ(out, "") << shown;
        // This has to stop the test on failure, because back() on an empty string is undefined.
        ASSERT_FALSE(err.empty()) << shown;
        // The second message holds three line breaks of its own; they must not reach the output,
        // where the only newline is the closing one.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown;
        EXPECT_EQ(err.back(), '\n') << shown;
        EXPECT_EQ(err.find('\r'), std::string::npos) << shown;
        // A message with line breaks can't be found unchanged in the output, so its words are
        // looked up one by one. The null message skips both content checks.
        if (message && std::strstr(message, "second")) {
            EXPECT_NE(err.find("first"), std::string::npos);
            EXPECT_NE(err.find("second"), std::string::npos);
            EXPECT_NE(err.find("third"), std::string::npos);
        } else if (message) {
            EXPECT_NE(err.find(message), std::string::npos);
        }
    }
}

TEST(VELRecord, NoneUntilOneIsInstalled) {
    ASSERT_EQ(VELRecord::GetMain(), nullptr);
    VELRecord capture(VELRecord::Capture);
    VELRecord::SetMain(&capture);
    ASSERT_EQ(VELRecord::GetMain(), &capture);
    EXPECT_EQ(VELRecord::GetMain()->IsCapture(), 1);
    EXPECT_EQ(VELRecord::GetMain()->IsReplay(), 0);
    // SetMain keeps the address, not a copy, so a mode change on the local object is visible
    // through GetMain.
    capture.SetMode(VELRecord::Replay);
    EXPECT_EQ(VELRecord::GetMain()->IsCapture(), 0);
    EXPECT_EQ(VELRecord::GetMain()->IsReplay(), 1);
    VELRecord idle;
    EXPECT_EQ(idle.IsCapture(), 0);
    EXPECT_EQ(idle.IsReplay(), 0);
    // The installed record is a local variable, so the pointer must be cleared before it goes out
    // of scope.
    VELRecord::SetMain(nullptr);
    EXPECT_EQ(VELRecord::GetMain(), nullptr);
}

namespace {

// A framework class that reports its destruction.
class Probe : public VELBaseUnknown {
  public:
    // The counter is borrowed and must outlive the object, since the destructor writes to it.
    explicit Probe(int* destroyed) : _destroyed(destroyed) {}
    ~Probe() override { ++*_destroyed; }
    static const VELMetaObject _metaObject;
    // Overridden so that class queries made through a base pointer see Probe's own entry.
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

  private:
    int* _destroyed;
};
// The link to the parent's entry is what ties Probe to its base class for IsAKindOf.
const VELMetaObject Probe::_metaObject = {"Probe", &VELBaseUnknown::_metaObject};

}  // namespace

TEST(VELBaseUnknown, ReleaseToZeroDestroysThroughTheVirtualDestructor) {
    int destroyed = 0;
    VELBaseUnknown* object = new Probe(&destroyed);
    ASSERT_NE(object, nullptr);
    // A new object starts with one reference, held by its creator. The count then goes 1, 2, 1, 0,
    // and only the last step destroys it.
    EXPECT_EQ(object->GetRefCount(), 1u);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0u);
    // The object no longer exists here, so the check reads the counter outside it.
    EXPECT_EQ(destroyed, 1);
}

TEST(VELBaseUnknown, ClassNamesAndInterfaceQueries) {
    int destroyed = 0;
    Probe* probe = new Probe(&destroyed);
    EXPECT_EQ(probe->IsA("Probe"), 1);
    // IsA matches the exact class only, whereas IsAKindOf below also accepts the base class.
    EXPECT_EQ(probe->IsA("VELBaseUnknown"), 0);
    EXPECT_EQ(probe->IsAKindOf("Probe"), 1);
    EXPECT_EQ(probe->IsAKindOf("VELBaseUnknown"), 1);
    EXPECT_EQ(probe->IsAKindOf("VELPixelImage"), 0);
    EXPECT_EQ(probe->IsA(nullptr), 0);
    EXPECT_EQ(probe->IsAKindOf(nullptr), 0);

    void* found = nullptr;
    EXPECT_EQ(probe->QueryInterface("VELBaseUnknown", &found), VEL_S_OK);
    EXPECT_EQ(found, probe);
    EXPECT_EQ(probe->GetRefCount(), 2u);  // the query hands out a reference
    // Gives back the reference from the query, which leaves the count at 1 for the check after the
    // failed query.
    static_cast<VELBaseUnknown*>(found)->Release();
    // Starts from a non-null pointer, so the test shows that a failed query clears the output and
    // adds no reference.
    found = probe;
    EXPECT_EQ(probe->QueryInterface("Other", &found), VEL_E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(probe->GetRefCount(), 1u);

    // Lives on the stack and ends with its scope, so it must not be released down to zero, which
    // would delete it.
    VELBaseUnknown plain;
    EXPECT_EQ(plain.IsA("VELBaseUnknown"), 1);
    EXPECT_EQ(probe->IsEqual(probe), 1);
    EXPECT_EQ(probe->IsEqual(&plain), 0);
    probe->Release();
    EXPECT_EQ(destroyed, 1);
}
