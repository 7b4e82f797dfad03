// Resource texts of the dialogs: one small text file per dialog class in the
// resource directory, named after the class's resource base name with
// ".txt" (VELDialog::GetResourceFilename). Each line is
//     Key = text
// with the key compared exactly and the text running to the end of the line
// (blanks around it dropped), or, to keep blanks, in double quotes:
//     Uncompressed = "Uncompressed "
// Lines that begin with '#' and lines without '=' are skipped. Files are
// UTF-8.
//
// The directory is a process-wide setting: SetDirectory, or, until that is
// called, the environment variable VELM_RESOURCE_DIR. Without one, no text
// is found and the dialogs use their built-in texts.
#pragma once

#include <string>

#include "host/VELMMediaExport.h"

class VELM_EXPORT VELDialogResources {
  public:
    // The resource directory ("" for none); takes effect at once, from any
    // thread.
    static void SetDirectory(const std::string& directory);
    // Back to the environment variable.
    static void ResetDirectory();
    static std::string GetDirectory();

    // The text of the key in the base name's file. False when there is no
    // directory, no such file, no such key, or the base name is not a plain
    // file name (separators and ".." are refused, so a name never reaches
    // outside the directory).
    static bool Lookup(const std::string& baseName, const std::string& key, std::string* text);
};
