// Temporary directories and whole-file helpers for tests.
#include "testsupport/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "testsupport/wait.h"

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
    templ.append(prefix);
    templ += "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", templ.c_str(), std::strerror(errno));
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        TempDir gone(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

fs::path TempDir::Write(std::string_view name, std::string_view contents) const {
    fs::path p = path_ / name;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (!WriteFile(p, contents)) std::fprintf(stderr, "TempDir: cannot write %s\n", p.c_str());
    return p;
}

std::string TempDir::Read(std::string_view name) const { return ReadFile(path_ / name); }

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const fs::path& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    return static_cast<bool>(out);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

bool WaitForText(const fs::path& file, std::string_view text, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, limit, 20ms);
}

}  // namespace testsupport
