// Engine start-up: custom prompts, the Skype link and its supervisor, the
// keypad tone detector, then the attendant loop.
#include <atomic>
#include <chrono>
#include <thread>

#include "audio/dtmf.h"
#include "custom_prompts.h"
#include "diaglog/diaglog.h"
#include "dialogue/attendant.h"
#include "name_dialling.h"
#include "pronunciation/name_pron.h"
#include "shell/message_box.h"
#include "skype/key_routing.h"
#include "skype/skype_api.h"
#include "skype/supervisor/supervisor.h"

const char* const g_szSoundCfg = "cfgSound-10ms.txt";
const char* const g_szMasterCfg = "config/Master.cfg";
const int g_nNBest = 5;
const int g_nRecordMs = 4000;

SharedFlag g_bEngineFailed{0};

namespace {
std::atomic<bool> g_stop{false};
}

void StopEngine() {
    g_stop = true;
    // Cut the prompt that is playing, as a key would.
    g_bBargeIn = 1;
    g_bKeyPressed = 1;
    StopSkypeApi();
}

bool EngineStopping() { return g_stop; }

void EngineThread() {
    WriteLog(
        "\n\n########################## version: 2006/09/12 ################################\n\n");
    if (LoadCustomPrompts("cfgTellbox.txt", g_aCustomPrompts) == 0) {
        WriteLog("Load customized voice prompt...\n");
        g_bCustomPrompts = 1;
    }
    LoadLexBanks();
    if (!InitNameLibs()) {
        // Without the name libraries nothing is started and no call is answered.
        WriteLog("init dll failed\n");
        g_bEngineFailed = kEngineNameLibsFailed;
        return;
    }
    WriteLog("Load Skype contact... ");
    RegisterCallSupervisor(CallSupervisor);
    std::thread api;
    std::atomic<bool> api_ended{false};
    try {
        api = std::thread([&] {
            SkypeApiThread();
            api_ended = true;
        });
    } catch (const std::system_error&) {
        ShowMessageBox("Initialize skypeAnswerCall Thread failed!", "Message");
    }
    while (!g_bSkypeReady && !g_stop) {
        // No client answered the discovery: nothing will ever be served.
        if (api_ended) {
            g_bEngineFailed = 1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!g_stop && g_bSkypeReady) {
        WriteLog("[done]\n\n");
        WriteLog("Init DTMF detetor...\n");
        DtmfSetKeyHandler(OnDtmfKey);
        DtmfInit();
        g_bDtmfReady = 1;
        BuildContactPron();
        AttendantLoop();
    }
    StopSkypeApi();
    if (api.joinable()) api.join();
}
