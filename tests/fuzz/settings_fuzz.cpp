// Fuzz target: the recording arm library's settings file (winrds-recorder.txt), from bytes.
// What the reader promises:
//   - a refusal names its line ("line N: ...") in one line of text: no control character in
//     it, whatever the file held (shown escaped), since it goes to the debugger output and
//     the call log as one line;
//   - an accepted file gives values of one line each, never empty when given;
//   - line ends do not matter: the same file with CR LF in place of LF reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/arm-recorder/settings.h"

namespace {

[[noreturn]] void die(const char* what, const std::string& detail = std::string()) {
    fprintf(stderr, "settings fuzz: %s %s\n", what, detail.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string real, out, error;
    bool accepted = recorder::parseSettingsText(text, real, out, error);
    if (!accepted) {
        if (error.compare(0, 5, "line ") != 0) die("a refusal that names no line:", error);
        for (unsigned char c : error) {
            if (c < 0x20 || c == 0x7F) die("a control character in the message:", error);
        }
    } else {
        if (!error.empty()) die("a message beside an accepted file:", error);
        for (const std::string* value : {&real, &out}) {
            if (value->find('\n') != std::string::npos) die("a value of two lines:", *value);
        }
    }

    // The same lines ended with CR LF (where no CR is there already).
    std::string crlf;
    for (size_t n = 0; n < text.size(); ++n) {
        if (text[n] == '\n' && (n == 0 || text[n - 1] != '\r')) crlf += '\r';
        crlf += text[n];
    }
    std::string realCrlf, outCrlf, errorCrlf;
    bool acceptedCrlf = recorder::parseSettingsText(crlf, realCrlf, outCrlf, errorCrlf);
    if (acceptedCrlf != accepted || realCrlf != real || outCrlf != out) {
        die("CR LF line ends read otherwise:", error + " | " + errorCrlf);
    }
    return 0;
}
