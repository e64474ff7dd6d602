// Message boxes of the attendant. Without a window (headless runs, the
// command line) the text goes to the main log and standard error, and the
// default button answers.
#pragma once

// Shows text with its caption; returns 1 (the OK button).
int ShowMessageBox(const char* pszText, const char* pszCaption);

// A window installs its own presenter; null restores the headless one.
using MessageBoxPresenter = int (*)(const char* pszText, const char* pszCaption);
void SetMessageBoxPresenter(MessageBoxPresenter presenter);
