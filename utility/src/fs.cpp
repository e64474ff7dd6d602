// Files and directories: path parts, tests, creation, listing, walking and copying.
#include "zul/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal.h"
#include "zul/string.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of a drive prefix such as "C:", kept with the directory part.
size_t DriveLength(const std::string& p) {
    return p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])) ? 2 : 0;
}

// Offset of the base name: just after the last separator (or the drive).
size_t BaseOffset(const std::string& p) {
    size_t base = DriveLength(p);
    for (size_t i = base; i < p.size(); ++i)
        if (IsSeparator(p[i])) base = i + 1;
    return base;
}

// Backslashes separate components too: the system sees them as slashes.
std::string Native(const char* path) {
    std::string p(path ? path : "");
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

struct stat* Stat(const char* path, struct stat& st) {
    return path && ::stat(Native(path).c_str(), &st) == 0 ? &st : nullptr;
}

}  // namespace

char* zul_basename(char* dst, unsigned size, const char* path) {
    if (!path) return nullptr;
    std::string p(path);
    return zul_str_copy(dst, size, p.c_str() + BaseOffset(p));
}

char* zul_dirname(char* dst, unsigned size, const char* path) {
    if (!path) return nullptr;
    std::string p(path);
    return zul_str_copy(dst, size, p.substr(0, BaseOffset(p)).c_str());
}

char* zul_filename(char* dst, unsigned size, const char* path) {
    if (!path) return nullptr;
    std::string p(path);
    std::string base = p.substr(BaseOffset(p));
    size_t dot = base.rfind('.');
    return zul_str_copy(dst, size, (dot == std::string::npos ? base : base.substr(0, dot)).c_str());
}

char* zul_extname(char* dst, unsigned size, const char* path) {
    if (!path) return nullptr;
    std::string p(path);
    std::string base = p.substr(BaseOffset(p));
    size_t dot = base.rfind('.');
    return zul_str_copy(dst, size,
                        (dot == std::string::npos ? base : base.substr(dot + 1)).c_str());
}

char* zul_realpath(char* dst, unsigned size, const char* path) {
    if (!path) return nullptr;
    std::string p = Native(path);
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(p, ec);
    if (ec) return nullptr;
    return zul_str_copy(dst, size, full.lexically_normal().string().c_str());
}

char* zul_get_cwd(char* dst, unsigned size) {
    char cwd[ZUL_MAX_PATH];
    if (!::getcwd(cwd, sizeof cwd)) return nullptr;
    return zul_str_copy(dst, size, cwd);
}

bool zul_file_exists(const char* path) {
    struct stat st;
    return Stat(path, st) != nullptr;
}
bool zul_is_dir(const char* path) {
    struct stat st;
    return Stat(path, st) && S_ISDIR(st.st_mode);
}
bool zul_is_file(const char* path) {
    struct stat st;
    return Stat(path, st) && S_ISREG(st.st_mode);
}
bool zul_is_executable(const char*) { return false; }
bool zul_is_link(const char*) { return false; }
bool zul_is_readable(const char*) { return false; }
bool zul_is_writable(const char*) { return false; }

bool zul_mkdir(const char* path, unsigned) {
    if (!path || std::strlen(path) >= ZUL_MAX_PATH) return false;
    // A leading separator is kept: an absolute path stays absolute.
    std::string prefix = IsSeparator(path[0]) ? "/" : "";
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = path;; ++p) {
        if (!*p || IsSeparator(*p)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (!*p) break;
        } else {
            part.push_back(*p);
        }
    }
    // Each prefix is looked at without its trailing "/": with it, a file there reads
    // as missing (ENOTDIR), and mkdir's EEXIST would then pass it as a directory.
    auto component = [](const std::string& joined) { return joined.substr(0, joined.size() - 1); };
    // Nothing is created when an existing component is not a directory.
    std::string check = prefix;
    for (const std::string& name : parts) {
        check += name + "/";
        struct stat st;
        if (!Stat(component(check).c_str(), st)) break;
        if (!S_ISDIR(st.st_mode)) return false;
    }
    for (const std::string& name : parts) {
        prefix += name + "/";
        std::string dir = component(prefix);
        struct stat st;
        if (Stat(dir.c_str(), st)) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (::mkdir(dir.c_str(), 0777) != 0 && !(errno == EEXIST && zul_is_dir(dir.c_str())))
            return false;
    }
    return true;
}

