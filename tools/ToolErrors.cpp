#include "ToolErrors.h"

#include <cstdlib>
#include <cstring>

#include "movie/VELMMediaMovieConstants.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

void UsageError(const std::string& message) {
    throw ToolError{kExitUsage, message};
}

void Failure(const std::string& message) {
    throw ToolError{kExitFailure, message};
}

std::string SystemReason(int error) {
    return std::string(": ") + std::strerror(error);
}

std::string LibraryReason(const VELMMediaMovieServices& services) {
    std::string text = services.GetLastErrorMsg().str();
    // Trailing blanks (and the lone blank of a failure without a return
    // code) carry nothing.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    if (text.empty() || text == "Video Library failure")
        return "";
    // "VFW :<number> (RC:<code>)" without a reason after it gets the words
    // for the number, in the place the library puts a reason it knows.
    const size_t number = text.rfind("VFW :", 0) == 0 ? 5 : std::string::npos;
    if (number != std::string::npos && text.back() == ')' && text.find("): ") == std::string::npos)
        text += std::string(": ") + VELMMediaErrorString(std::atoi(text.c_str() + number));
    return " (library: " + text + ")";
}

std::string BothReasons(const std::string& system, const std::string& library) {
    // The system's clause is ": <reason>"; the library may quote the reason.
    if (system.size() > 2 && library.find(system.substr(2)) != std::string::npos)
        return library;
    return system + library;
}

}  // namespace velmtool
