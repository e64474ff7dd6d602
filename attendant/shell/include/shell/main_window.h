// The main window with the settings controls, the Enable/Disable switch and
// the tray icon; the engine thread starts when it opens.
#pragma once

#include <atomic>

namespace desktop {
class Dialog;
}

// The main window once it has been initialised; other threads use it only to
// change controls (voice list, settings load) and to show message boxes.
extern std::atomic<desktop::Dialog*> g_hMainWnd;

// The whole windowed program: single instance, window, event loop, then the
// engine stopped. `minimized`: start in the tray (the autostart entry).
int RunWindow(int argc, char** argv, bool minimized);

// The window on an Application made by the caller (tests drive it).
// OpenMainWindow initialises it and starts the engine; CloseMainWindow stops
// the engine and takes the window and its hooks down. Returns the exit code.
void OpenMainWindow(bool minimized);
int CloseMainWindow();
