// Selection of the attendant's wave devices by product name, the prompt player
// with barge-in, the small mixer layer and the record-source step.
#pragma once

#include <atomic>
#include <cstdint>

// Selected devices; -1 is the system default device.
extern std::atomic<int32_t> g_nDeviceInId;
extern std::atomic<int32_t> g_nDeviceOutId;
// Sample rate of prompt playback in Hz.
extern std::atomic<uint32_t> g_nPlayRate;

// Device names the attendant selects.
inline constexpr const char* kCaptureCableName = "Sorvinta Virtual Cable 1";
inline constexpr const char* kPlaybackCableName = "Sorvinta Virtual Cable 2";

// Select by product name (case ignored); return the id now selected, -1 for
// an empty name.
int SetWaveInDevice(const char* pszName);
int SetWaveOutDevice(const char* pszName);

// Plays a raw prompt file (16-bit mono at g_nPlayRate) from byte nOffset to its
// end on g_nDeviceOutId; returns the duration of what was played in ms.
uint32_t PlayPcmFile(const char* pszPath, int bWait, long nOffset);
// Starts one prompt (the player keeps its own copy of the samples); with bWait
// returns after WaitPlayEnd. 1 started, 0 when the device refused.
int PlayPcmBuffer(const char* pBuffer, uint32_t nBytes, int bWait);
// Blocks until the prompt has ended or a key cut it off (g_bKeyPressed and
// g_bBargeIn both 1); returns at once when nothing plays.
void WaitPlayEnd();

// Mixer of the selected output device. 1 when it could be opened.
int SetMicMute(int bMute);
int SetMasterMute(int bMute);
// With the cables only logs the selection; always 1.
int SelectRecordSource(const char* pszSource, uint32_t nFlags);
