// Leak-checker suppressions for sanitizer builds: libraries under Qt (the D-Bus client and
// fontconfig) keep process-wide caches they never free, which are no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}
