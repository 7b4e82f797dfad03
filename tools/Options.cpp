/*
 * Sorts a subcommand's arguments into positional ones and pairs of option name and text, then
 * turns such texts into checked values. ParseArgs checks names against the caller's rules but not
 * what the values hold; they stay text until a caller hands them to one of the readers. UsageError
 * must not return, since the code after each check relies on the check having passed.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ToolErrors.h"

namespace velmtool {

bool ParsedArgs::Has(const std::string& name) const {
    for (const auto& option : options) {
        if (option.first == name)
            return true;
    }
    return false;
}

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& option : options) {
        if (option.first == name)
            value = option.second;
    }
    return value;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionRule>& rules) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option, so it stays positional, as an empty argument
        // does.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Handled before the rules are searched, so no rule has to list it. Parsing goes on, and a
        // bad option further along still throws.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // Without "=" the position is npos and substr returns the whole argument; "--format=2"
        // gives the name "--format".
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : rules) {
            if (name == candidate.name)
                rule = &candidate;
        }
        if (!rule)
            UsageError("unknown option '" + name + "'");
        if (!rule->takesValue) {
            if (equals != std::string::npos)
                UsageError("option '" + name + "' takes no value");
            // The empty text lets Has find the flag; Value then returns "" and not the fallback.
            parsed.options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "-" can be a value, and the
            // increment keeps the loop from reading it again.
            parsed.options.emplace_back(name, args[++i]);
        } else {
            UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

void ExpectPositional(const ParsedArgs& args, size_t least, size_t most, const char* usage) {
    if (args.positional.size() < least)
        UsageError(std::string("missing arguments; usage: ") + usage);
    if (args.positional.size() > most)
        UsageError("unexpected argument '" + args.positional[most] + "'; usage: " + usage);
}

int ParseInt(const std::string& option, const std::string& text, int least, int most) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, since strtol yields 0 for it with end at the terminator. The
    // range is compared as long, before the cast could cut the number.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < least || value > most)
        UsageError(option + " wants a whole number from " + std::to_string(least) + " to " +
                   std::to_string(most) + ", not '" + text + "'");
    return static_cast<int>(value);
}

void ParseSize(const std::string& option, const std::string& text, int* width, int* height) {
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        UsageError(option + " wants WIDTHxHEIGHT, not '" + text + "'");
    // Larger frames than this are not what a command-line recording is for,
    // and keep width x height x 4 well inside 32 bits.
    constexpr int kLargest = 8192;
    *width = ParseInt(option + " width", text.substr(0, x), 1, kLargest);
    *height = ParseInt(option + " height", text.substr(x + 1), 1, kLargest);
}

double ParseRate(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also reads "nan" and "inf"; a NaN would pass both comparisons, as they are false for
    // it.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1000.0)
        UsageError(option + " wants frames per second above 0 and at most 1000, not '" + text +
                   "'");
    return value;
}

int ParseFourcc(const std::string& option, const std::string& text) {
    if (text == "0")
        return 0;
    if (text.empty() || text.size() > 4)
        UsageError(option + " wants a code of one to four characters, such as MJPG, not '" + text +
                   "'");
    std::string code = text;
    code.resize(4, ' ');
    uint32_t packed = 0;
    // Going from the last character to the first leaves the first in the low byte: "MJPG" becomes
    // 0x47504A4D.
    for (int i = 3; i >= 0; --i)
        packed = packed << 8 | static_cast<unsigned char>(code[static_cast<size_t>(i)]);
    return static_cast<int>(packed);
}

std::string FourccText(int code) {
    if (code == 0)
        return "0";
    std::string text;
    const auto packed = static_cast<uint32_t>(code);
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(packed >> (8 * i));
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    return text;
}

}  // namespace velmtool
