// The keypad-tone detector: records the selected capture device at 11025 Hz in
// 256-sample blocks, analyses each block and hands every new key to the key handler
// (the attendant installs the Skype link's OnDtmfKey).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/dtmf_analysis.h"
#include "common/event.h"
#include "wave/wave.h"

inline constexpr int kDtmfBuffers = 43;  // capture buffers and queue slots

struct DtmfBuffer {
    wave::Header header;  // data, 512 bytes, user = index 0..42
    uint32_t nTick;       // millisecond tick of completion
    std::atomic<int> bInQueue;
    int bPrepared;
    std::atomic<int> bOverflow;  // came back to a full queue: the thread re-queues it
};

struct DtmfDetector {
    std::unique_ptr<wave::Device> hWaveIn;  // capture device
    std::thread hThread;                    // DtmfThread
    std::thread::id nThreadId;

    std::mutex queueLock;
    DtmfBuffer aBuffers[kDtmfBuffers];
    char* pBufferData;         // 43 x 512 bytes while started
    int anRing[kDtmfBuffers];  // buffer indices, -1 when free
    int nWrite;                // equal indices: empty
    int nRead;

    std::unique_ptr<DtmfTables> pTables;  // built by each start

    std::mutex stateLock;
    common::Event wakeUp{false};  // auto-reset
    int bStartPending;
    int bRunning;
    int bStopRequested;
    int bExited;
    int nCompleted;  // completed buffers not yet analysed

    int nSensitivity;
    DtmfKeyState keys;  // previous masks; the two key bytes survive calls
};

extern DtmfDetector g_DtmfDetector;
// The block under analysis.
extern int16_t g_anDtmfBlock[kDtmfBlockSize];

// Receives each new key on the detector thread; one character of "123A456B789C*0#D".
using DtmfKeyHandler = void (*)(char key);
// Installs the key handler; null leaves the keys printed only.
void DtmfSetKeyHandler(DtmfKeyHandler handler);

int DtmfInit();
// Starts capture on g_nDeviceInId and the detector thread; 1 started, 0 not.
int DtmfStart();
void DtmfStop();
