#include "tools/harness/output_file.h"

#include "tools/harness/host_os.h"
#include "tools/harness/session_inputs.h"

namespace harness {

OutputFile::~OutputFile() {
    if (file_) fclose(file_);
    if (!committed_ && !temp_.empty()) host::removeFile(temp_);
}

bool OutputFile::open(const std::string& target, std::string& error) {
    target_ = target;
    switch (host::pathKind(target)) {
        case host::PathKind::Directory:
            error = "it is a directory";
            return false;
        case host::PathKind::Other:
            file_ = fopen(target.c_str(), "wb");
            if (!file_) error = host::lastErrorText();
            return file_ != nullptr;
        case host::PathKind::File:
            if (!host::writable(target, error)) return false;
            break;
        case host::PathKind::Missing:
            break;
    }
    file_ = host::createTempBeside(target, temp_, error);
    return file_ != nullptr;
}

bool OutputFile::close(std::string& error) {
    if (!file_) {
        error = "not open";
        return false;
    }
    bool written = fflush(file_) == 0 && !ferror(file_);
    if (!written) error = host::lastErrorText();
    if (fclose(file_) != 0 && written) {
        written = false;
        error = host::lastErrorText();
    }
    file_ = nullptr;
    closed_ = written;
    return written;
}

bool OutputFile::commit(std::string& error) {
    if (!closed_) {
        error = "not written";
        return false;
    }
    if (!temp_.empty() && !host::replaceFile(temp_, target_, error)) return false;
    committed_ = true;
    return true;
}

std::string findClash(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                      const std::vector<std::string>& recordingFolders) {
    for (size_t o = 0; o < outputs.size(); ++o) {
        const NamedPath& output = outputs[o];
        if (output.path.empty()) continue;
        // Only an existing file can be overwritten; the identity tells it under any spelling
        // (another path, a link, an 8.3 name, a \\?\ prefix, another letter case).
        std::string identity = host::fileIdentity(output.path);
        if (!identity.empty()) {
            for (const NamedPath& input : inputs) {
                if (!input.path.empty() && host::fileIdentity(input.path) == identity) {
                    return output.what + " " + output.path + " would overwrite " + input.what +
                           " " + input.path + ": choose another file";
                }
            }
        }
        // The recording does not exist yet: its folder and the form of its name tell it.
        std::string folder, name;
        host::splitPath(output.path, folder, name);
        if (isRecordingName(name)) {
            std::string folderIdentity = host::fileIdentity(folder);
            for (const std::string& recordings : recordingFolders) {
                if (!folderIdentity.empty() && host::fileIdentity(recordings) == folderIdentity) {
                    return output.what + " " + output.path +
                           " may overwrite the recording that the recording arm library makes "
                           "in " +
                           recordings + " (recording-<time>.csv and .log): choose another name";
                }
            }
        }
        std::string key = host::fileKey(output.path);
        for (size_t p = o + 1; p < outputs.size(); ++p) {
            const NamedPath& other = outputs[p];
            if (!other.path.empty() && host::fileKey(other.path) == key) {
                return output.what + " and " + other.what + " name the same file " + output.path +
                       ": give each its own";
            }
        }
    }
    return std::string();
}

}  // namespace harness
