// libZUL's message box as a Qt 6 dialog: the buttons, icon and default button of the
// zul_win32_msgbox flags. Shared by libZUL's dialog helper and by Qt programs that show
// the same boxes in their own windows.
#pragma once

#include <QString>

class QWidget;

namespace zulqt {

// Shows the box modally over parent (null: a top-level window) and returns the ZUL_ID*
// value of the button pressed, or 0 when it was closed without one and has no Cancel
// button. Flags must already be valid (one button set, default 1 to 4).
unsigned ShowMessageBox(QWidget* parent, const QString& text, const QString& caption,
                        unsigned flags);

}  // namespace zulqt
