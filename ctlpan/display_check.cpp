// Whether the X display can be reached (kept apart: Xlib's macros clash with Qt's names).
#include "display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

namespace lwpanel {

bool DisplayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) return true;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

}  // namespace lwpanel
