// What the headless run and the window share: the process set-up, the engine
// thread's start and stop, and the exit code that tells why it ended.
#pragma once

#include <chrono>

// Locale and the working folders the attendant writes into.
void PrepareRun();
// Starts EngineThread; false when no thread could be made.
bool StartEngineThread();
bool EngineThreadDone();
// Asks the engine to stop and waits up to `limit`; false when it did not end.
bool StopEngineThread(std::chrono::seconds limit);
// After the engine stopped: the program's exit code, with the reason on
// standard error when start-up failed.
int EngineExitCode();
