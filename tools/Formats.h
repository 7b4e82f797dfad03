// The movie formats as the program names them: by index or name, by a
// file's extension, and back to the name.
#pragma once

#include <string>

class VELMMediaMovieServices;

namespace velmtool {

// A format given as its 1-based index or its name (case-insensitive).
// Throws a usage error listing the names when there is no such row.
int FormatIndexFromText(VELMMediaMovieServices& services, const std::string& text);
std::string FormatName(VELMMediaMovieServices& services, int index);
// The format to record a file in: among the rows whose suffix is the file's
// extension, the services' current format when it is one of them, else the
// first; the current format when none matches.
int FormatForFile(VELMMediaMovieServices& services, const std::string& file);
// FormatIndexFromText on a movie services object of its own.
int ResolveFormat(const std::string& text);

}  // namespace velmtool
