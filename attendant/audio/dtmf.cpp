// Keypad-tone detector: capture buffers circulate between the device and the
// detector thread through a ring of completed indices.
#include "audio/dtmf.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "audio/wave_devices.h"
#include "diaglog/diaglog.h"
#include "shell/message_box.h"
#include "skype/shared_state.h"

DtmfDetector g_DtmfDetector;
int16_t g_anDtmfBlock[kDtmfBlockSize];

namespace {

std::atomic<DtmfKeyHandler> g_keyHandler{nullptr};

constexpr uint32_t kBufferBytes = kDtmfBlockSize * 2;

uint32_t TickMs() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int Get(int DtmfDetector::*field) {
    std::lock_guard lock(g_DtmfDetector.stateLock);
    return g_DtmfDetector.*field;
}

void Put(int DtmfDetector::*field, int value) {
    std::lock_guard lock(g_DtmfDetector.stateLock);
    g_DtmfDetector.*field = value;
}

// Device thread: queue the completed buffer and wake the detector.
void OnCapture(wave::Message message, wave::Header* header, void* context) {
    if (message != wave::Message::kData) return;
    auto* d = static_cast<DtmfDetector*>(context);
    const int index = static_cast<int>(header->user);
    DtmfBuffer& buf = d->aBuffers[index];
    {
        std::lock_guard lock(d->queueLock);
        if ((d->nWrite + 1) % kDtmfBuffers != d->nRead) {
            d->anRing[d->nWrite] = index;
            d->nWrite = (d->nWrite + 1) % kDtmfBuffers;
            buf.bInQueue = 1;
            buf.nTick = TickMs();
        } else {
            // Not analysed, but not lost to capture either.
            buf.bOverflow = 1;
        }
    }
    {
        std::lock_guard lock(d->stateLock);
        ++d->nCompleted;
    }
    d->wakeUp.Set();
}

void GiveBack(DtmfDetector* d, DtmfBuffer& buf) {
    if (d->hWaveIn) d->hWaveIn->AddBuffer(buf.header);
}

void DtmfThread(DtmfDetector* d) {
    {
        std::lock_guard lock(d->stateLock);
        d->bRunning = 1;
        d->bStartPending = 0;
    }
    bool device_failed = false;
    for (;;) {
        for (;;) {
            int index = -1;
            {
                std::lock_guard lock(d->queueLock);
                if (d->nRead == d->nWrite) break;
                index = d->anRing[d->nRead];
            }
            DtmfBuffer& buf = d->aBuffers[index];
            const bool full = buf.header.bytes_recorded == kBufferBytes;
            if (full) memcpy(g_anDtmfBlock, buf.header.data, kBufferBytes);
            {
                std::lock_guard lock(d->queueLock);
                buf.bInQueue = 0;
                d->anRing[d->nRead] = -1;
                d->nRead = (d->nRead + 1) % kDtmfBuffers;
            }
            GiveBack(d, buf);
            for (DtmfBuffer& other : d->aBuffers) {
                int expected = 1;
                if (other.bOverflow.compare_exchange_strong(expected, 0)) {
                    std::lock_guard lock(d->stateLock);
                    --d->nCompleted;
                    GiveBack(d, other);
                }
            }
            // A buffer that came back short (capture stopped) holds no whole block.
            if (full) {
                if (char key =
                        DtmfAnalyseBlock(*d->pTables, d->nSensitivity, g_anDtmfBlock, &d->keys)) {
                    // Not a debug leftover: `dtmfdetect -d` reports keys through this line
                    // and its test reads it. No PIN on the console, not even the late
                    // second report of its last key.
                    const bool masked =
                        g_bWaitPin || g_szPendingPinKeys.Get().find(key) != std::string::npos;
                    printf("DTMF %c\n", masked ? '*' : key);
                    fflush(stdout);
                    if (DtmfKeyHandler handler = g_keyHandler.load()) handler(key);
                }
            }
            std::lock_guard lock(d->stateLock);
            --d->nCompleted;
        }
        d->wakeUp.Wait(100);
        if (Get(&DtmfDetector::bStopRequested)) break;
        // Without its device no key can come: the caller is stuck, so the call ends.
        if (!device_failed && d->hWaveIn && d->hWaveIn->failed()) {
            device_failed = true;
            WriteLog("\nDTMF: the capture device failed; the call is ended\n");
            if (g_bAttendant) g_bAttendant = 0;
        }
    }
    std::lock_guard lock(d->stateLock);
    d->bRunning = 0;
    d->bExited = 1;
}

// Releases the device and the buffers; every buffer is back after the reset.
void ReleaseCapture(DtmfDetector* d) {
    if (d->hWaveIn) {
        d->hWaveIn->Stop();
        d->hWaveIn->Reset();
        for (DtmfBuffer& buf : d->aBuffers) {
            if (buf.bPrepared) d->hWaveIn->Unprepare(buf.header);
            buf.bPrepared = 0;
        }
        d->hWaveIn->Close();
        d->hWaveIn.reset();
    }
    delete[] d->pBufferData;
    d->pBufferData = nullptr;
    for (DtmfBuffer& buf : d->aBuffers) {
        buf.header.data = nullptr;
        buf.header.flags = 0;
        buf.bInQueue = 0;
        buf.bOverflow = 0;
    }
    d->pTables.reset();
}

}  // namespace

