// For the programs of the desktop layer built with LeakSanitizer: what the
// window system's libraries allocate once and keep until exit is not a leak
// of ours; everything else is still reported. Use once per program, at file scope:
//     TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS
#pragma once

#define TELLBOX_TOOLKIT_LEAKS_ARE_NOT_OURS                 \
    extern "C" const char* __lsan_default_suppressions() { \
        return "leak:libdbus-1.so\n"                       \
               "leak:libX11.so\n"                          \
               "leak:libxcb\n"                             \
               "leak:libfontconfig.so\n"                   \
               "leak:libglib-2.0.so\n"                     \
               "leak:libQt6\n";                            \
    }
