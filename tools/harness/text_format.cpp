#include "tools/harness/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace harness {

namespace {

// Length of the valid UTF-8 sequence that starts at text[at], 0 when there is none (bad lead
// byte, missing or bad continuation bytes, overlong forms, surrogates, beyond U+10FFFF).
size_t utf8Length(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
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
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// Calls `plain(piece)` for runs of valid UTF-8 and `single(code)` for each character below
// 0x20 and each byte that is not part of valid UTF-8 (as the Latin-1 character of its value).
template <typename Plain, typename Single>
void walkText(const std::string& text, Plain plain, Single single) {
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8Length(text, at);
        unsigned char byte = static_cast<unsigned char>(text[at]);
        if (length == 0 || byte < 0x20) {
            single(byte);
            ++at;
        } else {
            plain(text.substr(at, length));
            at += length;
        }
    }
}

void appendLatin1(std::string& out, unsigned char code) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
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
            if (code >= 0x80) {
                appendLatin1(out, code);
                return;
            }
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
        });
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
            } else {
                out += piece;
            }
        },
        [&out](unsigned char code) {
            if (code >= 0x80) appendLatin1(out, code);  // XML 1.0 has no place for the rest
        });
    return out;
}

}  // namespace harness
