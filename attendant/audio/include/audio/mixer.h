// The mixer layer: one short-lived CMixer per operation, holding the eight
// control records found on the output device's speakers destination.
#pragma once

#include <cstdint>
#include <memory>

#include "wave/wave.h"

struct ControlInfo {
    uint32_t bFound;   // 0 or 1
    uint32_t nLineId;  // line the control belongs to
    uint32_t nControlId;
    uint32_t nControlType;  // wave::ControlType
    uint32_t nFlags;        // wave::kControl*
    uint32_t nItems;        // list items (lists)
    int32_t nMinimum;
    int32_t nMaximum;
    uint32_t nSteps;
    uint32_t nItemIndex;    // list-item records: index of the item in its list
    uint32_t bMultiSelect;  // list-item records: 1 multiple-select mixer, 0 mux
};

class CMixer {
  public:
    // Record numbers (1-based as listed).
    enum Record {
        kSpeakersVolume = 1,
        kSpeakersMute,
        kWaveOutVolume,
        kAuxVolume,
        kWaveOutMute,
        kWaveOutItem,
        kMicMute,
        kMicItem,
    };

    CMixer();
    ~CMixer();
    // Opens the mixer of g_nDeviceOutId and fills the records; 1 or 0.
    int SetOutMixerDevice();
    // Writes a mute record (2, 7); nothing when it was not found or not open.
    void SetMute(Record nRecord, int bMute);
    // Writes a list-item record (6, 8).
    void SetListItem(Record nRecord, int bValue);
    void Close();
    const ControlInfo& Info(Record nRecord) const { return m_aControls[nRecord - 1]; }

  private:
    uint32_t m_nMixerId = 0;
    std::unique_ptr<wave::Mixer> m_hMixer;
    ControlInfo m_aControls[8];
};
