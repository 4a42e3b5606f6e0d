// Text for the harness's output formats: numbers as the JSON lines print them, and strings
// made safe for JSON and for XML.
#pragma once

#include <string>

namespace harness {

// The shortest decimal text that reads back as the same double ("0.1", "1e+308", "-0"): the
// same text on every build, since it is computed with integers only. JSON has no NaN or
// infinity: those give "null".
std::string jsonNumber(double value);

// A JSON string literal, quotes included. Text that is not valid UTF-8 (a path in the Windows
// code page, say) is taken byte by byte as Latin-1, so the output is always valid UTF-8.
std::string jsonString(const std::string& text);

// Text for XML character data or an attribute value: & < > " escaped, other control
// characters dropped, and invalid UTF-8 taken as Latin-1 as above.
std::string xmlText(const std::string& text);

}  // namespace harness
