// Message boxes of the control panel: the caption, the error icon, and a copy on standard error
// for whoever started the program from a terminal.
#pragma once

#include <cstdarg>
#include <string>

class QWidget;

namespace lwpanel {

inline constexpr const char* kCaption = "Loopwire Control Panel";

// printf-style formatting into a string.
std::string Format(const char* templ, ...) __attribute__((format(printf, 1, 2)));

// A modal error box with the panel's caption, owned by `owner` (may be null).
void ShowError(QWidget* owner, const std::string& text);

}  // namespace lwpanel
