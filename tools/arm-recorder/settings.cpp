// Reading the recorder's settings: environment variables first, then winrds-recorder.txt.
#include "tools/arm-recorder/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "tools/arm-recorder/recorder_os.h"
#include "tools/common/regular_file.h"
#include "tools/common/shown_text.h"

namespace recorder {

namespace {

constexpr size_t kLargestSettingsFile = 65536;

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A folder as the file names are appended to it: with its trailing separator.
std::string asFolder(const std::string& path) {
    if (path.empty() || path.back() == '/' || path.back() == '\\') return path;
#if defined(_WIN32)
    return path + "\\";
#else
    return path + "/";
#endif
}

std::string fromDirectory(const std::string& directory, const std::string& path) {
    return os::isAbsolute(path) ? path : directory + path;
}

}  // namespace

bool parseSettingsText(const std::string& text, std::string& real, std::string& out,
                       std::string& error) {
    size_t lineNumber = 0;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::string where = "line " + std::to_string(lineNumber) + ": ";
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = where + "expected real=PATH or out=FOLDER, found '" +
                    kvo_tools::shownText(line) + "'";
            return false;
        }
        std::string name = lower(trim(line.substr(0, equals)));
        std::string value = trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (name != "real" && name != "out") {
            error =
                where + "unknown setting '" + kvo_tools::shownText(name) + "' (known: real, out)";
            return false;
        }
        if (value.empty()) {
            error = where + name + "= needs a value";
            return false;
        }
        (name == "real" ? real : out) = value;
    }
    return true;
}

Settings findSettings(const std::string& directory) {
    Settings settings;
    std::string filePath = directory + kSettingsFileName;
    std::string fileReal, fileOut;
    struct stat info;
    if (stat(filePath.c_str(), &info) == 0) {
        // Only a regular file is read: a FIFO of that name would wait for a writer, and the
        // loader (holding its lock) with it.
        std::string why;
        FILE* file = kvo_tools::openRegularFile(filePath, why);
        std::string text;
        if (!file) {
            settings.error = "cannot read " + kvo_tools::shownText(filePath) + ": " + why;
        } else {
            std::vector<char> buffer(kLargestSettingsFile + 1);
            size_t count = fread(buffer.data(), 1, buffer.size(), file);
            fclose(file);
            if (count > kLargestSettingsFile) {
                settings.error =
                    kvo_tools::shownText(filePath) + " is larger than 64 KiB: not a settings file";
            } else {
                text.assign(buffer.data(), count);
            }
        }
        std::string reason;
        if (settings.error.empty() && !parseSettingsText(text, fileReal, fileOut, reason)) {
            settings.error = kvo_tools::shownText(filePath) + " " + reason;
        }
    }

    std::string variable = os::environment(kRealVariable);
    if (!variable.empty()) {
        settings.real = os::absolutePath(variable);
        settings.realSource = kRealVariable;
    } else if (!fileReal.empty()) {
        settings.real = fromDirectory(directory, fileReal);
        settings.realSource = "real= in " + filePath;
    }
    variable = os::environment(kOutVariable);
    if (!variable.empty()) {
        settings.out = asFolder(os::absolutePath(variable));
        settings.outSource = kOutVariable;
    } else if (!fileOut.empty()) {
        settings.out = asFolder(fromDirectory(directory, fileOut));
        settings.outSource = "out= in " + filePath;
    } else {
        settings.out = directory;
        settings.outSource = "the recorder's folder";
    }
    return settings;
}

}  // namespace recorder
