// The prompt player: one prompt at a time on the selected output device, with
// barge-in by key. The device's callback only marks the end; the waiting thread
// or the next prompt closes the device.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/wave_devices.h"
#include "diaglog/diaglog.h"
#include "skype/shared_state.h"
#include "wave/wave.h"

namespace {

struct Player {
    std::mutex mu;                         // held while a prompt starts or stops
    wave::Header header;                   // the one playback header
    std::unique_ptr<wave::Device> device;  // open while a prompt plays
    std::vector<char> samples;             // the prompt's own copy, freed after the header is back
    std::chrono::steady_clock::time_point
        deadline;  // the prompt's length and a margin from its start
};

// A prompt that ends this much after its own length is stuck (a host that
// stopped moving audio); well beyond any late service thread.
constexpr auto kPromptMargin = std::chrono::seconds(3);

Player& ThePlayer() {
    static Player player;
    return player;
}

void OnPlayerEvent(wave::Message, wave::Header*, void*) {
    // The service marks the header done once this returns; nothing else to do here.
}

// Resets and closes the device; the header comes back before the samples go.
// Called with the player lock.
void StopLocked(Player& p) {
    if (!p.device) return;
    p.device->Reset();
    p.device->Unprepare(p.header);
    p.device->Close();
    p.device.reset();
    p.samples.clear();
    p.samples.shrink_to_fit();
}

// The caller cannot hear the attendant any more: finish the call the way
// Exit does, so that the supervisor hangs up and restores the devices.
void PlaybackFailed(const char* why) {
    WriteLogFormat("\nPrompt stopped: %s; the call is ended\n", why);
    if (g_bAttendant) g_bAttendant = 0;
}

}  // namespace

uint32_t PlayPcmFile(const char* pszPath, int bWait, long nOffset) {
    std::vector<char> bytes;
    long size = 0;
    FILE* f = pszPath ? fopen(pszPath, "rb") : nullptr;
    if (!f) {
        printf("fopen(%s) failed !!\n", pszPath ? pszPath : "");
    } else {
        if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
        if (size < 0) size = 0;
        if (nOffset < 0) nOffset = 0;
        if (nOffset < size) {
            bytes.resize(static_cast<size_t>(size - nOffset));
            fseek(f, nOffset, SEEK_SET);
            bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
        }
        fclose(f);
    }
    // Whole frames only; a stray odd byte is not audio.
    const uint32_t length = static_cast<uint32_t>(bytes.size() & ~size_t{1});
    PlayPcmBuffer(bytes.data(), length, bWait);
    const uint32_t rate = g_nPlayRate;
    return rate ? static_cast<uint32_t>(uint64_t{bytes.size()} * 1000 / (uint64_t{rate} * 2)) : 0;
}

int PlayPcmBuffer(const char* pBuffer, uint32_t nBytes, int bWait) {
    Player& p = ThePlayer();
    {
        std::lock_guard lock(p.mu);
        StopLocked(p);  // a new prompt cuts the previous one off
        p.samples.assign(pBuffer, pBuffer + (pBuffer ? nBytes & ~1u : 0));
        p.header.data = p.samples.data();
        p.header.buffer_length = static_cast<uint32_t>(p.samples.size());
        p.header.loops = 0;
        p.header.flags = 0;
        const wave::PcmFormat format{g_nPlayRate.load(), 1, 16};
        if (wave::Open(wave::Direction::kOut, g_nDeviceOutId, format, OnPlayerEvent, nullptr,
                       &p.device) != wave::Error::kOk) {
            p.samples.clear();
            return 0;
        }
        const uint64_t bytes_per_second = uint64_t{format.rate} * 2;
        p.deadline = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(p.samples.size() * 1000 / bytes_per_second) +
                     kPromptMargin;
        if (p.device->Prepare(p.header) != wave::Error::kOk ||
            p.device->AddBuffer(p.header) != wave::Error::kOk) {
            p.device->Unprepare(p.header);
            p.device.reset();
            p.header.flags = 0;
            p.samples.clear();
            return 0;
        }
    }
    if (bWait) WaitPlayEnd();
    return 1;
}

void WaitPlayEnd() {
    Player& p = ThePlayer();
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard lock(p.mu);
        deadline = p.deadline;
    }
    for (;;) {
        const uint32_t flags = p.header.flags.load();
        if (flags == 0 || (flags & wave::kHeaderDone)) {
            std::lock_guard lock(p.mu);
            // A device whose back-end failed hands the header back as done.
            const bool failed = p.device && p.device->failed();
            if (p.header.flags.load() & wave::kHeaderDone) StopLocked(p);
            if (failed) PlaybackFailed("the playback device failed");
            return;
        }
        if (g_bKeyPressed == 1 && g_bBargeIn == 1) {
            std::lock_guard lock(p.mu);
            StopLocked(p);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard lock(p.mu);
            StopLocked(p);
            PlaybackFailed("the prompt did not end within its length");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
