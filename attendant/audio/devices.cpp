// Device selection by product name, the record-source step and the mixer layer.
#include <cctype>
#include <cstdio>
#include <vector>

#include "audio/mixer.h"
#include "audio/wave_devices.h"
#include "diaglog/diaglog.h"

std::atomic<int32_t> g_nDeviceInId{-1};
std::atomic<int32_t> g_nDeviceOutId{-1};
std::atomic<uint32_t> g_nPlayRate{16000};

namespace {

bool SameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

int SelectDevice(const char* pszName, wave::Direction direction) {
    const bool out = direction == wave::Direction::kOut;
    std::atomic<int32_t>& id = out ? g_nDeviceOutId : g_nDeviceInId;
    if (!pszName || !*pszName) return -1;
    if (out) id = -1;  // a name not found leaves the system default
    char line[300];
    snprintf(line, sizeof line, "%s%s\n",
             out ? "SetWaveOutDevice: " : "SetWaveInDevice: ", pszName);
    WriteLog(line);
    const int count = wave::GetDeviceCount(direction);
    for (int i = 0; i < count; ++i) {
        wave::DeviceCaps caps;
        if (wave::GetDeviceCaps(direction, i, &caps) != wave::Error::kOk) continue;
        if (SameName(caps.szPname, pszName)) {
            id = i;
            snprintf(line, sizeof line, "%s %d name = %s (v)\n", out ? "DeviceOut" : "DeviceIn", i,
                     caps.szPname);
            WriteLog(line);
            return i;
        }
        snprintf(line, sizeof line, "%s %d name = %s\n", out ? "DeviceOut" : "DeviceIn", i,
                 caps.szPname);
        WriteLog(line);
    }
    return id;
}

void Found(ControlInfo* info, uint32_t line_id, const wave::MixerControl& c) {
    if (info->bFound) return;  // the first control of a kind only
    info->bFound = 1;
    info->nLineId = line_id;
    info->nControlId = c.control_id;
    info->nControlType = static_cast<uint32_t>(c.type);
    info->nFlags = c.flags;
    info->nItems = c.multiple_items;
    info->nMinimum = c.minimum;
    info->nMaximum = c.maximum;
    info->nSteps = c.steps;
}

}  // namespace

int SetWaveInDevice(const char* pszName) { return SelectDevice(pszName, wave::Direction::kIn); }

int SetWaveOutDevice(const char* pszName) { return SelectDevice(pszName, wave::Direction::kOut); }

int SelectRecordSource(const char*, uint32_t) {
    WriteLog("\nLPW Selected\n");
    return 1;
}

CMixer::CMixer() {
    for (auto& c : m_aControls) c = {};
}

CMixer::~CMixer() { Close(); }

void CMixer::Close() { m_hMixer.reset(); }

