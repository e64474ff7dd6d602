// Message boxes of the control panel.
#include "messages.h"

#include <QMessageBox>
#include <cstdio>
#include <vector>

namespace lwpanel {

std::string Format(const char* templ, ...) {
    va_list args;
    va_start(args, templ);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, templ, copy);
    va_end(copy);
    std::vector<char> buffer(n > 0 ? static_cast<size_t>(n) + 1 : 1);
    std::vsnprintf(buffer.data(), buffer.size(), templ, args);
    va_end(args);
    return buffer.data();
}

void ShowError(QWidget* owner, const std::string& text) {
    std::fprintf(stderr, "lwpanel: %s\n", text.c_str());
    QMessageBox box(QMessageBox::Critical, kCaption, QString::fromStdString(text), QMessageBox::Ok,
                    owner);
    box.exec();
}

}  // namespace lwpanel
