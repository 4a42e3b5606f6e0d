// Text from outside (a path, a value from the command line, a line of a file) as a message
// quotes it: control characters as \xNN, so that the message stays one line and no escape
// sequence reaches the terminal. Everything else, UTF-8 included, as it is. Header-only, like
// regular_file.h: each tool compiles it into itself.
#pragma once

#include <cstdio>
#include <string>

namespace kvo_tools {

inline std::string shownText(const std::string& text) {
    std::string out;
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7F) {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace kvo_tools