int CMixer::SetOutMixerDevice() {
    Close();
    for (auto& c : m_aControls) c = {};
    const int device = g_nDeviceOutId;
    if (device == -1) {
        // The default device's mixer is the one its open handle names.
        std::unique_ptr<wave::Device> probe;
        if (wave::Open(wave::Direction::kOut, wave::kMapper, {8000, 1, 16}, nullptr, nullptr,
                       &probe) != wave::Error::kOk)
            return 0;
        if (wave::GetMixerIdOf(*probe, &m_nMixerId) != wave::Error::kOk) return 0;
    } else if (wave::GetMixerId(wave::Direction::kOut, device, &m_nMixerId) != wave::Error::kOk) {
        return 0;
    }
    if (wave::OpenMixer(m_nMixerId, &m_hMixer) != wave::Error::kOk) return 0;
    const wave::MixerCaps caps = m_hMixer->Caps();

    wave::MixerLine dest{};
    bool have_speakers = false;
    for (uint32_t d = 0; d < caps.destinations && !have_speakers; ++d) {
        if (m_hMixer->GetDestination(d, &dest) == wave::Error::kOk &&
            dest.type == wave::LineType::kDstSpeakers)
            have_speakers = true;
    }
    if (!have_speakers) {
        Close();
        return 0;
    }

    int64_t wave_line = -1, mic_line = -1;
    std::vector<wave::MixerControl> controls;
    for (uint32_t s = 0; s < dest.connections; ++s) {
        wave::MixerLine src{};
        if (m_hMixer->GetSource(dest.destination, s, &src) != wave::Error::kOk) continue;
        const bool is_wave = src.type == wave::LineType::kSrcWaveOut;
        const bool is_mic = src.type == wave::LineType::kSrcMicrophone;
        const bool is_aux = std::string_view(src.szShortName) == "Aux";
        if (is_wave) wave_line = src.line_id;
        if (is_mic) mic_line = src.line_id;
        if (!is_wave && !is_mic && !is_aux) continue;
        if (m_hMixer->GetLineControls(src.line_id, &controls) != wave::Error::kOk) continue;
        for (const auto& c : controls) {
            if (c.type == wave::ControlType::kMute) {
                if (is_wave) Found(&m_aControls[kWaveOutMute - 1], src.line_id, c);
                if (is_mic) Found(&m_aControls[kMicMute - 1], src.line_id, c);
            } else if (c.type == wave::ControlType::kVolume) {
                if (is_wave) Found(&m_aControls[kWaveOutVolume - 1], src.line_id, c);
                if (is_aux) Found(&m_aControls[kAuxVolume - 1], src.line_id, c);
            }
        }
    }

    if (m_hMixer->GetLineControls(dest.line_id, &controls) == wave::Error::kOk) {
        for (const auto& c : controls) {
            if (c.type == wave::ControlType::kMute) {
                Found(&m_aControls[kSpeakersMute - 1], dest.line_id, c);
            } else if (c.type == wave::ControlType::kVolume) {
                Found(&m_aControls[kSpeakersVolume - 1], dest.line_id, c);
            } else if (c.type == wave::ControlType::kMixer || c.type == wave::ControlType::kMux) {
                std::vector<wave::MixerListText> items;
                if (m_hMixer->GetListTexts(c.control_id, &items) != wave::Error::kOk) continue;
                for (uint32_t i = 0; i < items.size(); ++i) {
                    ControlInfo* rec = nullptr;
                    if (wave_line >= 0 && items[i].param1 == wave_line)
                        rec = &m_aControls[kWaveOutItem - 1];
                    else if (mic_line >= 0 && items[i].param1 == mic_line)
                        rec = &m_aControls[kMicItem - 1];
                    if (!rec || rec->bFound) continue;
                    Found(rec, dest.line_id, c);
                    rec->nItemIndex = i;
                    rec->bMultiSelect = c.type == wave::ControlType::kMixer;
                }
            }
        }
    }
    return 1;
}

void CMixer::SetMute(Record nRecord, int bMute) {
    const ControlInfo& c = m_aControls[nRecord - 1];
    if (!c.bFound || !m_hMixer) return;
    // One channel, one value; of a control with items the first.
    std::vector<int32_t> values((c.nFlags & wave::kControlMultiple) ? c.nItems : 1, 0);
    if (values.size() > 1) m_hMixer->GetDetails(c.nControlId, 1, values);
    values[0] = bMute ? 1 : 0;
    m_hMixer->SetDetails(c.nControlId, 1, values);
}

void CMixer::SetListItem(Record nRecord, int bValue) {
    const ControlInfo& c = m_aControls[nRecord - 1];
    if (!c.bFound || !m_hMixer || c.nItemIndex >= c.nItems) return;
    std::vector<int32_t> values(c.nItems, 0);
    if (!c.bMultiSelect) m_hMixer->GetDetails(c.nControlId, 1, values);
    values[c.nItemIndex] = bValue ? 1 : 0;
    m_hMixer->SetDetails(c.nControlId, 1, values);
}

int SetMicMute(int bMute) {
    CMixer mixer;
    if (!mixer.SetOutMixerDevice()) {
        printf("SetOutMixerDevice failed\n");
        return 0;
    }
    mixer.SetListItem(CMixer::kMicItem, !bMute);
    mixer.SetMute(CMixer::kMicMute, bMute);
    mixer.Close();
    return 1;
}

int SetMasterMute(int bMute) {
    CMixer mixer;
    if (!mixer.SetOutMixerDevice()) {
        printf("SetOutMixerDevice failed\n");
        return 0;
    }
    mixer.SetMute(CMixer::kSpeakersMute, bMute);
    mixer.Close();
    return 1;
}
