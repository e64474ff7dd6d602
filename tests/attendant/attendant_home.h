// A home for one attendant under test: user folders (config, data) and a
// working directory run/ holding the build's data, with the environment
// lines that point a tellbox at them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace attendant_test {

// Makes `dir` with config/, data/, rec/, run/log/ and run/audio/, the build's
// data (`data`) linked into run/; returns `env` with the user's folders and
// PATH (`path_first` before the inherited one) and the sanitizer options.
inline std::vector<std::string> MakeAttendantHome(const std::filesystem::path& dir,
                                                  const std::filesystem::path& data,
                                                  std::vector<std::string> env,
                                                  const std::string& path_first = {}) {
    namespace fs = std::filesystem;
    for (const char* d : {"config", "data", "run/log", "run/audio", "rec"})
        fs::create_directories(dir / d);
    // The working directory: the build's data, and folders of its own for
    // what the attendant writes (logs, the speech file).
    for (const char* shared : {"lex", "config", "cfgSound-10ms.txt"})
        if (fs::exists(data / shared)) fs::create_symlink(data / shared, dir / "run" / shared);
    for (const char* sound : {"beep.wav", "warning.wav"})
        if (fs::exists(data / "audio" / sound))
            fs::create_symlink(data / "audio" / sound, dir / "run" / "audio" / sound);
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("HOME=" + dir.string());
    std::string path = path_first;
    if (const char* p = std::getenv("PATH")) path += (path.empty() ? "" : ":") + std::string(p);
    if (!path.empty()) env.push_back("PATH=" + path);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    return env;
}

}  // namespace attendant_test