struct zul_dir {
    DIR* handle = nullptr;
    std::string pending;  // the first entry, held until the first read
    bool has_pending = false;
};

zul_dir* zul_opendir(const char* path) {
    if (!path || std::strlen(path) + 2 >= ZUL_MAX_PATH) return nullptr;
    auto* dir = new zul_dir;
    dir->handle = ::opendir(Native(path).c_str());
    if (dir->handle) {
        if (dirent* e = ::readdir(dir->handle)) {
            dir->pending = e->d_name;
            dir->has_pending = true;
        }
    }
    return dir;
}

char* zul_readdir(char* dst, unsigned size, zul_dir* dir) {
    if (!dir) return nullptr;
    if (dir->has_pending) {
        if (!zul_str_copy(dst, size, dir->pending.c_str())) return nullptr;
        dir->has_pending = false;
        dir->pending.clear();
        return dst;
    }
    if (!dir->handle) return nullptr;
    dirent* e = ::readdir(dir->handle);
    if (!e) return nullptr;
    return zul_str_copy(dst, size, e->d_name);
}

void zul_closedir(zul_dir* dir) {
    if (!dir) return;
    if (dir->handle) ::closedir(dir->handle);
    delete dir;
}

namespace {

unsigned Walk(const std::string& path, unsigned depth, int flags,
              unsigned (*visit)(const char*, unsigned, void*), void* user) {
    unsigned result = visit(path.c_str(), depth, user);
    bool obey = !(flags & ZUL_ENUM_IGNORE_RESULT);
    if (result && obey) return result;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string child = path + "/" + e->d_name;
        if (child.size() >= ZUL_MAX_PATH) continue;
        result = Walk(child, depth + 1, flags, visit, user);
        if (result && obey) {
            ::closedir(dir);
            return result;
        }
    }
    ::closedir(dir);
    return 0;
}

}  // namespace

unsigned zul_enum_path(const char* path, int flags,
                       unsigned (*visit)(const char* path, unsigned depth, void* user),
                       void* user) {
    if (!path || !visit) return 0;
    return Walk(Native(path), 0, flags, visit, user);
}

bool zul_file_copy(const char* dst, const char* src) {
    struct stat src_st, dst_st, dir_st;
    if (!dst || !Stat(src, src_st) || !S_ISREG(src_st.st_mode)) return false;
    if (Stat(dst, dst_st)) {
        if (!S_ISREG(dst_st.st_mode)) return false;
        // Copying a file onto itself would truncate it first.
        if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) return false;
    }
    char dir[ZUL_MAX_PATH];
    if (!zul_dirname(dir, sizeof dir, dst)) return false;
    if (*dir) {
        if (Stat(dir, dir_st)) {
            if (!S_ISDIR(dir_st.st_mode)) return false;
        } else if (!zul_mkdir(dir, 0755)) {
            return false;
        }
    }
    int in = ::open(Native(src).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(Native(dst).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char block[4096];
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

namespace {

std::u16string ProgramPath() {
    char path[ZUL_MAX_PATH];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    std::u16string wide;
    if (!zul::detail::locale_to_u16(path, wide)) wide = zul::detail::utf8_to_u16(path);
    return wide;
}

}  // namespace

wchar* zul_sys_program_path(wchar* dst, unsigned size) {
    std::u16string path = ProgramPath();
    if (path.empty()) return nullptr;
    return zul_wcs_copy(dst, size, path.c_str());
}

wchar* zul_sys_program_dir(wchar* dst, unsigned size) {
    std::u16string path = ProgramPath();
    size_t cut = path.find_last_of(u"/\\");
    if (cut == std::u16string::npos) return nullptr;
    return zul_wcs_copy(dst, size, path.substr(0, cut + 1).c_str());
}