void DtmfSetKeyHandler(DtmfKeyHandler handler) { g_keyHandler = handler; }

int DtmfInit() {
    DtmfDetector& d = g_DtmfDetector;
    d.nSensitivity = kDtmfSensitivity;
    d.hWaveIn.reset();
    std::lock_guard lock(d.stateLock);
    d.wakeUp.Reset();
    d.bStartPending = 0;
    d.bRunning = 0;
    d.bStopRequested = 0;
    d.bExited = 1;
    d.nCompleted = 0;
    return 1;
}

int DtmfStart() {
    DtmfDetector& d = g_DtmfDetector;
    {
        std::lock_guard lock(d.stateLock);
        if (d.bStartPending || d.bRunning) return 0;
        d.keys.nPrevLowMask = 0;
        d.keys.nPrevHighMask = 0;
        d.nCompleted = 0;
    }
    if (d.hThread.joinable()) d.hThread.join();  // the previous call's thread has exited
    d.nThreadId = {};

    d.pTables = std::make_unique<DtmfTables>();
    DtmfBuildTables(d.pTables.get());
    bool ok = wave::Open(wave::Direction::kIn, g_nDeviceInId, {kDtmfSampleRate, 1, 16}, OnCapture,
                         &d, &d.hWaveIn) == wave::Error::kOk;
    {
        std::lock_guard lock(d.queueLock);
        for (int& slot : d.anRing) slot = -1;
        d.nWrite = d.nRead = 0;
    }
    if (ok) {
        d.pBufferData = new char[kDtmfBuffers * kBufferBytes]();
        for (int i = 0; i < kDtmfBuffers && ok; ++i) {
            DtmfBuffer& buf = d.aBuffers[i];
            buf.header.data = d.pBufferData + i * kBufferBytes;
            buf.header.buffer_length = kBufferBytes;
            buf.header.user = static_cast<uintptr_t>(i);
            buf.header.flags = 0;
            buf.bInQueue = 0;
            buf.bOverflow = 0;
            ok = d.hWaveIn->Prepare(buf.header) == wave::Error::kOk;
            buf.bPrepared = ok;
            ok = ok && d.hWaveIn->AddBuffer(buf.header) == wave::Error::kOk;
        }
        ok = ok && d.hWaveIn->Start() == wave::Error::kOk;
    }
    if (!ok) {
        ReleaseCapture(&d);
        ShowMessageBox("Could not open wave device", "DTMF FFT");
        return 0;
    }
    {
        std::lock_guard lock(d.stateLock);
        d.bStartPending = 1;
        d.bRunning = 0;
        d.bStopRequested = 0;
        d.bExited = 1;
    }
    try {
        d.hThread = std::thread(DtmfThread, &d);
        d.nThreadId = d.hThread.get_id();
    } catch (const std::system_error&) {
        Put(&DtmfDetector::bStartPending, 0);
        DtmfStop();
        ShowMessageBox("Could not start thread", "DTMFFFT");
        return 0;
    }
    return 1;
}

void DtmfStop() {
    DtmfDetector& d = g_DtmfDetector;
    if (Get(&DtmfDetector::bStartPending) || Get(&DtmfDetector::bRunning)) {
        {
            std::lock_guard lock(d.stateLock);
            d.bExited = 0;
            d.bStopRequested = 1;
        }
        d.wakeUp.Set();
        while (!Get(&DtmfDetector::bExited)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (d.hThread.joinable()) d.hThread.join();
    d.nThreadId = {};
    ReleaseCapture(&d);
    d.wakeUp.Reset();
}
