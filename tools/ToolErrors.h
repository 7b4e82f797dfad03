// How a subcommand of velmmedia fails: the error it throws, its exit code,
// and the reasons the system and the library give, worded as clauses.
#pragma once

#include <string>

class VELMMediaMovieServices;

namespace velmtool {

// Exit codes: 1 for a file or library failure, 2 for a usage error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by a subcommand; main prints the message as the one line on
// standard error and exits with the code.
struct ToolError {
    int exitCode;
    std::string message;
};

[[noreturn]] void UsageError(const std::string& message);
[[noreturn]] void Failure(const std::string& message);

// The reason the system gives for errno, as a clause ": <reason>".
std::string SystemReason(int error);
// The library's message about its last failure, as a clause "
// (library: <message>)", or "" when it says nothing more than that there was
// a failure.
std::string LibraryReason(const VELMMediaMovieServices& services);
// Both clauses, the system's left out when the library's message already
// gives it.
std::string BothReasons(const std::string& system, const std::string& library);

}  // namespace velmtool
