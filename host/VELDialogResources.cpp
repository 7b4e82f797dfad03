/*
 * Finds a dialog text by turning a base name into a path under the resource directory and scanning
 * that file for the key, where the first matching line wins. The directory setting is shared by
 * all threads under one lock. The file is opened afresh for each lookup, so an edit shows at the
 * next one.
 */
#include "host/VELDialogResources.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include "host/VELSystem.h"

namespace {

std::mutex g_lock;
// Tells a directory set to the empty string, which turns lookups off, from none set, which falls
// back to the environment.
bool g_set = false;
std::string g_directory;

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        // A NUL would end the path early at c_str() and lose the ".txt".
        if (VELIsPathSeparator(c) || c == '\0')
            return false;
    }
    // Refuses ".." anywhere, so "a..b" fails too.
    return name.find("..") == std::string::npos;
}

}  // namespace

void VELDialogResources::SetDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_set = true;
    g_directory = directory;
}

void VELDialogResources::ResetDirectory() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_set = false;
    g_directory.clear();
}

std::string VELDialogResources::GetDirectory() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_set)
            return g_directory;
    }
    const char* value = std::getenv("VELM_RESOURCE_DIR");
    return value ? value : "";
}

bool VELDialogResources::Lookup(const std::string& baseName, const std::string& key,
                                std::string* text) {
    const std::string directory = GetDirectory();
    if (directory.empty() || !PlainName(baseName) || key.empty())
        return false;
    std::string path = directory;
    if (!VELIsPathSeparator(path.back()))
        path += VEL_PATH_SEPARATOR;
    path += baseName + ".txt";
    // Only a regular file is read: a FIFO would block the dialog forever.
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        // Splits at the first '=', so "A = b=c" gives key "A" and text "b=c".
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos || Trim(trimmed.substr(0, equals)) != key)
            continue;
        std::string value = Trim(trimmed.substr(equals + 1));
        // The size test keeps a lone quote as text, since it would otherwise count as both opening
        // and closing quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A null text pointer turns the call into a test for the key.
        if (text)
            *text = value;
        return true;
    }
    return false;
}
