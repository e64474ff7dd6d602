// zul-msgbox: the dialog libZUL shows in a graphical session. Usage:
//   zul-msgbox FLAGS CAPTION < text
// The text (UTF-8) comes on standard input; the exit status is the ZUL_ID* value of the
// button pressed, 0 when none was, 125 for bad arguments and 126 when no dialog can be
// shown (no display).
#include <langinfo.h>
#include <QApplication>
#include <QByteArray>
#include <QString>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "zulqt/message_box.h"

namespace {

constexpr int kBadArguments = 125;
constexpr int kCannotShow = 126;

// The toolkit's own chatter (fonts, runtime folders, locale notes) is not the
// caller's business: their standard error stays as clean as without a dialog.
// Without a usable display the caller falls back to its other ways of asking.
void Quiet(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) std::_Exit(kCannotShow);
}

}  // namespace

// Under AddressSanitizer: the toolkit's and fontconfig's one-time allocations, kept
// until exit, are no leak of ours, and a leak report would turn a pressed button into
// a failed dialog.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zul-msgbox FLAGS CAPTION < text\n");
        return kBadArguments;
    }
    char* end = nullptr;
    unsigned long flags = std::strtoul(argv[1], &end, 0);
    if (*argv[1] == '\0' || *end != '\0') {
        std::fprintf(stderr, "zul-msgbox: bad flags %s\n", argv[1]);
        return kBadArguments;
    }
    const QString caption = QString::fromUtf8(argv[2]);
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Texts arrive as UTF-8 whatever the caller's locale; Qt wants a UTF-8 locale and
    // would switch to one with a warning.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setenv("LC_ALL", "C.UTF-8", 1);
    qInstallMessageHandler(Quiet);
    QApplication app(argc, argv);
    return static_cast<int>(zulqt::ShowMessageBox(nullptr, QString::fromStdString(text), caption,
                                                  static_cast<unsigned>(flags)));
}
