// The shared library exports what callers use and nothing of its platform
// stand-ins or helpers.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

// Runs nm on the built shared library and compares the names it reports with lists of names that
// must or must not be there. DynamicSymbols gives the exported symbols as one text for substring
// searches, while SymbolNames splits nm's output into single mangled names for the classifiers
// InStandardNamespace and NamesFFmpegType. The tests share no state and run nm again for each
// query. Absence checks would also pass on empty output, so a failed nm run is reported as a test
// failure, and the broader sweeps first make sure that there are names to look at.
extern "C" int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase();

namespace {

std::string DynamicSymbols(bool demangle) {
    std::vector<std::string> argv = {"nm", "-D", "--defined-only"};
    if (demangle)
        argv.push_back("-C");
    argv.push_back(VELM_LIBRARY_FILE);
    std::string out;
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so cannot stand in
    // a function that returns a string. The failure is still recorded, and the caller carries on
    // with whatever text was read.
    EXPECT_EQ(velmtest::Run(argv, &out), 0) << "nm failed on " << VELM_LIBRARY_FILE;
    return out;
}

// The mangled names of the defined dynamic symbols (or of the whole symbol
// table with dynamicOnly false), one per entry.
std::vector<std::string> SymbolNames(bool dynamicOnly) {
    // Without -D, nm reads the full symbol table, which also holds functions that are linked in
    // but not exported. That is how NoTestHooks can tell "not exported" from "not contained".
    std::vector<std::string> argv = {"nm", "--defined-only"};
    if (dynamicOnly)
        argv.push_back("-D");
    argv.push_back(VELM_LIBRARY_FILE);
    std::string out;
    EXPECT_EQ(velmtest::Run(argv, &out), 0) << "nm failed on " << VELM_LIBRARY_FILE;
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line reads like "0000000000001139 T RGBA2BGR", so the name is what follows the last
        // space. This holds because the names are left mangled here: a demangled "Play(VELString
        // const&)" has spaces of its own and would be cut to "const&)".
        const size_t space = line.rfind(' ');
        if (space != std::string::npos && space + 1 < line.size())
            names.push_back(line.substr(space + 1));
    }
    return names;
}

// Names that do not demangle, such as the plain C name "RGBA2BGR", come back unchanged, so callers
// can pass each symbol without sorting them first.
std::string Demangle(const std::string& mangled) {
    int status = 0;
    char* text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text ? text : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free, after the text
    // has been copied. On failure the pointer is null, which free accepts.
    std::free(text);
    return result;
}

