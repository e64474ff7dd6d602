// The engine's conversions between the callers' UTF-16 and espeak-ng's UTF-8.
#pragma once

#include <string>

namespace etts_text {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string ToUtf8(const char16_t* text);
// UTF-8 to a malloc'd, zero-terminated UTF-16 text (null when out of memory).
char16_t* ToUtf16(const std::string& text);

}  // namespace etts_text
