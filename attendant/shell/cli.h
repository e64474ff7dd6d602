// Settings from the command line: `tellbox --set NAME=VALUE` and `--get [NAME]`.
#pragma once

#include <ostream>
#include <string>

// Changes one setting through its control's handler. 0 on success; otherwise
// the reason is in *pError and the stored value is unchanged.
int SetSettingFromText(const std::string& assignment, std::string* pError);
// Reads the PIN from standard input (one line; without echo when it is a
// terminal, after a prompt on standard error) and stores it as --set would.
int SetPinFromInput(std::string* pError);
// Prints "NAME=VALUE" lines (one setting, or all when name is empty). The PIN
// is never shown, only whether and how it is stored. 0, or 1 for an unknown name
// or a store that cannot be read.
int PrintSettings(const std::string& name, std::ostream& out, std::string* pError);
