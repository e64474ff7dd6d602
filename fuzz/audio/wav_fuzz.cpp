// The WAV reader of the keypad-tone tools, and the detector on what it reads.
#include <cstring>

#include "audio/dtmf_analysis.h"
#include "memfile.h"
#include "wav_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemFile file(data, size);
    if (!file.ok()) return 0;
    common::Result<dtmftool::Audio> read = dtmftool::ReadWav(file.path());
    if (!read) return 0;
    const dtmftool::Audio& audio = *read;
    static DtmfTables tables = [] {
        DtmfTables t;
        DtmfBuildTables(&t);
        return t;
    }();
    DtmfKeyState state{};
    int16_t block[kDtmfBlockSize];
    for (size_t at = 0; at + kDtmfBlockSize <= audio.samples.size() && at < 64 * kDtmfBlockSize;
         at += kDtmfBlockSize) {
        memcpy(block, audio.samples.data() + at, sizeof block);
        DtmfAnalyseBlock(tables, kDtmfSensitivity, block, &state);
    }
    return 0;
}