// Whether a mangled name belongs to the standard library's namespaces (a
// member, a function, a static, its type information, vtable or guard):
// what a compiler exports by itself when the library instantiates a
// standard template.
bool InStandardNamespace(const std::string& mangled) {
    if (mangled.compare(0, 2, "_Z") != 0)
        return false;
    std::string rest = mangled.substr(2);
    // At most one marker is taken off, so that what remains starts with the entity itself:
    // "_ZTVSt23_Sp_counted_ptr_inplace..." becomes "TVSt23_..." and then "St23_...". The
    // comparison is case sensitive, which keeps "TV" (a vtable) apart from "Tv" (a thunk).
    for (const char* special : {"TI", "TS", "TV", "TT", "GV", "Z", "Th", "Tv"}) {
        if (rest.compare(0, std::strlen(special), special) == 0) {
            rest = rest.substr(std::strlen(special));
            break;
        }
    }
    // A thunk's own offset comes first ("n16_").
    const size_t underscore = rest.find('_');
    // For "_ZThn16_NSt..." the loop above leaves "n16_NSt...", and cutting after the first
    // underscore leaves "NSt...".
    if (!rest.empty() && (rest[0] == 'n' || rest[0] == 'v') && underscore != std::string::npos)
        rest = rest.substr(underscore + 1);
    // Matching at the start asks who owns the symbol, not what it mentions. A standard function
    // with one of the library's types as template argument still counts, while a library function
    // taking a std type does not. The K forms are const member functions, and the 9 is the length
    // of "__gnu_cxx".
    for (const char* prefix : {"St", "NSt", "NKSt", "N9__gnu_cxx", "NK9__gnu_cxx", "9__gnu_cxx"}) {
        if (rest.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

// A type of FFmpeg's (AVFrame, AVCodecID, SwsContext, ...) named in a
// demangled symbol: "AV", a capital and a small letter, or "Sws" and a
// capital, at the start of a name.
bool NamesFFmpegType(const std::string& demangled) {
    // The character functions are undefined for negative values, so each char goes through
    // unsigned char first. The underscore counts as part of a name, as in an identifier.
    const auto inName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    const auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < demangled.size(); ++i) {
        // A match must start a name. In "VELMMediaAVIGenerator" the "AV" follows a letter and is
        // passed over; in "Scale(AVFrame*)" it follows a parenthesis and is looked at.
        if (i > 0 && inName(demangled[i - 1]))
            continue;
        // The string ends in a NUL, so each look stops at its end.
        const char* p = demangled.c_str() + i;
        // The small letter in fourth place separates "AVFrame" (F, r) from "AVIFileOpenW" (I, F),
        // which belongs to another interface.
        if (std::strncmp(p, "AV", 2) == 0 && upper(p[2]) && lower(p[3]))
            return true;
        if (std::strncmp(p, "Sws", 3) == 0 && upper(p[3]))
            return true;
    }
    return false;
}

// Tries both classifiers on fixed names with known answers. Without this, a classifier that always
// said no would let the sweep over the real library pass unnoticed.
TEST(VELMMediaBaseExports, SymbolClassifiersTellStandardAndFFmpegNames) {
    struct Case {
        const char* mangled;
        bool standard;
        bool ffmpeg;
    };
    const Case cases[] = {
        // std::vector<AVCodecID>::_M_realloc_insert<AVCodecID const&>(...)
        {"_ZNSt6vectorI9AVCodecIDSaIS0_EE17_M_realloc_insertIJRKS0_EEEvN9__gnu_cxx17__normal_"
         "iteratorIPS0_S2_EEDpOT_",
         true, true},
        {"_ZSt16__do_uninit_copyIPK16VELUnicodeStringPS0_ET0_T_S5_S4_", true, false},
        {"_ZTISt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE", true, false},
        {"_ZTVSt23_Sp_counted_ptr_inplaceIiSaIvELN9__gnu_cxx12_Lock_policyE2EE", true, false},
        {"_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv", true, false},
        {"_ZN22VELMMediaMovieServicesC1Ev", false, false},
        {"_ZN21VELMMediaAVIGenerator8AddFrameEPKhiiii", false, false},
        {"_ZTV21VELMMediaMovieCoreLib", false, false},
        {"_Z20GetExtensionFromFileRK9VELString", false, false},
        {"_Z5ScaleP7AVFrame", false, true},
        {"_Z4FreeP10SwsContext", false, true},
        {"RGBA2BGR", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InStandardNamespace(c.mangled), c.standard) << c.mangled;
        EXPECT_EQ(NamesFFmpegType(Demangle(c.mangled)), c.ffmpeg) << Demangle(c.mangled);
    }
}

TEST(VELMMediaBaseExports, NoStandardTemplateInstantiationsNorFFmpegTypes) {
    const std::vector<std::string> names = SymbolNames(true);
    // The sweep below looks for absences, so a nearly empty list would pass it. The lower bound
    // makes such a list fail at once.
    ASSERT_GT(names.size(), 100u);
    for (const std::string& name : names) {
        EXPECT_FALSE(InStandardNamespace(name)) << Demangle(name);
        EXPECT_FALSE(NamesFFmpegType(Demangle(name))) << Demangle(name);
    }
}

// The fault registry's setters and the other seams through which the tests
// drive failures exist only in the test programs: the shared library neither
// exports nor contains them.
TEST(VELMMediaBaseExports, NoTestHooks) {
    // The words are searched as plain, case-sensitive substrings in the whole demangled text,
    // parameter types included. An exported name such as "GetLatestFrame" would therefore fail
    // too, since it contains "test".
    for (const std::string& name : SymbolNames(true)) {
        const std::string text = Demangle(name);
        for (const char* hook : {"Test", "test", "Seam", "seam", "Fault"})
            EXPECT_EQ(text.find(hook), std::string::npos) << text;
    }
    // The size limit that tests lower stays inside.
    EXPECT_EQ(DynamicSymbols(true).find("_sizeLimit"), std::string::npos);
    // So do the compressor dialog helper's pace, gate and count.
    for (const char* name : {"_dialogWaitMilliseconds", "_dialogThreadGate", "_dialogAttempts"})
        EXPECT_EQ(DynamicSymbols(true).find(name), std::string::npos) << name;

    const std::vector<std::string> all = SymbolNames(false);
    // A stripped library has no full symbol table left, so the checks that follow have nothing to
    // read. The checks on exported names above have already run by then.
    if (all.empty())
        GTEST_SKIP() << "the library is stripped";
    std::string table;
    for (const std::string& name : all)
        table += Demangle(name) + "\n";
    // The registry without faults answers the platform layers' questions.
    EXPECT_NE(table.find("VELPlatformFaults::Fails("), std::string::npos);
    // The opening parenthesis ends the function name: "Set(" does not match "SetOnce(", so each
    // entry stands for just the function it spells out.
    for (const char* hook :
         {"VELPlatformFaults::Set(", "VELPlatformFaults::SetOnce(", "VELPlatformFaults::Reset(",
          "VELPlatformFaults::Calls(", "VELPlatformFaults::SetVideoForWindowsVersion(",
          "VELPlatformFaults::SetOperatingSystemVersion(", "SetCodecCreationFails",
          "VELSetOperatingSystemFamily", "ForgetDirectShowOperatingSystemAnswer",
          "ForgetOperatingSystemAnswer"}) {
        EXPECT_EQ(table.find(hook), std::string::npos) << hook;
    }
}

// The call goes through the linker and loader, so it shows that the marker can be used by a
// program and not merely that nm lists it.
TEST(VELMMediaBaseExports, ModuleMarkerAnswersOne) {
    EXPECT_EQ(ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase(), 1);
}

TEST(VELMMediaBaseExports, PlainCFunctionsUnderTheirOwnNames) {
    const std::string symbols = DynamicSymbols(false);
    for (const char* name :
         {"ABGR2RGB", "ABGR2RGBA", "BGR2RGB", "BGR2RGBA", "RGBA2ABGR", "RGBA2ABGRbis", "RGBA2BGR",
          "RGBA2BGRandSize", "VELGetCurrentDirectory", "VELGetValidDirectory",
          "GetTimeInMilliSeconds", "resizePath", "getCFOURCC",
          "ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase", "VELMMediaSetCompressorChooser",
          "VELMMediaGetCompressors"}) {
        // The search covers a whole nm line ending. " T " asks for a global function in the code
        // section, and the newline keeps "RGBA2ABGR" from being satisfied by "RGBA2ABGRbis". A
        // function that lost its C linkage would be listed under a mangled name and fail.
        EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
    }
}

TEST(VELMMediaBaseExports, ClassesStaticsAndFileNameFunctions) {
    const std::string symbols = DynamicSymbols(true);
    // Entries that stop at "(" leave the parameters open, those with a full list pin them, and
    // those without parentheses are static data members.
    for (const char* name : {"VELMMediaMovieServices::VELMMediaMovieServices()",
                             "VELMMediaMovieCodec::OpenMovie(",
                             "VELMMediaMovie::GetStreamID(",
                             "VELMMediaMovieStream::~VELMMediaMovieStream()",
                             "VELMMediaMovieStreamImage::VELMMediaMovieStreamImage()",
                             "VELMMediaMovieStreamAudio::VELMMediaMovieStreamAudio()",
                             "VELMMediaVideoParameters::VELMMediaVideoParameters()",
                             "VELMMediaAVIGenerator::AddFrame(",
                             "VELMMediaAVIInterpreter::GetFrame(",
                             "VELMMediaMovieCoreLib::VELMMediaMovieCoreLib()",
                             "VELMMediaMovieDX::OpenMovie(",
                             "VELMMediaMovieCodec::_pOpts",
                             "VELMMediaMovieCodec::_codec",
                             "VELMMediaMovieCoreLib::_codecDirectShow",
                             "GetExtensionFromFile(VELString const&)",
                             "GetFileWithoutExtension(VELString const&, char)",
                             "VELMMediaMovieCodecOptionDialog::VELMMediaMovieCodecOptionDialog(",
                             "VELMMediaMovieCodecOptionDialog::GetResourceFilename(int) const",
                             "VELDlgDialog::PressOK()",
                             "VELDialog::ProcessDelayedDestructions()"}) {
        EXPECT_NE(symbols.find(name), std::string::npos) << name;
    }
}

TEST(VELMMediaBaseExports, PlatformStandInsStayPrivate) {
    const std::string symbols = DynamicSymbols(true);
    // A name ending in "::" covers all members of that namespace or class. It also catches an
    // exported function that merely has such a type among its parameters.
    for (const char* hidden : {"velplatform::", "veldshow::", "velmavi::", "velm_pixels::",
                               "AVIFileOpenW", "AVIStreamWrite", "ICLocate", "CoCreateInstance",
                               "VELMMediaRIFFFile::", "VELMMediaRIFFChunk::", "ICCompressorChoose",
                               "VELCompressorDialog::", "FindWindowA", "SendMessageW"}) {
        EXPECT_EQ(symbols.find(hidden), std::string::npos) << hidden;
    }
}

TEST(VELMMediaBaseExports, VideoFileServicesAndSiblingStandIns) {
    const std::string symbols = DynamicSymbols(true);
    // Parameter types are part of a C++ symbol, so these entries pin them in full. Changing one,
    // even from a reference to a value, gives a new symbol and breaks programs linked against the
    // old one.
    for (const char* name :
         {"VELVideo::IsValidFile(VELUnicodeString const&)",
          "VELVideo::IsPlayableFile(VELUnicodeString const&)",
          "VELVideo::GetPreview(VELUnicodeString const&)",
          "VELVideo::GetVideoPlayerDialog(VELDialog*, VELUnicodeString const&)",
          "VELVideo::GetFilePropertiesDialog(VELDialog*, VELUnicodeString const&)",
          "VELMMediaVideoPlayerDialog::VELMMediaVideoPlayerDialog(VELDialog*, VELString const&, "
          "VELUnicodeString)",
          "VELMMediaVideoPropertiesDialog::VELMMediaVideoPropertiesDialog(VELDialog*, VELString "
          "const&, char const*, VEL2DVideoGP*)",
          "VELMMediaAudioStream::Play(VELString const&)"}) {
        EXPECT_NE(symbols.find(name), std::string::npos) << name;
    }
}

}  // namespace
