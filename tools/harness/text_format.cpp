#include "tools/harness/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace harness {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at text[at] (0 when there is none), and in
// `bad` the bytes to replace with one U+FFFD when it is invalid: the longest start of a valid
// sequence there, at least one byte (what Unicode recommends, and what Python's decoder does
// with errors="replace"). Invalid: a bad lead byte, missing or bad continuation bytes, overlong
// forms, surrogates, code points beyond U+10FFFF.
size_t utf8Length(const std::string& text, size_t at, size_t& bad) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    bad = 1;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return 0;
        unsigned char lowest = i == 1 ? low : 0x80, highest = i == 1 ? high : 0xBF;
        if (byte(at + i) < lowest || byte(at + i) > highest) return 0;
        bad = i + 1;
    }
    return length;
}

// Calls `plain(piece)` for each valid UTF-8 character of 0x20 and above, `control(code)` for
// each one below 0x20, and `invalid()` for each piece of invalid UTF-8.
template <typename Plain, typename Control, typename Invalid>
void walkText(const std::string& text, Plain plain, Control control, Invalid invalid) {
    for (size_t at = 0; at < text.size();) {
        size_t bad = 1;
        size_t length = utf8Length(text, at, bad);
        unsigned char byte = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            invalid();
            at += bad;
        } else if (byte < 0x20) {
            control(byte);
            ++at;
        } else {
            plain(text.substr(at, length));
            at += length;
        }
    }
}

}  // namespace

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    walkText(
        text,
        [&out](const std::string& piece) {
            if (piece == "\"" || piece == "\\") out += '\\';
            out += piece;
        },
        [&out](unsigned char code) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
        },
        [&out] { out += kReplacement; });
    return out + "\"";
}

std::string xmlText(const std::string& text) {
    std::string out;
    walkText(
        text,
        [&out](const std::string& piece) {
            if (piece == "&") {
                out += "&amp;";
            } else if (piece == "<") {
                out += "&lt;";
            } else if (piece == ">") {
                out += "&gt;";
            } else if (piece == "\"") {
                out += "&quot;";
            } else if (piece == "\xEF\xBF\xBE" || piece == "\xEF\xBF\xBF") {
                out += kReplacement;  // U+FFFE and U+FFFF are no XML characters
            } else {
                out += piece;
            }
        },
        [&out](unsigned char code) {
            // Tab, LF and CR as references, which a parser keeps as they are (in an attribute
            // it would turn the plain characters into spaces); XML 1.0 has no other control
            // character at all.
            if (code == '\t' || code == '\n' || code == '\r') {
                out += "&#" + std::to_string(code) + ";";
            } else {
                out += kReplacement;
            }
        },
        [&out] { out += kReplacement; });
    return out;
}

}  // namespace harness
