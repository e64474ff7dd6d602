// Acoustic front-end of the recogniser: 8 kHz PCM blocks of 10 ms in, one
// 40-float feature frame per 10 ms out, plus the speech endpoint decision.
#pragma once

#include <cstdint>

// Floats of one feature frame as handed to the search; the search reads the first 36.
constexpr int kFeatureFrameFloats = 40;

constexpr int kParmBlockSamples = 80;  // samples per ParmProcessBlock call (10 ms at 8 kHz)
constexpr int kParmFeatureDim = 36;    // what GetFeatureDimN reports

// Result codes of ParmProcessBlock.
enum ParmCode : int {
    PARM_NO_FRAME = 0,      // pipeline still filling, or a module failed
    PARM_SILENCE = 1,       // frame delivered; detector state: silence
    PARM_SPEECH_BEGIN = 2,  // frame delivered; speech has begun
    PARM_IN_SPEECH = 4,     // frame delivered; inside speech
    PARM_SPEECH_END = 8,    // frame delivered; speech has ended
    PARM_NO_DECISION = 16,  // frame delivered; no detector decision at this frame
    PARM_ZERO_SKIP = 128,   // leading digital silence skipped; frame is all zeros
};

// Creates the single front-end object: 1 ok, 0 when it cannot be allocated.
int InitParmInterface();
// Feature dimension the acoustic models must have (36).
int GetFeatureDimN();
// Per-utterance reset; call before the first block of every recording.
void ResetParmInterface();
// Feeds one block of 80 samples; fills frame when the code says a frame was
// delivered. Real-time path: allocates nothing.
int ParmProcessBlock(const int16_t samples[kParmBlockSamples], float frame[kFeatureFrameFloats]);
// Delivers one of the delayed frames after speech end: nonzero while a frame was produced.
int ParmFlushFrame(float frame[kFeatureFrameFloats]);
// Frees the front-end object.
void ReleaseParmInterface();
