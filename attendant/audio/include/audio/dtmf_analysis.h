// Keypad-tone analysis of one 256-sample block captured at 11025 Hz: the
// fixed-point FFT, the bin magnitudes and the per-block key decision.
#pragma once

#include <cstdint>

constexpr int kDtmfBlockSize = 256;     // samples per analysis block (23.22 ms)
constexpr int kDtmfSampleRate = 11025;  // capture rate in Hz
constexpr int kDtmfBins = 128;          // spectrum bins 0..127, 43.07 Hz each
constexpr int kDtmfSensitivity = 8;

// Tables built once per start; the only floating point of the detector.
struct DtmfTables {
    int16_t nSize;                     // block size N (256)
    int16_t anWindow[kDtmfBlockSize];  // raised-cosine window, Q15
    int16_t
        anBitRev[kDtmfBlockSize];  // 2 * rev7(i): offset of complex value i in bit-reversed order
    int16_t anTwiddle[kDtmfBlockSize];  // (s, c) pairs in bit-reversed order, Q15
};

// Tone presence of the previous block and the key memory that makes a key
// count only on its second block.
struct DtmfKeyState {
    uint8_t nPrevLowMask;   // bit i: low-group tone i was present
    uint8_t nPrevHighMask;  // bit i: high-group tone i was present
    char cPrevKey;          // previous block's candidate, 0 for none
    char cLastKey;          // last key reported, 0 for none
};

void DtmfBuildTables(DtmfTables* pTables);

// Windows, transforms and measures one block in place; anMag receives the
// magnitudes of bins 0..127. Real-time path: no allocation, no locks.
void DtmfSpectrum(const DtmfTables& tables, int16_t* pnBlock, int32_t* anMag);

// Decides on one block's magnitudes; returns the key to report now or 0.
char DtmfDecide(const int32_t* anMag, int nSensitivity, DtmfKeyState* pState);

// The three steps above for one block; pnBlock is overwritten.
char DtmfAnalyseBlock(const DtmfTables& tables, int nSensitivity, int16_t* pnBlock,
                      DtmfKeyState* pState);

// Integer square-root estimate used for the magnitudes: about 16 * sqrt(p).
int32_t DtmfMagnitude(int32_t nPower);
