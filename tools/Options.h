// The option parser the subcommands share, and the readers of the values
// their options take: numbers, sizes, rates and compressor codes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmtool {

// One option a subcommand takes. Flags take no value; the others take the
// next argument, or the text after "=".
struct OptionRule {
    const char* name;  // with its dashes: "--format"
    bool takesValue;
};

struct ParsedArgs {
    bool help = false;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& name) const;
    // The last value given, or the fallback.
    std::string Value(const std::string& name, const std::string& fallback) const;
};

// Throws a usage error for an option not in the list and for a missing
// value; "--" ends the options.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionRule>& rules);
// Throws a usage error unless the count of positional arguments is in the
// range.
void ExpectPositional(const ParsedArgs& args, size_t least, size_t most, const char* usage);

// Whole numbers within a range, "WxH" sizes and rates; a usage error names
// the option when the text is not one.
int ParseInt(const std::string& option, const std::string& text, int least, int most);
void ParseSize(const std::string& option, const std::string& text, int* width, int* height);
double ParseRate(const std::string& option, const std::string& text);
// "MJPG" (four characters, shorter codes padded with blanks) or "0"; packed
// little-endian.
int ParseFourcc(const std::string& option, const std::string& text);
// The code as four characters, unprintable ones as '.'; "0" for none.
std::string FourccText(int code);

}  // namespace velmtool
