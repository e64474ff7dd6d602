// Internals shared by the front-end's modules: the object, the module slots,
// the packed real FFT and the mel filter-bank routines.
#pragma once

#include <cstdint>

#include "recognizer/frontend/parm_interface.h"

constexpr int kParmFftLen = 256;     // FFT length of every stage
constexpr int kParmFrameLen = 200;   // analysis frame, 25 ms
constexpr int kParmFrameShift = 80;  // 10 ms
constexpr int kParmHistoryLen = kParmFrameLen + kParmFrameLen % kParmFrameShift + 1;  // 241
constexpr int kParmCepsOut = 14;  // c1..c12, c0, logE
constexpr int kParmModuleN = 5;

struct ParmInterface;

// One module of the chain: allocate, initialise, process, delete.
struct ParmModuleSlots {
    void* (*alloc)();                                // null on failure
    void (*init)(void* state, ParmInterface* parm);  // per-utterance reset
    int (*process)(void* state, float* in, float* out, ParmInterface* parm);
    void (*release)(void* state);
};

struct ParmInterface {
    int nEnergyAfterC0;                    // always 0: logE comes after c0
    int nFftLen;                           // FFT length, 256
    int nFrameShift;                       // frame shift in samples, 80
    int nFrameLen;                         // analysis frame length in samples, 200
    int nProcessedFrames;                  // frames through the noise reduction (its own counter)
    int nShiftCopy;                        // nFrameShift, set at reset
    int nSampleRate;                       // 8000, set at creation
    int nPendingOffset;                    // samples missing before the first full frame (negative)
    float fStartFreq;                      // lowest cepstral mel frequency, Hz
    int bSoundSeen;                        // a block that was not all zeros arrived since reset
    int nSkippedBlocks;                    // leading all-zero blocks skipped since reset
    uint32_t nDitherState;                 // dither generator, seeded at reset
    float* pfHistory;                      // kParmHistoryLen denoised samples, oldest first
    float* pfBlock;                        // current block as floats
    void* apState[kParmModuleN];           // module states, chain order
    ParmModuleSlots aSlots[kParmModuleN];  // module operations, chain order
    int (*pfnFlush)(void* state, float* out, ParmInterface* parm);  // flush of the last module
    float afAnalysis[kParmHistoryLen];  // analysis buffer: [0] precedes the frame
};

// Chain order.
enum { kModNoiseSup = 0, kModWaveProc, kModCepsCalc, kModBlindEq, kModDerivCalc };

// Module slot tables (one per file).
extern const ParmModuleSlots g_NoiseSupSlots;
extern const ParmModuleSlots g_WaveProcSlots;
extern const ParmModuleSlots g_CepsCalcSlots;
extern const ParmModuleSlots g_BlindEqSlots;
extern const ParmModuleSlots g_DerivCalcSlots;
int DerivCalcFlush(void* state, float* out, ParmInterface* parm);

// Ends the process after an allocation failure inside the front-end.
[[noreturn]] void ParmFatal(const char* message);

// In-place real FFT of 256 points. Output layout: real part of bin k at k
// (k = 0..128), imaginary part of bin k at 256 - k (k = 1..127).
void ParmRealFft256(float* data);

// A triangular filter over consecutive FFT bins.
struct MelWindow {
    int nStart;       // first bin
    int nLength;      // number of bins
    float* pfWeight;  // nLength weights
};

// A filter bank: nChannels windows and their weight storage.
struct MelBank {
    int nChannels;
    MelWindow* pWindows;
};

// Noise-reduction style bank: nChannels bands with centres mel-spaced from
// fStart to fs/2 inclusive, edge bands half triangles, each normalised to sum 1.
// Prints the MelProc messages and ends the process on allocation failure.
void MelBankInitCentred(MelBank* bank, float fStart, float fSampleRate, int nFftLen, int nChannels);
// Cepstrum style bank: nChannels full triangles with edges mel-spaced from
// fStart to fs/2 (nChannels + 2 edges), unnormalised.
void MelBankInitEdges(MelBank* bank, float fStart, float fSampleRate, int nFftLen, int nChannels);
void MelBankRelease(MelBank* bank);
// out[c] = sum of spectrum[bin] * weight over each channel's bins.
void MelBankApply(const MelBank* bank, const float* spectrum, float* out);
