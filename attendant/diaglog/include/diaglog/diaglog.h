// Diagnostic logs of the attendant: the per-user main log, one WAV file per
// recognised utterance and the per-user recognition log, all under "log/".
#pragma once

#include <cstddef>

#include "skype/shared_state.h"

// Main-log text written before the signed-in user is known (guarded by the log lock).
inline constexpr std::size_t kPendingLogSize = 1024;
extern char g_szPendingLog[kPendingLogSize];
// Date-and-time name of the last audio log file, without folder and extension.
extern SharedText<15> g_szLastWavName;

// Appends `text` verbatim to "log/log(<user>).txt"; collected in g_szPendingLog until
// the user is known. Safe from any thread.
void WriteLog(const char* text);
// printf-style convenience over WriteLog; the result is written as data.
void WriteLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "log/<yyyymmdd_hhmmss>.wav" (8000 Hz mono 16-bit). 1 written, 0 failed.
int LogAudio(const void* samples, long bytes);
// Writes the 44-byte header of a file whose samples start at byte 44. 1 or 0.
int WriteWavHeader(const char* path);
// Appends "<wav>.wav <text>\t(<c1>\t<c2>...)" to "log/logASR(<user>).txt".
void LogAsrResult(const char* text, int n, const char* const* candidates);

// Makes "log/" for the owner alone (0700), narrowing one that is open to others;
// every file the logs write there is made 0600. 1 when the folder is ready.
int PrepareLogFolder();

// Empties the pending buffer and the last WAV name (tests).
void ResetDiagLog();
