// The shared library exports what callers use and nothing of its platform
// stand-ins or helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

extern "C" int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase();

namespace {

std::string DynamicSymbols(bool demangle) {
    std::vector<std::string> argv = {"nm", "-D", "--defined-only"};
    if (demangle)
        argv.push_back("-C");
    argv.push_back(VELM_LIBRARY_FILE);
    std::string out;
    EXPECT_EQ(velmtest::Run(argv, &out), 0) << "nm failed on " << VELM_LIBRARY_FILE;
    return out;
}

TEST(VELMMediaBaseExports, ModuleMarkerAnswersOne) {
    EXPECT_EQ(ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase(), 1);
}

TEST(VELMMediaBaseExports, PlainCFunctionsUnderTheirOwnNames) {
    const std::string symbols = DynamicSymbols(false);
    for (const char* name :
         {"ABGR2RGB", "ABGR2RGBA", "BGR2RGB", "BGR2RGBA", "RGBA2ABGR", "RGBA2ABGRbis", "RGBA2BGR",
          "RGBA2BGRandSize", "VELGetCurrentDirectory", "VELGetValidDirectory",
          "GetTimeInMilliSeconds", "resizePath", "getCFOURCC",
          "ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase"}) {
        EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
    }
}

TEST(VELMMediaBaseExports, ClassesStaticsAndFileNameFunctions) {
    const std::string symbols = DynamicSymbols(true);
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
    for (const char* hidden : {"velplatform::", "veldshow::", "velmavi::", "velm_pixels::",
                               "AVIFileOpenW", "AVIStreamWrite", "ICLocate", "CoCreateInstance",
                               "VELMMediaRIFFFile::", "VELMMediaRIFFChunk::", "ICCompressorChoose",
                               "VELCompressorDialog::", "FindWindowA", "SendMessageW"}) {
        EXPECT_EQ(symbols.find(hidden), std::string::npos) << hidden;
    }
}

}  // namespace
