// The capture ring buffer of the recogniser: a ring of capture segments filled
// by the device, a unit window handed to a consumer, a length limit and an
// optional copy of the whole recording. 8000 Hz mono 16-bit.
#pragma once

#include <cstdint>
#include <vector>

#include "wave/wave.h"

struct RecConfig {
    int nRingSegN;      // ring segments (capture buffers)
    int nSliceBytes;    // bytes of one segment: SliceTimeMs x 16
    int nUnitSamples;   // samples of the unit handed to the consumer: UnitUttMs x 8
    int nUnitBytes;     // UnitUttMs x 16
    int nSliceTimeMs;   // "-SliceTimeMs"
    int nUnitUttMs;     // "-UnitUttMs"
    short* pUnitBuf;    // (pre-roll + 1) slices, owned by the recorder
    int nSliceSamples;  // SliceTimeMs x 8
};

extern RecConfig g_RecConfig;

// Consumer: (unit samples, unit bytes, first call); non-zero ends the utterance.
using RecConsumer = int (*)(short* pUnit, int nBytes, int bFirst);

// Parses the sound configuration and allocates the buffers; 1 ready, 0 failed.
int InitRecorder(const char* pszPath);
// Empty or null path: the built-in values 25 / 200 / 200. 1 parsed, 0 error.
int ParseSoundConfig(const char* pszPath);
int InitRecBuf(RecConfig* pConfig);
// A buffer of nMs x 16 bytes (release with free()); *pnBytes gets its size.
char* AllocSoundBuf(int nMs, int* pnBytes);
// 1: the consumer ended the utterance; 2: nMaxMs reached; 0: failure.
int ActiveRecord(int nMaxMs, RecConsumer pConsumer, char* pDest, int nDestSize, int* pnOutBytes);
int InfiniteRec(RecConfig* pConfig, int nMaxMs, char* pDest, int* pnOutBytes);
