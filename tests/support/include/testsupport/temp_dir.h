// A private temporary directory for one test, removed with everything in it when the
// object goes away; and small whole-file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
  public:
    // Creates "$TMPDIR/<prefix>-XXXXXX" (TMPDIR defaults to /tmp); aborts the test
    // program when that is impossible, since no test can go on without it.
    explicit TempDir(std::string_view prefix = "tellbox-test");
    ~TempDir();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Writes `contents` to a file below the directory (creating folders); returns its path.
    std::filesystem::path Write(std::string_view name, std::string_view contents) const;
    std::string Read(std::string_view name) const;

  private:
    std::filesystem::path path_;
};

// Whole contents of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& file);
// Replaces a file's contents; false when it cannot be written.
[[nodiscard]] bool WriteFile(const std::filesystem::path& file, std::string_view contents);

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path old_;
};

}  // namespace testsupport
