// Text for the harness's output formats: numbers as the JSON lines print them, and strings
// made safe for JSON and for XML.
#pragma once

#include <string>

#include "tools/common/shown_text.h"

namespace harness {

// The shortest decimal text that reads back as the same double ("0.1", "1e+308", "-0"): the
// same text on every build, since it is computed with integers only. JSON has no NaN or
// infinity: those give "null".
std::string jsonNumber(double value);

// A JSON string literal, quotes included, always valid UTF-8: each piece of invalid UTF-8 (a
// path in the Windows code page, an overlong form, a surrogate, a cut sequence) becomes U+FFFD.
std::string jsonString(const std::string& text);

// Text for XML character data or an attribute value: & < > " escaped, tab, LF and CR as
// character references, and what XML 1.0 cannot hold (other control characters, U+FFFE,
// U+FFFF, invalid UTF-8 as above) replaced with U+FFFD.
std::string xmlText(const std::string& text);

// A value as a message on the terminal shows it: control characters (and DEL) as \xNN, so
// that a newline or an escape sequence in it cannot forge or recolour output lines.
using kvo_tools::shownText;

}  // namespace harness
