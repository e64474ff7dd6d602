// Headless message boxes: the log and standard error stand in for the dialog.
#include "shell/message_box.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "diaglog/diaglog.h"

namespace {
std::atomic<MessageBoxPresenter> g_presenter{nullptr};
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { g_presenter = presenter; }

int ShowMessageBox(const char* pszText, const char* pszCaption) {
    if (auto presenter = g_presenter.load()) return presenter(pszText, pszCaption);
    std::string line = std::string("\n[") + pszCaption + "] " + pszText + "\n";
    WriteLog(line.c_str());
    std::fprintf(stderr, "%s: %s\n", pszCaption, pszText);
    return 1;
}
