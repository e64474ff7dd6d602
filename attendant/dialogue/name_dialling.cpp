// Name dialling: contact vocabulary, recogniser set-up and the sub-dialogue
// that records the caller after a beep, announces the best hypothesis, asks
// for confirmation on the keypad and has the supervisor call the contact.
#include "name_dialling.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/recorder.h"
#include "audio/wave_devices.h"
#include "custom_prompts.h"
#include "decoys.h"
#include "diaglog/diaglog.h"
#include "dialogue/attendant.h"
#include "prompts.h"
#include "pronunciation/name_libs.h"
#include "pronunciation/name_pron.h"
#include "recognizer/frontend/parm_interface.h"
#include "recognizer/frontend/recog_feed.h"
#include "recognizer/tone/tone_rerank.h"
#include "skype/supervisor/supervisor.h"

using namespace dialogue;

int g_nGrammar = 0;

namespace {

constexpr const char* kNoResult = "JIT";
constexpr const char* kBeepWav = "audio/beep.wav";
constexpr const char* kWarningWav = "audio/warning.wav";
constexpr long kWavHeaderBytes = 44;
constexpr int kAttemptExtraMs = 2000;
constexpr int kMaxAttempts = 3;
// The reject score the contacts are installed with: the best hypothesis is
// taken only when its confidence reaches it. bench/recognizer/run-reject
// measures right, wrong and rejected names at this and other scores (its
// table is in bench/README.md). run-compare reads this line.
constexpr float kJitScoreOffset = -5.0f;
constexpr float kMinScorePerFrame = -10.0f;
constexpr int kDomainNameBytes = 260;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

int g_nAttempt = 0;                        // failed recognitions in a row: 0, 1 or 2
int g_bRecognized = 0;                     // a recording was recognised and not yet dealt with
char g_szAsrResult[kAsrResultBytes] = "";  // last result: a display name or "JIT"
int g_nPlaceCallSerial = -1;               // the call whose failed attempt set g_bPlaceCall
std::vector<std::unique_ptr<NBestEntry>> g_vNBestStore;  // g_nNBest records
std::vector<NBestEntry*> g_vNBest;                       // pointers into the store
std::unique_ptr<char, FreeDeleter> g_pRecording;         // last recording
int g_nRecordedBytes = 0;                                // its length in bytes
bool g_bSetUp = false;
// Per contact, the stored vocabulary text and the entry the recogniser gets
// for it (ContactRecogEntry): built with the name libraries at start-up,
// which name dialling's release may unload before a later install.
std::vector<std::pair<std::string, std::string>> g_vRecogPron;

void CopyResult(char* out, const char* text) {
    std::snprintf(out, kAsrResultBytes, "%.*s",
                  static_cast<int>(FitLocalText(text, kAsrResultBytes - 1)), text);
}

std::string ContactName(int i) { return g_ppszContactName[i].Get().value_or(""); }

void SayCustom(int index) {
    const auto& text = g_aCustomPrompts[index];
    std::string out;
    if (text) FormatCustomPrompt(*text, &out);
    Say(out.c_str());
}

void PlaySound(const char* path) {
    g_nPlayRate = 16000;
    PlayPcmFile(path, 1, kWavHeaderBytes);
}

void FreeNBest() {
    g_vNBest.clear();
    g_vNBestStore.clear();
}

void WaitPromptsAndReleaseLibs() {
    WaitPlayEnd();
    ReleaseNameLibs();
    FreeLexBanks();
}

// The decoy list of the working directory; none when it is missing or
// damaged (the log says which).
std::vector<Decoy> ReadDecoyFile() {
    std::ifstream in(kDecoyFile, std::ios::binary);
    if (!in) {
        WriteLogFormat("No decoys: %s cannot be read\n", kDecoyFile);
        return {};
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Decoy> decoys;
    std::string error;
    if (!ParseDecoys(text, &decoys, &error))
        WriteLogFormat("No decoys: %s, %s\n", kDecoyFile, error.c_str());
    return decoys;
}

// Installs the contacts in the run-time domain `name`, with the decoys beside
// them (their meaning is empty: a decoy that wins names nobody); 1 when it
// took them.
int InstallContacts(const char* name) {
    const int n = g_nContacts;
    std::vector<std::optional<std::string>> prons(n), names(n);
    std::vector<std::string> entries;
    for (int i = 0; i < n; ++i) {
        prons[i] = g_ppszContactPron[i].Get();
        // The entry with the word gaps marked, while it belongs to this text.
        if (prons[i] && i < static_cast<int>(g_vRecogPron.size()) &&
            g_vRecogPron[i].first == *prons[i])
            prons[i] = g_vRecogPron[i].second;
        names[i] = g_ppszContactName[i].Get();
        if (prons[i]) entries.push_back(*prons[i]);
    }
    // Without contacts there is nothing to install (SetJitDomain says so).
    std::vector<Decoy> decoys;
    if (n > 0) decoys = DecoysApartFrom(ReadDecoyFile(), entries);
    std::vector<std::string> decoy_prons;
    std::string decoy_words;
    for (const Decoy& d : decoys) {
        decoy_prons.push_back("(" + d.phones + ")");
        decoy_words += " " + d.word;
    }
    std::vector<const char*> pron_ptrs, name_ptrs;
    for (int i = 0; i < n; ++i) {
        pron_ptrs.push_back(prons[i] ? prons[i]->c_str() : nullptr);
        name_ptrs.push_back(names[i] ? names[i]->c_str() : nullptr);
    }
    for (const std::string& p : decoy_prons) {
        pron_ptrs.push_back(p.c_str());
        name_ptrs.push_back("");
    }
    if (!decoys.empty()) WriteLogFormat("Decoys:%s\n", decoy_words.c_str());
    return SetJitDomain(static_cast<int>(pron_ptrs.size()), pron_ptrs.data(), name_ptrs.data(),
                        kJitScoreOffset, name);
}

}  // namespace

void SwitchDomain() {
    std::vector<std::string> domains;
    char name[kDomainNameBytes];
    for (int iter = -1; GetNextDomain(&iter, name);) domains.emplace_back(name);
    WriteLog("\nSwitch to JIT domain... ");
    if (domains.empty()) return;
    if (domains[0].find("Jit") != std::string::npos) {
        // The contacts do not change after start-up: once installed, the
        // vocabulary stays current (nothing else switches the domain), and
        // building it again costs a tree per pass at a thousand names.
        if (g_nGrammar == 1) return;
        if (InstallContacts(domains[0].c_str())) {
            g_nGrammar = 1;
            WriteLogFormat("%d contact names installed\n", g_nContacts.load());
        } else {
            // The recogniser's error log says why; the caller is told that no
            // name was recognised.
            WriteLogFormat("SetJitDomain(%s) failed: the contact names cannot be recognised\n",
                           domains[0].c_str());
        }
    } else {
        SetCurDomain(domains[0].c_str());
    }
}

namespace {

void LogContactList() {
    const std::string rule = "\n" + std::string(79, '-') + "\n";
    std::string text = rule;
    for (int i = 0; i < g_nContacts; ++i) text += "(" + ContactName(i) + ")\t";
    text += rule;
    WriteLog(text.c_str());
}

void SayGreeting() {
    if (g_szUserFullName.Empty()) g_szUserFullName.Set(g_szUserHandle.Get());
    const std::string example = g_nContacts > 0 ? ContactName(0) : "";
    if (g_bCustomPrompts) {
        g_szUserNameValue.Set(g_szUserFullName.Get());
        g_szExampleValue.Set(example);
        SayCustom(kMainGreeting);
    } else if (!g_szMoodGreeting.Empty()) {
        Say(g_szMoodGreeting.Get().c_str());
    } else {
        Say(kP21Lead);
        Say(example.c_str());
    }
}

// Total score over the utterance's frames.
float ScorePerFrame(const NBestEntry* h) {
    const int frames = GetUttFrameNum();
    return frames > 0 ? h->score / static_cast<float>(frames) : h->score;
}

// Skype name of the last contact whose display name is name; none when no
// contact has it.
std::optional<std::string> LastNamesake(const char* name) {
    std::optional<std::string> handle;
    for (int i = 0; i < g_nContacts; ++i)
        if (g_ppszContactName[i].Get() == name) handle = g_ppszContactHandle[i].Get().value_or("");
    return handle;
}

bool IsContactName(const char* name) {
    for (int i = 0; i < g_nContacts; ++i)
        if (g_ppszContactName[i].Get() == name) return true;
    return false;
}

// The attempt goes to the logs: its recording and what it was taken for.
void LogAttempt() {
    LogAudio(g_pRecording.get(), g_nRecordedBytes);
    if (g_nGrammar == 1) {
        std::vector<std::string> names;
        for (int i = 0; i < g_nContacts; ++i) names.push_back(ContactName(i));
        std::vector<const char*> ptrs;
        for (auto& s : names) ptrs.push_back(s.c_str());
        LogAsrResult(g_szAsrResult, static_cast<int>(ptrs.size()), ptrs.data());
    } else {
        const char* const kWords[] = {"OK", "Cancel", "Retry"};
        LogAsrResult(g_szAsrResult, 3, kWords);
    }
}

}  // namespace

void NameNotRecognised() {
    ++g_nAttempt;
    if (g_nAttempt >= kMaxAttempts) {
        PlaySound(kWarningWav);
        if (g_bCustomPrompts)
            SayCustom(kPromptNameNotRecognized3);
        else
            Say(kP25);
        g_nAttempt = 0;
        g_bRecognized = 0;
        if (CallOn()) g_bAttendant = 0;  // the supervisor hangs up
        g_bPlaceCall = 0;
        g_bGreeting = 1;
    } else {
        g_nPlaceCallSerial = g_nCallSerial;
        g_bPlaceCall = 1;
        if (g_bCustomPrompts)
            SayCustom(g_nAttempt == 1 ? kPromptNameNotRecognized1 : kPromptNameNotRecognized2);
        else
            Say(g_nAttempt == 1 ? kP26 : kP27);
    }
}

int NameDiallingAttempt() { return g_nAttempt; }

namespace {

// Records one name after the beep and recognises it; false when no recording
// could be made.
bool RecordAndRecognise() {
    g_pRecording.reset();
    g_nRecordedBytes = 0;
    const int ms = g_nRecordMs + g_nAttempt * kAttemptExtraMs;
    int size = 0;
    g_pRecording.reset(AllocSoundBuf(ms, &size));
    if (!g_pRecording ||
        !ActiveRecord(ms, RecogCaptureCallback, g_pRecording.get(), size, &g_nRecordedBytes)) {
        WriteLogFormat("ActiveRecord() failed: no recording of %d ms could be made\n", ms);
        return false;
    }
    const int accepted =
        GetRecogNBest(g_vNBest.data(), g_nNBest, reinterpret_cast<const short*>(g_pRecording.get()),
                      g_nRecordedBytes);
    const int n = GetNBestNum();
    if (g_nGrammar == 1 && n > 0 && !AssignJitSmtic(g_vNBest.data(), n))
        WriteLog("AssignJitSmtic() failed !!\n");
    TakeRecognitionResult(g_vNBest.data(), n, accepted, g_szAsrResult);
    g_bRecognized = 1;
    return true;
}

}  // namespace

void BuildContactPron() {
    size_t max_name = 0, max_pron = 0;
    g_vRecogPron.assign(static_cast<size_t>(std::max(0, g_nContacts.load())), {});
    for (int i = 0; i < g_nContacts; ++i) {
        std::string handle = g_ppszContactHandle[i].Get().value_or("");
        if (g_ppszContactName[i].IsNull()) g_ppszContactName[i].Set(handle);
        std::string name = ContactName(i);
        if (name.empty()) continue;
        if (name.size() > kMaxContactNameChars) {
            name.resize(FitLocalText(name, kMaxContactNameChars));
            g_ppszContactName[i].Set(name);
        }
        const std::string pron = ContactPronEntry(name.c_str(), kContactPronBytes);
        g_ppszContactPron[i].Set(pron);
        if (static_cast<size_t>(i) >= g_vRecogPron.size()) g_vRecogPron.resize(i + 1);
        g_vRecogPron[i] = {pron, ContactRecogEntry(name.c_str(), kContactPronBytes)};
        WriteLogFormat("%s<%s>: %s\n", name.c_str(), pron.c_str(), handle.c_str());
        max_name = std::max(max_name, name.size());
        max_pron = std::max(max_pron, pron.size());
    }
    WriteLogFormat("\nnMaxContactName: %d\nnMaxContactNamePhone: %d\n", static_cast<int>(max_name),
                   static_cast<int>(max_pron));
    WriteLog("\n");
}

int NameDiallingSetup() {
    FreeNBest();
    for (int i = 0; i < g_nNBest; ++i) g_vNBestStore.push_back(std::make_unique<NBestEntry>());
    for (auto& e : g_vNBestStore) g_vNBest.push_back(e.get());
    WriteLog("Load ASR... ");
    const char* failed = nullptr;
    if (!InitParmInterface()) {
        failed = "the acoustic front-end cannot start";
    } else {
        InstallToneRescoring();
        if (!InitFsnRecognizer(g_szMasterCfg, GetFeatureDimN())) {
            failed = "the recogniser cannot load its configuration or models";
            ReleaseParmInterface();
        } else if (!InitRecorder(g_szSoundCfg)) {
            failed = "the capture buffer cannot be prepared";
            ReleaseFsnRecognizer();
            ReleaseParmInterface();
        }
    }
    if (!failed) {
        WriteLog("[done]\n");
        g_bSetUp = true;
        return 1;
    }
    // Nothing answers from now on; the log says why.
    WriteLogFormat("[failed]\nName dialling cannot start: %s (%s, %s); no call will be answered\n",
                   failed, g_szMasterCfg, g_szSoundCfg);
    FreeNBest();
    WaitPromptsAndReleaseLibs();
    return 0;
}

void NameDiallingRelease() {
    if (!g_bSetUp) return;
    g_bSetUp = false;
    g_pRecording.reset();
    FreeNBest();
    ReleaseFsnRecognizer();
    g_nGrammar = 0;  // the vocabulary went with the recogniser: a new set-up installs it again
    ReleaseParmInterface();
    WaitPromptsAndReleaseLibs();
}

bool NameDiallingContinues() { return g_nPlaceCallSerial == g_nCallSerial; }

void ResetNameDiallingAttempts() {
    g_nAttempt = 0;
    g_bRecognized = 0;
}

void ResetNameDiallingRecognised() { g_bRecognized = 0; }

void PickBestResult(NBestEntry** entries, int count, char* result) {
    if (count < 1 || !entries || !entries[0]) return;
    if (!HasClassInfo()) {
        WriteLog("No class info\n");
        return;
    }
    const NBestEntry* h = entries[0];
    const float per_frame = ScorePerFrame(h);
    WriteLogFormat("\n******* Top%d(%.2f c=%f nc=%f): ", 0, per_frame, h->c, h->nc);
    int k = -1;
    if (h->nSem > 0)
        k = h->semIdx[h->nSem - 1];
    else if (h->nW > 0)
        k = 0;
    const char* label = k >= 0 && k < h->nW ? h->label[k] : nullptr;
    if (label && *label && per_frame > kMinScorePerFrame)
        CopyResult(result, label);
    else
        CopyResult(result, kNoResult);
    WriteLog("\n");
    if (std::strcmp(result, kNoResult) != 0) WriteLogFormat("******* <%s>\n", result);
}

void TakeRecognitionResult(NBestEntry** entries, int count, int accepted, char* result) {
    CopyResult(result, kNoResult);
    if (count < 1 || !entries || !entries[0]) return;
    const NBestEntry* h = entries[0];
    if (accepted < 1) {
        // The confidence rule refused even the best hypothesis (silence and
        // noise still give one, as the grammar wants a name): nobody to offer.
        WriteLogFormat("\n******* Top0(%.2f c=%f nc=%f) rejected\n", ScorePerFrame(h), h->c, h->nc);
        return;
    }
    PickBestResult(entries, count, result);
    // A hypothesis of nothing but the filler names nobody, whatever its label reads.
    if (h->nSem == 0 && h->nW > 0 && IsFillerWord(h->word[0]) &&
        std::strcmp(result, kNoResult) != 0) {
        WriteLogFormat("no contact: <%s> is the filler\n", result);
        CopyResult(result, kNoResult);
    }
}

void ConfirmRecognizedName(const char* name) {
    // Namesakes: the contact shown is the one CallContactByName will call.
    const std::optional<std::string> handle = LastNamesake(name);
    const bool found = handle.has_value();
    if (found) SetFocusTarget(name, handle->c_str());
    if (g_bCustomPrompts) {
        g_szRecognizedValue.Set(name);
        SayCustom(kPromptNameRecognized);
    } else if (found) {
        Say(name);
    }
}

void CallContactByName(const char* name) {
    // Every namesake is logged, and only the last is asked for: requests in a
    // row could let the supervisor pick up an earlier one.
    for (int i = 0; i < g_nContacts; ++i)
        if (g_ppszContactName[i].Get() == name)
            WriteLogFormat("\n<%s>: %s", name, g_ppszContactHandle[i].Get().value_or("").c_str());
    const std::optional<std::string> target = LastNamesake(name);
    if (!target) return;
    WriteLogFormat("\ncalling %s\n", target->c_str());
    RequestTransfer(target->c_str());
}

dialogue::Next NameDialling() {
    for (;;) {
        SwitchDomain();
        if (std::strcmp(g_szAsrResult, kNoResult) != 0) LogContactList();
        while (g_bTransfer && CallOn()) Sleep1s();
        if (!g_bAnswerCalls || !CallOn()) return Next::kTop;
        WriteLog("\n");

        if (g_bCallAbort) {
            if (g_bCustomPrompts) {
                SayCustom(kPromptCallTransferNotAnswered);
            } else {
                Say(AbortPrompt());
                Say(kP22);
            }
            g_bCallAbort = 0;
        } else if (g_bGreeting) {
            SayGreeting();
        }
        g_bGreeting = 0;
        WaitPlayEnd();
        PlaySound(kBeepWav);
        SelectRecordSource("STEREO MIX", 0x2000);

        if (!RecordAndRecognise()) {
            // The next pass starts from the PIN, not with another recording
            // that would fail the same way.
            g_bPlaceCall = 0;
            return Next::kTop;
        }
        if (g_szCallStatus.Equals("FINISHED") || !CallOn()) {
            // The caller hung up during the recording.
            g_nAttempt = 0;
            g_bRecognized = 0;
            if (CallOn()) g_bAttendant = 0;
            g_bGreeting = 1;
            g_bPlaceCall = 0;
            LogAttempt();
            return Next::kTop;
        }
        if (std::strcmp(g_szAsrResult, kNoResult) != 0 && !IsContactName(g_szAsrResult)) {
            // A word of the recogniser's own (sample names, the filler) is nobody to call.
            WriteLogFormat("no contact is named <%s>\n", g_szAsrResult);
            CopyResult(g_szAsrResult, kNoResult);
        }
        if (std::strcmp(g_szAsrResult, kNoResult) == 0) {
            NameNotRecognised();
            LogAttempt();
            return Next::kTop;
        }
        if (!g_bAnswerCalls) return Next::kTop;

        g_nAttempt = 0;
        ConfirmRecognizedName(g_szAsrResult);
        g_bRecognized = 0;
        g_bGreeting = 1;
        g_nKey = 0;
        Say(kP23, Barge::kIn);
        int key;
        while ((key = MenuWait({1, 2, 4})) == kTimeout) {
            Say(kP24);
            Say(kP23, Barge::kIn);
        }
        if (key == kHangUp) return Next::kTop;
        if (key == 4) return Next::kReturnMain;
        if (key == 2) {
            g_bKeyPressed = 0;
            g_bBargeIn = 0;
            continue;
        }
        Say(kP13, Barge::kNone);
        g_bConference = 0;
        CallContactByName(g_szAsrResult);
        bool ended;
        if (TransferTookPlace(&ended) || ended) return Next::kTop;
        Say(AbortPrompt());
        Say(kP19);
        g_bCallAbort = 0;
        return Next::kPlaceCall;
    }
}
