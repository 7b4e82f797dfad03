// File checks that give the system's reason before the library is asked,
// and the names of files: extensions and joined paths.
#pragma once

#include <string>

namespace velmtool {

void RequireReadableFile(const std::string& path);
// The path exists (any kind of file).
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The path itself (not what a link names) is a regular file.
bool IsRegularFile(const std::string& path);
// Removes what a failed write left at the path, when that is a regular
// file: a link or a device (/dev/stdout) named as the output is not ours.
void RemovePartialOutput(const std::string& path);
// True when both paths name the same file (device and inode, links
// followed); false when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// Makes the directory (one level) unless it exists as a directory.
void MakeDirectory(const std::string& path);
// Why a file cannot be created at the path, as the system sees it (a
// clause ": <reason>"); "" when nothing stands in the way.
std::string CannotCreateReason(const std::string& path);
// The extension of the file name, dot included, in lower case; "" when it
// has none.
std::string FileExtension(const std::string& file);
// path + separator + name, with no doubled separator.
std::string JoinPath(const std::string& directory, const std::string& name);
// The text in lower case (ASCII letters only).
std::string Lower(std::string text);

}  // namespace velmtool
