/*
 * Translates between what the user types, a file's extension and the 1-based rows of the movie
 * services' format table. The lists of formats and suffixes are read in parallel: a row found in
 * one is used as the index into the other. An unknown name ends in a usage error, an unknown
 * extension falls back to the current format.
 */
#include "Formats.h"

#include <algorithm>
#include <cctype>

#include "FilePaths.h"
#include "Options.h"
#include "ToolErrors.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

int FormatIndexFromText(VELMMediaMovieServices& services, const std::string& text) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    // Only plain digits count as an index; "-1" or "2x" is compared with the names instead.
    if (!text.empty() && std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // The max keeps the range from running from 1 to 0 when the table is empty.
        const int index = ParseInt("--format", text, 1, std::max(1, formats.Size()));
        if (index <= formats.Size())
            return index;
    }
    std::string names;
    for (int i = 1; i <= formats.Size(); ++i) {
        if (Lower(formats[i].str()) == Lower(text))
            return i;
        names += (i > 1 ? ", " : "") + std::to_string(i) + " \"" + formats[i].str() + "\"";
    }
    UsageError("no format '" + text + "'; the formats are " + names);
}

int FormatForFile(VELMMediaMovieServices& services, const std::string& file) {
    const int fallback = services.GetMovieFormat();
    const std::string extension = FileExtension(file);
    const VELListValVELUnicodeString& suffixes = services.GetAvailableSuffixes();
    int first = 0;
    for (int i = 1; i <= suffixes.Size(); ++i) {
        if (Lower(suffixes[i].str()) != extension)
            continue;
        // Rows may share a suffix: if rows 2 and 5 both match, a current format of 5 gives 5 and a
        // current format of 3 gives 2.
        if (i == fallback)
            return i;
        if (first == 0)
            first = i;
    }
    return first != 0 ? first : fallback;
}

int ResolveFormat(const std::string& text) {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    if (!services)
        Failure("out of memory");
    try {
        const int index = FormatIndexFromText(*services, text);
        services->Release();
        return index;
    } catch (...) {
        // The services object is released by hand on both ways out, as nothing else would do it
        // when the lookup throws.
        services->Release();
        throw;
    }
}

std::string FormatName(VELMMediaMovieServices& services, int index) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    return index >= 1 && index <= formats.Size() ? formats[index].str() : "?";
}

}  // namespace velmtool
