// The front-end object and its calling order: digital-silence skip, noise
// reduction, framing, waveform processing, cepstrum with endpoint detection,
// blind equalisation and the derivative back-end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend_internal.h"

namespace {

ParmInterface* g_pParm = nullptr;  // the single front-end object

// Dither: a triangular noise of up to +-4 sample units (about 1.6 rms, the
// quiet floor the training lines have) under every block once sound has been
// seen. Digital silence after a name would otherwise reach the log-energy and
// filter-bank floors, features no line and no training utterance has, and
// the filler model scores them badly. The sequence restarts at every reset,
// so a recording decodes the same every time.
constexpr float kDitherPeak = 4.0f;
constexpr uint32_t kDitherSeed = 0x2545f491u;

float DitherSample(uint32_t* state) {
    auto next = [state] {
        *state = *state * 1664525u + 1013904223u;
        return static_cast<float>(*state >> 8) * (1.0f / 16777216.0f);
    };
    const float a = next();
    return (a - next()) * kDitherPeak;
}

}  // namespace

void ParmFatal(const char* message) {
    std::fputs(message, stderr);
    std::fflush(stderr);
    // The process cannot go on without its front-end; say so in the exit status.
    std::exit(EXIT_FAILURE);
}

int InitParmInterface() {
    if (g_pParm) return 1;
    auto* p = static_cast<ParmInterface*>(std::calloc(1, sizeof(ParmInterface)));
    if (!p) return 0;
    p->aSlots[kModNoiseSup] = g_NoiseSupSlots;
    p->aSlots[kModWaveProc] = g_WaveProcSlots;
    p->aSlots[kModCepsCalc] = g_CepsCalcSlots;
    p->aSlots[kModBlindEq] = g_BlindEqSlots;
    p->aSlots[kModDerivCalc] = g_DerivCalcSlots;
    p->pfnFlush = DerivCalcFlush;
    for (int m = 0; m < kParmModuleN; ++m) {
        p->apState[m] = p->aSlots[m].alloc();
        if (!p->apState[m])
            ParmFatal("ERROR 1(ParmInterface):   Memory allocation error occured!\r\n");
    }
    p->pfHistory = static_cast<float*>(std::calloc(kParmHistoryLen, sizeof(float)));
    p->pfBlock = static_cast<float*>(std::calloc(kParmFrameShift, sizeof(float)));
    if (!p->pfHistory || !p->pfBlock)
        ParmFatal("ERROR 1(ParmInterface):   Memory allocation error occured!\r\n");
    p->nSampleRate = 8000;
    p->nEnergyAfterC0 = 0;
    g_pParm = p;
    return 1;
}

int GetFeatureDimN() { return kParmFeatureDim; }

void ResetParmInterface() {
    ParmInterface* p = g_pParm;
    if (!p) return;
    if (p->nSampleRate != 8000) {
        std::fprintf(stderr, "ERROR:   Invalid sampling frequency '%d'!\r\n", p->nSampleRate);
        std::fflush(stderr);
        std::exit(EXIT_FAILURE);
    }
    p->nFrameLen = kParmFrameLen;
    p->nFrameShift = kParmFrameShift;
    p->nFftLen = kParmFftLen;
    p->fStartFreq = 64.0f;
    for (int m = 0; m < kParmModuleN; ++m) p->aSlots[m].init(p->apState[m], p);
    std::memset(p->pfHistory, 0, sizeof(float) * kParmHistoryLen);
    p->nPendingOffset = -p->nFrameLen;
    p->nProcessedFrames = 0;
    p->bSoundSeen = 0;
    p->nSkippedBlocks = 0;
    p->nDitherState = kDitherSeed;
    p->nShiftCopy = p->nFrameShift;
}

// Real-time path: no allocation.
int ParmProcessBlock(const int16_t samples[kParmBlockSamples], float frame[kFeatureFrameFloats]) {
    ParmInterface* p = g_pParm;
    if (!p) return PARM_NO_FRAME;
    const int shift = p->nFrameShift;
    std::memmove(p->pfHistory, p->pfHistory + shift, sizeof(float) * (kParmHistoryLen - shift));
    long magnitude = 0;
    for (int i = 0; i < shift; ++i) {
        p->pfBlock[i] = samples[i];
        magnitude += samples[i] < 0 ? -samples[i] : samples[i];
    }
    if (magnitude == 0 && !p->bSoundSeen) {
        ++p->nSkippedBlocks;
        std::memset(frame, 0, sizeof(float) * kFeatureFrameFloats);
        return PARM_ZERO_SKIP;
    }
    p->bSoundSeen = 1;
    for (int i = 0; i < shift; ++i) p->pfBlock[i] += DitherSample(&p->nDitherState);
    float* denoised = p->pfHistory + kParmHistoryLen - shift;
    if (!p->aSlots[kModNoiseSup].process(p->apState[kModNoiseSup], p->pfBlock, denoised, p))
        return PARM_NO_FRAME;
    if (p->nPendingOffset < 0) {
        p->nPendingOffset += shift;
        if (p->nPendingOffset < 0) return PARM_NO_FRAME;
    }
    int take = p->nFrameLen + 1 + p->nPendingOffset;
    if (take > kParmHistoryLen) take = kParmHistoryLen;
    std::memcpy(p->afAnalysis, p->pfHistory + kParmHistoryLen - take, sizeof(float) * take);
    float* analysed = p->afAnalysis + 1;  // [0] is the sample before the frame
    float ceps[kParmCepsOut];
    p->aSlots[kModWaveProc].process(p->apState[kModWaveProc], analysed, nullptr, p);
    const int code = p->aSlots[kModCepsCalc].process(p->apState[kModCepsCalc], analysed, ceps, p);
    p->aSlots[kModBlindEq].process(p->apState[kModBlindEq], ceps, nullptr, p);
    if (!p->aSlots[kModDerivCalc].process(p->apState[kModDerivCalc], ceps, frame, p))
        return PARM_NO_FRAME;
    frame[35] = frame[38];
    return code;
}

int ParmFlushFrame(float frame[kFeatureFrameFloats]) {
    ParmInterface* p = g_pParm;
    if (!p) return 0;
    const int produced = p->pfnFlush(p->apState[kModDerivCalc], frame, p);
    frame[35] = frame[38];
    return produced;
}

void ReleaseParmInterface() {
    ParmInterface* p = g_pParm;
    if (!p) return;
    for (int m = 0; m < kParmModuleN; ++m) p->aSlots[m].release(p->apState[m]);
    std::free(p->pfHistory);
    std::free(p->pfBlock);
    std::free(p);
    g_pParm = nullptr;
}
