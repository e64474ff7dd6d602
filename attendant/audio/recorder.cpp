// Capture ring buffer: configuration file, segment ring, unit window, consumer loop.
#include "audio/recorder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audio/wave_devices.h"
#include "common/event.h"

RecConfig g_RecConfig{};

namespace {

// Without a completion for this long the device has stopped delivering.
constexpr int kStallMs = 3000;
// Upper bounds that keep a configuration's buffers within reason.
constexpr long kMaxSegments = 10000;
constexpr long kMaxMs = 60000;
// The ring and the unit window together: 32 MB, some 17 minutes of audio.
constexpr size_t kMaxBufferBytes = size_t{32} << 20;

struct Recorder {
    bool bReady = false;
    int nPreRoll = 0;         // slices before the window is full
    std::vector<short> unit;  // unit window
    std::vector<char> ring;   // segment count x slice bytes
    std::unique_ptr<wave::Header[]> headers;
    std::atomic<int> nFilled{0};      // filled segments not yet consumed
    std::atomic<int> bDeviceGone{0};  // a segment came back short: capture ended
    int nSliceLimit = 0;
    RecConsumer pConsumer = nullptr;
    long long nDestSize = -1;  // destination size given to ActiveRecord, -1 when none
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

common::Event& SliceEvent() {
    static common::Event event(true);
    return event;
}

void OnSegment(wave::Message message, wave::Header* header, void*) {
    if (message != wave::Message::kData) return;
    Recorder& r = TheRecorder();
    if (header->bytes_recorded < header->buffer_length) r.bDeviceGone = 1;
    r.nFilled.fetch_add(1);
    SliceEvent().Set();
}

// Parsed values: -1 until a keyword names them.
struct Parsed {
    long seg = -1, slice = -1, unit = -1;
};

bool ToInt(const std::string& text, long* value) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

int Parse(FILE* f, const char* pszPath, Parsed* out) {
    char token[261];
    while (fscanf(f, "%260s", token) == 1) {
        if (token[0] == '#') {
            // The rest of the comment's line.
            int c;
            int skipped = 0;
            while ((c = fgetc(f)) != EOF && c != '\n' && ++skipped < 260) {
            }
            continue;
        }
        long* slot = nullptr;
        if (strcmp(token, "-RingSegN") == 0)
            slot = &out->seg;
        else if (strcmp(token, "-SliceTimeMs") == 0)
            slot = &out->slice;
        else if (strcmp(token, "-UnitUttMs") == 0)
            slot = &out->unit;
        if (!slot) {
            printf("Unknown keywords '%s'!\n", token);
            return 0;
        }
        std::string keyword = token;
        if (fscanf(f, "%260s", token) != 1) {
            printf("Missing value for '%s' !!\n", keyword.c_str());
            return 0;
        }
        long v = 0;
        const long limit = slot == &out->seg ? kMaxSegments : kMaxMs;
        if (!ToInt(token, &v) || v <= 0 || v > limit) {
            printf("Invalid value '%s' for '%s' (1 to %ld) !!\n", token, keyword.c_str(), limit);
            return 0;
        }
        *slot = v;
    }
    (void)pszPath;
    return 1;
}

}  // namespace

int ParseSoundConfig(const char* pszPath) {
    RecConfig& cfg = g_RecConfig;
    Parsed parsed;
    if (pszPath && *pszPath) {
        FILE* f = fopen(pszPath, "r");
        if (!f) {
            printf("Warning: cannot open config file '%s'!!\n", pszPath);
            return 0;
        }
        int ok = Parse(f, pszPath, &parsed);
        fclose(f);
        if (!ok) return 0;
    }
    // A keyword the file leaves out keeps the built-in value.
    cfg.nRingSegN = static_cast<int>(parsed.seg > 0 ? parsed.seg : 25);
    cfg.nSliceTimeMs = static_cast<int>(parsed.slice > 0 ? parsed.slice : 200);
    cfg.nUnitUttMs = static_cast<int>(parsed.unit > 0 ? parsed.unit : 200);
    return 1;
}

int InitRecBuf(RecConfig* pConfig) {
    Recorder& r = TheRecorder();
    r.bReady = false;
    RecConfig& c = *pConfig;
    if (c.nRingSegN <= 0 || c.nSliceTimeMs <= 0 || c.nUnitUttMs <= 0) {
        printf("Memory allocation error in InitRecBuf()!!");
        return 0;
    }
    c.nSliceBytes = c.nSliceTimeMs * 16;
    c.nSliceSamples = c.nSliceTimeMs * 8;
    c.nUnitBytes = c.nUnitUttMs * 16;
    c.nUnitSamples = c.nUnitUttMs * 8;
    r.nPreRoll = (c.nUnitUttMs + c.nSliceTimeMs - 1) / c.nSliceTimeMs - 1;
    const size_t unit_bytes = static_cast<size_t>(r.nPreRoll + 1) * c.nSliceBytes;
    const size_t ring_bytes = static_cast<size_t>(c.nRingSegN) * c.nSliceBytes;
    if (unit_bytes + ring_bytes > kMaxBufferBytes) {
        printf("Memory allocation error in InitRecBuf()!!");
        return 0;
    }
    r.headers.reset(new (std::nothrow) wave::Header[c.nRingSegN]);
    if (!r.headers) {
        printf("Memory allocation error in InitRecBuf()!!");
        return 0;
    }
    r.unit.assign(unit_bytes / 2 + 1, 0);
    r.ring.assign(ring_bytes, 0);
    c.pUnitBuf = r.unit.data();
    r.bReady = true;
    return 1;
}

int InitRecorder(const char* pszPath) {
    if (!ParseSoundConfig(pszPath)) {
        printf("Parsing configuration file error: %s !!\n", pszPath ? pszPath : "");
        return 0;
    }
    if (!InitRecBuf(&g_RecConfig)) {
        printf("Failed to allocate buffers for recording...");
        return 0;
    }
    return 1;
}

char* AllocSoundBuf(int nMs, int* pnBytes) {
    char* p = nullptr;
    if (nMs > 0 && nMs <= INT_MAX / 16)
        p = static_cast<char*>(calloc(static_cast<size_t>(nMs), 16));
    if (pnBytes) *pnBytes = p ? nMs * 16 : 0;
    return p;
}

int ActiveRecord(int nMaxMs, RecConsumer pConsumer, char* pDest, int nDestSize, int* pnOutBytes) {
    printf("\nEnter ActiveRecord()");
    if (pnOutBytes) *pnOutBytes = 0;
    if (pDest && static_cast<long long>(nMaxMs) * 16 > nDestSize) {
        printf("Sound buffer is not long enough !!\n");
        return 0;
    }
    TheRecorder().pConsumer = pConsumer;
    TheRecorder().nDestSize = pDest ? nDestSize : 0;
    int result = InfiniteRec(&g_RecConfig, nMaxMs, pDest, pnOutBytes);
    if (result == 0) printf("Warning: InfiniteRec() failure\n");
    return result;
}

int InfiniteRec(RecConfig* pConfig, int nMaxMs, char* pDest, int* pnOutBytes) {
    printf("\nEnter InfiniteRec()");
    printf("g_nDeviceInId = %d\n", g_nDeviceInId.load());
    Recorder& r = TheRecorder();
    int local_out = 0;
    int& out = pnOutBytes ? *pnOutBytes : local_out;
    out = 0;
    if (!r.bReady || !r.pConsumer) return 0;
    const RecConfig& c = *pConfig;
    // Appends stop at the destination size given to ActiveRecord; called
    // directly, at maxMs x 16 bytes (nothing without a limit).
    long long dest_size = r.nDestSize;
    r.nDestSize = -1;
    if (dest_size < 0) dest_size = nMaxMs > 0 ? static_cast<long long>(nMaxMs) * 16 : 0;
    // Counted wide: a limit near INT_MAX must not wrap into a negative count.
    const long long limit =
        nMaxMs == -1 ? 0 : (static_cast<long long>(nMaxMs) + c.nSliceTimeMs - 1) / c.nSliceTimeMs;
    r.nSliceLimit = static_cast<int>(limit > INT_MAX ? INT_MAX : limit);

    SliceEvent().Reset();
    r.bDeviceGone = 0;
    std::unique_ptr<wave::Device> device;
    int result = 0;
    bool started = false;
    if (wave::Open(wave::Direction::kIn, g_nDeviceInId, {8000, 1, 16}, OnSegment, nullptr,
                   &device) == wave::Error::kOk) {
        started = true;
        for (int i = 0; i < c.nRingSegN && started; ++i) {
            wave::Header& h = r.headers[i];
            h.data = r.ring.data() + static_cast<size_t>(i) * c.nSliceBytes;
            h.buffer_length = static_cast<uint32_t>(c.nSliceBytes);
            h.flags = 0;
            h.user = static_cast<uintptr_t>(i);
            started =
                device->Prepare(h) == wave::Error::kOk && device->AddBuffer(h) == wave::Error::kOk;
        }
        r.nFilled = 0;
        if (started) started = device->Start() == wave::Error::kOk;
    }

    if (started) {
        int ring = 0, slices = 0, preroll = r.nPreRoll, first = 1;
        char* unit = reinterpret_cast<char*>(r.unit.data());
        const size_t slice = static_cast<size_t>(c.nSliceBytes);
        auto append = [&] {
            if (!pDest) return;
            long long room = dest_size - out;
            long long n = room < c.nUnitBytes ? room : c.nUnitBytes;
            if (n <= 0) return;
            memcpy(pDest + out, unit, static_cast<size_t>(n));
            out += static_cast<int>(n);
        };
        for (;;) {
            if (r.nFilled <= 0) {
                SliceEvent().Reset();
                // Bounded: a device that stopped delivering ends the recording.
                int waited = 0;
                while (r.nFilled <= 0 && !SliceEvent().Wait(100)) {
                    waited += 100;
                    if (r.bDeviceGone || waited >= kStallMs) break;
                }
                if (r.nFilled <= 0) {
                    printf("Warning: no audio from the capture device\n");
                    result = 0;
                    break;
                }
            }
            wave::Header& seg = r.headers[ring];
            if (seg.bytes_recorded < seg.buffer_length) {
                result = 0;  // the device gave the segment back unfilled
                break;
            }
            if (r.nPreRoll > 0)
                memmove(unit, unit + slice, static_cast<size_t>(r.nPreRoll) * slice);
            memcpy(unit + static_cast<size_t>(r.nPreRoll) * slice, seg.data, slice);
            if (preroll > 0) {
                --preroll;
            } else {
                int done = r.pConsumer(r.unit.data(), c.nUnitBytes, first);
                append();
                if (done) {
                    result = 1;
                    break;
                }
                first = 0;
            }
            if (r.nSliceLimit && ++slices >= r.nSliceLimit) {
                result = 2;
                break;
            }
            seg.flags.fetch_and(~wave::kHeaderDone);
            device->AddBuffer(seg);
            r.nFilled.fetch_sub(1);
            ring = (ring + 1) % c.nRingSegN;
        }
    }

    if (device) {
        device->Stop();
        device->Reset();
        for (int i = 0; i < c.nRingSegN; ++i) device->Unprepare(r.headers[i]);
        device->Close();
    }
    return result;
}
