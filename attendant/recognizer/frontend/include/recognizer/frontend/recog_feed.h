// The recognition feed: the capture consumer that drives the front-end and
// the per-frame search while the caller speaks, and ends the recording.
#pragma once

#include <cstdint>

// One search step over nFrames frames; nonzero asks to stop the recording.
using RecogSearchStep = int (*)(const float* const* frames, int nFrames, int bFirstFrame);
// Writes a short text to the diagnostic log.
using RecogTraceWriter = void (*)(const char* text);

// Installs the search step and the trace writer (either may be null: no
// search, no trace). By default the feed drives ViteFsnTxCnBmA and writes its
// letters with WriteLog.
void SetRecogFeed(RecogSearchStep search, RecogTraceWriter trace);

// Capture consumer: unit holds unitBytes of 16-bit samples, of which the
// first 80 (10 ms) are used; bFirst marks the first block of a recording.
// Returns 1 when the utterance is complete (speech ended or the search
// asked to stop), else 0. Runs on the engine thread; allocates nothing.
// Its type is the recorder's consumer type (ActiveRecord).
int RecogCaptureCallback(short* unit, int unitBytes, int bFirst);
