// The harness's output files: each is written to a temporary file beside its target and moved
// into place only when the run succeeds, so that a failed or refused run leaves every existing
// file as it was. Also the check that no output names an input or the other output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace harness {

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless it has been committed.
    ~OutputFile();

    // Makes the temporary file; false with the reason in `error` (the target is a directory,
    // read-only, or its directory cannot be written). A target that is no regular file (a
    // pipe, /dev/null) is written directly: there is nothing in it to keep.
    bool open(const std::string& target, std::string& error);
    bool isOpen() const { return file_ != nullptr; }
    FILE* file() const { return file_; }
    const std::string& target() const { return target_; }
    // Flushes and closes the file; false with the reason in `error` when something written
    // did not reach it.
    bool close(std::string& error);
    // Moves the closed file over the target; false with the reason in `error`.
    bool commit(std::string& error);

  private:
    std::string target_;
    std::string temp_;  // empty when written directly
    FILE* file_ = nullptr;
    bool closed_ = false;
    bool committed_ = false;
};

struct NamedPath {
    std::string what;  // e.g. "the plug-in", "--jsonl"
    std::string path;
};

// The first clash among the outputs (those with a non-empty path): an output that is the same
// file as an existing input, one that may be the recording a recording arm library makes in
// one of `recordingFolders`, or one that is the same file as another output (existing or
// not). Empty when there is none, else the message.
std::string findClash(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                      const std::vector<std::string>& recordingFolders);

}  // namespace harness
