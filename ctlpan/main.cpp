// lwpanel: the cable control panel. Start-up checks with their exit codes, then the main dialog.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/toolkit_leaks.h"
#include "display_check.h"
#include "driver_link.h"
#include "messages.h"
#include "panel_dialog.h"
#include "win32_error.h"

TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS

namespace {

// Exit codes of the start-up steps.
enum Exit {
    kCannotInit = 1,
    kCannotCreateMutex = 2,
    kAlreadyRunning = 3,
    kDriverNotFound = 4,
    kCannotOpen = 5,
    kCannotGetInfo = 6,
    kWrongVersion = 7,
};

int Fail(int code, const std::string& text) {
    lwpanel::ShowError(nullptr, text);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (!lwpanel::DisplayReachable()) {
        std::fprintf(stderr, "lwpanel: Cannot init application\n");
        return kCannotInit;
    }
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) {
        bool help = args[1] == "--help" || args[1] == "-h";
        std::fprintf(
            help ? stdout : stderr,
            "%susage: lwpanel\nShows and changes the settings of the loop-back cables "
            "served by lwcabled (see docs/cables.md).\n",
            help ? "" : ("lwpanel: unknown argument " + args[1].toStdString() + "\n").c_str());
        return help ? 0 : kCannotInit;
    }

    uint32_t code = 0;
    switch (lwpanel::AcquireInstanceLock(&code)) {
        case lwpanel::InstanceLock::kAcquired:
            break;
        case lwpanel::InstanceLock::kAlreadyRunning:
            return Fail(kAlreadyRunning, "Control Panel instance is already running");
        case lwpanel::InstanceLock::kFailed:
            return Fail(kCannotCreateMutex, "Cannot create instance mutex");
    }

    lwpanel::FindResult found = lwpanel::FindHost();
    if (!found.host) return Fail(kDriverNotFound, lwpanel::FindMessage(found.error));

    lwpanel::DriverLink link;
    if (auto st = link.Open(found.host->socket_path); !st)
        return Fail(kCannotOpen, "Cannot open driver (" +
                                     lwpanel::ErrorText(lwpanel::Win32FromError(st.error())) + ")");
    auto info = link.GetDriverInfo();
    if (!info)
        return Fail(kCannotGetInfo, "Cannot get driver info (" +
                                        lwpanel::ErrorText(lwpanel::Win32FromError(info.error())) +
                                        ")");
    if (!lwpanel::IsExpectedVersion(*info)) return Fail(kWrongVersion, "Wrong driver version");

    lwpanel::PanelDialog dialog(link, QApplication::applicationDirPath());
    if (!dialog.Initialise()) return 0;
    return dialog.exec();
}
