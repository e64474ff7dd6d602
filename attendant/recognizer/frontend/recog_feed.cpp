// Recognition feed: one front-end block per capture unit, one search step per
// delivered frame, the delayed frames flushed into the search at speech end.
#include "recognizer/frontend/recog_feed.h"

#include "diaglog/diaglog.h"
#include "recognizer/frontend/parm_interface.h"
#include "recognizer/recognizer.h"

static_assert(kFeatureFrameFloats == kFeatureFrameSize, "front-end and search frame sizes differ");
static_assert(kParmFeatureDim == kRecogFeatureDim, "front-end and search dimensions differ");

namespace {

RecogSearchStep g_pfnSearchStep = ViteFsnTxCnBmA;  // per-frame search
RecogTraceWriter g_pfnTrace = WriteLog;            // diagnostic log
int g_bFirstStep = 0;                              // next search step starts the utterance
float g_afFrame[kFeatureFrameFloats];              // the frame handed to the search

int Search(int bFirst) {
    if (!g_pfnSearchStep) return 0;
    const float* frames[1] = {g_afFrame};
    return g_pfnSearchStep(frames, 1, bFirst);
}

}  // namespace

void SetRecogFeed(RecogSearchStep search, RecogTraceWriter trace) {
    g_pfnSearchStep = search;
    g_pfnTrace = trace;
}

int RecogCaptureCallback(short* unit, int unitBytes, int bFirst) {
    if (bFirst) {
        ResetParmInterface();
        g_bFirstStep = 1;
    }
    if (!unit || unitBytes < static_cast<int>(kParmBlockSamples * sizeof(int16_t))) return 0;
    const int code = ParmProcessBlock(unit, g_afFrame);
    if (code == PARM_NO_FRAME || code == PARM_ZERO_SKIP) return 0;
    const int stop = Search(g_bFirstStep);
    g_bFirstStep = 0;
    if (g_pfnTrace) {
        const char* letter = code == PARM_SILENCE        ? "~"
                             : code == PARM_SPEECH_BEGIN ? "B"
                             : code == PARM_IN_SPEECH    ? "S"
                             : code == PARM_SPEECH_END   ? "E"
                                                         : nullptr;
        if (letter) g_pfnTrace(letter);
    }
    if (code == PARM_SPEECH_END) {
        while (ParmFlushFrame(g_afFrame)) Search(0);
        return 1;
    }
    return stop ? 1 : 0;
}
