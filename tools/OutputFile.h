// The output-file rules: no file the run did not make is truncated or
// removed, a name that is one of the inputs is refused, and a file appears
// under its name only when it is whole.
#pragma once

#include <string>
#include <vector>

namespace velmtool {

// One output file written so that no file the run did not make is ever
// truncated or removed. Prepare checks the name: a directory is refused, an
// existing file is refused unless it may be replaced (-y, --overwrite), and
// so is a name that is one of the inputs. The output is then written under
// Path(): a new file of a temporary name in the target's folder (with the
// target's extension, which the movie writers go by), or the device itself
// when the name is a device (/dev/stdout). Commit renames it into place; a
// link named as the output is written through and stays. A file not
// committed is removed when the object goes.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Prepare(const std::string& target, bool overwrite,
                 const std::vector<std::string>& inputs = {});
    // Standard output ("-" on the command line) as the output. A writer
    // that writes from start to end (`streamed`) writes to it directly when
    // it is a pipe or a device; otherwise the output is written to a
    // temporary file with the extension (in TMPDIR) that Commit copies to
    // standard output and removes.
    void PrepareStandardOutput(const std::string& extension, bool streamed);
    bool ToStandardOutput() const { return _standardOutput; }
    const std::string& Path() const { return _path; }
    const std::string& Target() const { return _target; }
    // Whether the target named an existing file when Prepare looked.
    bool Existed() const { return _existed; }
    // Puts the file in place: replacing what stands there only when
    // Prepare allowed it (or copies it to standard output). Throws a
    // failure when the rename or the copy fails.
    void Commit();
    // Puts the file in place only where nothing stands, -y or not: what a
    // failed recording keeps never replaces a file.
    void CommitNew() {
        _overwrite = false;
        Commit();
    }
    // Removes the temporary file now.
    void Discard();

  private:
    std::string _target;  // the name given
    std::string _final;   // where the file goes (a link's destination)
    std::string _path;    // where it is written
    bool _temporary = false;
    bool _overwrite = false;
    bool _existed = false;
    bool _standardOutput = false;
    unsigned _mode = 0644;  // of the file put in place
};

// The name "-": standard output, as ffmpeg takes it.
bool IsStandardOutputName(const std::string& name);

// The refusal of an existing output, as every command words it.
[[noreturn]] void ExistsFailure(const std::string& path);

}  // namespace velmtool
