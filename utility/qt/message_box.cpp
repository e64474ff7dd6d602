// Win32-style message-box flags on a QMessageBox.
#include "zulqt/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

#include "zul/desktop.h"

namespace zulqt {

namespace {

struct Choice {
    unsigned result;                     // ZUL_ID* answered by this button
    QMessageBox::StandardButton button;  // the Qt button showing it
};

std::vector<Choice> ChoicesOf(unsigned flags) {
    switch (flags & 0x7F) {
        case ZUL_MB_OK:
            return {{ZUL_IDOK, QMessageBox::Ok}};
        case ZUL_MB_OKCANCEL:
            return {{ZUL_IDOK, QMessageBox::Ok}, {ZUL_IDCANCEL, QMessageBox::Cancel}};
        case ZUL_MB_YESNO:
            return {{ZUL_IDYES, QMessageBox::Yes}, {ZUL_IDNO, QMessageBox::No}};
        case ZUL_MB_YESNOCANCEL:
            return {{ZUL_IDYES, QMessageBox::Yes},
                    {ZUL_IDNO, QMessageBox::No},
                    {ZUL_IDCANCEL, QMessageBox::Cancel}};
        case ZUL_MB_RETRYCANCEL:
            return {{ZUL_IDRETRY, QMessageBox::Retry}, {ZUL_IDCANCEL, QMessageBox::Cancel}};
        case ZUL_MB_ABORTRETRYIGNORE:
            return {{ZUL_IDABORT, QMessageBox::Abort},
                    {ZUL_IDRETRY, QMessageBox::Retry},
                    {ZUL_IDIGNORE, QMessageBox::Ignore}};
        default:
            return {};
    }
}

QMessageBox::Icon IconOf(unsigned flags) {
    switch (flags & 0x700) {
        case ZUL_MB_ICONWARNING:
            return QMessageBox::Warning;
        case ZUL_MB_ICONINFORMATION:
            return QMessageBox::Information;
        case ZUL_MB_ICONQUESTION:
            return QMessageBox::Question;
        case ZUL_MB_ICONERROR:
            return QMessageBox::Critical;
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

unsigned ShowMessageBox(QWidget* parent, const QString& text, const QString& caption,
                        unsigned flags) {
    const std::vector<Choice> choices = ChoicesOf(flags);
    if (choices.empty()) return 0;
    QMessageBox box(IconOf(flags), caption.isEmpty() ? QStringLiteral("Message") : caption, text,
                    QMessageBox::NoButton, parent);
    std::vector<std::pair<QAbstractButton*, unsigned>> buttons;
    for (const Choice& c : choices) buttons.emplace_back(box.addButton(c.button), c.result);
    // A default beyond the buttons falls back to the first, as the system does.
    size_t def = ((flags & 0x70000) >> 16) - 1;
    if (def >= buttons.size()) def = 0;
    box.setDefaultButton(static_cast<QPushButton*>(buttons[def].first));
    if ((flags & 0x3000) == ZUL_MB_SYSTEMMODAL || (flags & ZUL_MB_TOPMOST))
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    QAbstractButton* pressed = box.clickedButton();
    for (const auto& [button, result] : buttons)
        if (button == pressed) return result;
    // Closed by the window manager: Cancel where there is one, else the only button.
    for (const Choice& c : choices)
        if (c.result == ZUL_IDCANCEL) return c.result;
    return choices.size() == 1 ? choices[0].result : 0;
}

}  // namespace zulqt
