// Diagnostic logs: one open-write-close per call, serialised by one lock.
#include "diaglog/diaglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

char g_szPendingLog[kPendingLogSize];
SharedText<15> g_szLastWavName;

namespace {

std::mutex g_log_mutex;

// The user handle names a file; a '/' in it must not reach another folder.
std::string UserFilePath(const char* pattern_before, const char* pattern_after) {
    std::string user = g_szUserHandle.Get();
    for (char& c : user)
        if (c == '/') c = '_';
    return std::string(pattern_before) + user + pattern_after;
}

// The logs hold caller ids, numbers and what callers said: the user's alone.
// A file left readable by an older run is narrowed when opened.
std::FILE* OpenPrivate(const std::string& path, bool append) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::fchmod(fd, st.st_mode & 0700);
    std::FILE* f = ::fdopen(fd, append ? "a" : "w");
    if (f == nullptr) ::close(fd);
    return f;
}

void PutLe(unsigned char* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void WriteLog(const char* text) {
    if (text == nullptr) return;
    std::lock_guard lock(g_log_mutex);
    if (g_szUserHandle.Empty()) {
        std::size_t have = std::strlen(g_szPendingLog);
        std::size_t add = std::strlen(text);
        if (have + add < kPendingLogSize) std::memcpy(g_szPendingLog + have, text, add + 1);
        return;
    }
    std::string path = UserFilePath("log/log(", ").txt");
    std::FILE* f = OpenPrivate(path, true);
    if (f == nullptr) return;
    if (g_szPendingLog[0] != '\0') {
        std::fputs(g_szPendingLog, f);
        g_szPendingLog[0] = '\0';
    }
    std::fputs(text, f);
    std::fclose(f);
}

void WriteLogFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n >= 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, again);
        WriteLog(buf.data());
    }
    va_end(again);
}

int WriteWavHeader(const char* path) {
    std::FILE* f = std::fopen(path, "r+b");
    if (f == nullptr) {
        std::printf("fail to open %s\n", path);
        return 0;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::uint32_t data = size > 44 ? static_cast<std::uint32_t>(size - 44) : 0;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    PutLe(h + 4, data + 36, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);
    PutLe(h + 20, 1, 2);
    PutLe(h + 22, 1, 2);
    PutLe(h + 24, 8000, 4);
    PutLe(h + 28, 16000, 4);
    PutLe(h + 32, 2, 2);
    PutLe(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, data, 4);
    std::fseek(f, 0, SEEK_SET);
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
    ok = std::fclose(f) == 0 && ok;
    return ok ? 1 : 0;
}

int LogAudio(const void* samples, long bytes) {
    std::printf("\nLogAudio()");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    g_szLastWavName.Set(name);
    std::string path = std::string("log/") + name + ".wav";
    std::FILE* f = OpenPrivate(path, false);
    if (f == nullptr) return 0;
    bool ok = std::fseek(f, 44, SEEK_SET) == 0;
    if (ok && bytes > 0 && samples != nullptr)
        ok = std::fwrite(samples, 1, static_cast<std::size_t>(bytes), f) ==
             static_cast<std::size_t>(bytes);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return 0;
    return WriteWavHeader(path.c_str());
}

void LogAsrResult(const char* text, int n, const char* const* candidates) {
    std::printf("LogAsrResult()\n");
    std::string path = UserFilePath("log/logASR(", ").txt");
    std::string line = g_szLastWavName.Get() + ".wav " + (text ? text : "") + "\t(";
    for (int i = 0; i < n && candidates != nullptr; ++i) {
        if (i > 0) line += '\t';
        if (candidates[i] != nullptr) line += candidates[i];
    }
    line += ")\n";
    std::lock_guard lock(g_log_mutex);
    std::FILE* f = OpenPrivate(path, true);
    if (f == nullptr) return;
    std::fputs(line.c_str(), f);
    std::fclose(f);
}

int PrepareLogFolder() {
    if (::mkdir("log", 0700) == 0) return 1;
    struct stat st {};
    if (errno != EEXIST || ::lstat("log", &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    // Made by an older run or by the build with the usual 0755.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod("log", 0700) != 0) return 0;
    return 1;
}

void ResetDiagLog() {
    std::lock_guard lock(g_log_mutex);
    g_szPendingLog[0] = '\0';
    g_szLastWavName.Clear();
}
