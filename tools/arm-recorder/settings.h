// Where the recorder finds the real arm library and where it writes its recording: the
// environment variables KVO_RECORDER_REAL and KVO_RECORDER_OUT, else the settings file
// winrds-recorder.txt beside the recorder, else (for the output) the recorder's own folder.
#pragma once

#include <string>

namespace recorder {

constexpr const char* kSettingsFileName = "winrds-recorder.txt";
constexpr const char* kRealVariable = "KVO_RECORDER_REAL";
constexpr const char* kOutVariable = "KVO_RECORDER_OUT";

struct Settings {
    std::string real;        // the real library's file; empty when nothing names it
    std::string realSource;  // what named it, for messages
    std::string out;         // the folder of the recording, with its trailing separator
    std::string outSource;
    std::string error;  // non-empty: the settings file cannot be used, and why
};

// The settings file's text: "real=PATH" and "out=FOLDER" lines, '#' comments, blank lines;
// spaces around names and values are ignored, and a value may be wrapped in double quotes.
// Sets what it finds; false with the reason (and its line) for anything else.
bool parseSettingsText(const std::string& text, std::string& real, std::string& out,
                       std::string& error);

// The settings as they apply to a recorder in `directory` (with its trailing separator).
// Relative paths of the file count from that directory, those of the variables from the
// current one.
Settings findSettings(const std::string& directory);

}  // namespace recorder
